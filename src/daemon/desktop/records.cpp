/*
 * Encodes the bridge's records into ordered JSON objects and decodes an offer or notice back.
 * Snapshot encoding copies the offer and clears its token first, which makes Encode(Offer) leave
 * session_token out; the restart notice's time is written in RFC 3339 form with nanoseconds. Both
 * decoders fill a local record and assign it to out only when every field decoded, so on failure
 * the caller's record is left unchanged.
 */
#include "desktop/records.h"

namespace tavrin::desktop {

json::OJson Encode(const Offer& o) {
  json::OJson j = json::OJson::object();
  j["session_id"] = o.SessionID;
  // Only an empty token is omitted, so the stripped copy made by the snapshot encoder never
  // carries the key.
  if (!o.SessionToken.empty()) j["session_token"] = o.SessionToken;
  j["technician"] = o.Technician;
  j["mode"] = o.Mode;
  j["expires_at"] = o.ExpiresAt;
  return j;
}

json::OJson Encode(const Notice& n) {
  json::OJson j = json::OJson::object();
  j["id"] = n.ID;
  j["application"] = n.Application;
  j["created_at"] = FormatRFC3339Nano(n.CreatedAt);
  return j;
}

json::OJson Encode(const Snapshot& s) {
  json::OJson j = json::OJson::object();
  j["url"] = s.URL;
  j["session"] = s.Session;
  if (s.Support) {
    // Copied so that clearing the token leaves the bridge's in-memory offer untouched.
    Offer published = *s.Support;
    published.SessionToken.clear();
    j["support"] = Encode(published);
  }
  if (s.Restart) j["restart"] = Encode(*s.Restart);
  return j;
}

Status Decode(const json::Json& j, Offer& out) {
  Offer o;
  auto s = json::Fields(j, "Offer")("session_id", o.SessionID)("session_token", o.SessionToken)(
                "technician", o.Technician)("mode", o.Mode)("expires_at", o.ExpiresAt)
               .status();
  if (!s) return s;
  out = std::move(o);
  return Ok();
}

Status Decode(const json::Json& j, Notice& out) {
  // Checked before the field reader, so null and other non-objects fail instead of decoding as an
  // empty notice.
  if (!j.is_object()) return Fail(std::string("cannot decode ") + json::TypeName(j) + " into Notice");
  Notice n;
  auto s = json::Fields(j, "Notice")("id", n.ID)("application", n.Application)("created_at", n.CreatedAt)
               .status();
  if (!s) return s;
  out = std::move(n);
  return Ok();
}

}  // namespace tavrin::desktop
