/*
 * Parses the daemon's desktop-state JSON into a DesktopState, stopping the whole decode at the
 * first missing, mistyped or malformed key. Every field goes through the required helper and
 * json::Decode. The optional support and restart objects are decoded only when they are present
 * and not null, and each is stored only after all of its keys succeed.
 */
#include "app/support/desktopstate.h"

#include "base/json.h"

namespace tavrin::app::support {

namespace {

// An absent key gets the "missing <key>" message, while a present key of the wrong type fails with
// whatever json::Decode reports.
template <class T>
Status required(const json::Json& obj, const char* key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return Fail(std::string("missing ") + key);
  return json::Decode(*it, out);
}

}  // namespace

Result<DesktopState> DecodeDesktopState(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed) return Fail(parsed.error());
  const json::Json& j = *parsed;
  if (!j.is_object()) return Fail("desktop state: not an object");
  DesktopState s;
  if (Status st = required(j, "url", s.url); !st) return Fail(st.error());
  if (Status st = required(j, "session", s.session); !st) return Fail(st.error());
  // An absent key and a null value are treated alike and leave the optional empty, but any other
  // non-object, such as an array, fails.
  if (auto it = j.find("support"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Fail("desktop state: support is not an object");
    Offer o;
    if (Status st = required(*it, "session_id", o.sessionID); !st) return Fail(st.error());
    if (Status st = required(*it, "technician", o.technician); !st) return Fail(st.error());
    if (Status st = required(*it, "mode", o.mode); !st) return Fail(st.error());
    if (Status st = required(*it, "expires_at", o.expiresAt); !st) return Fail(st.error());
    s.support = std::move(o);
  }
  if (auto it = j.find("restart"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Fail("desktop state: restart is not an object");
    Restart r;
    if (Status st = required(*it, "id", r.id); !st) return Fail(st.error());
    if (Status st = required(*it, "application", r.application); !st) return Fail(st.error());
    s.restart = std::move(r);
  }
  return s;
}

}  // namespace tavrin::app::support
