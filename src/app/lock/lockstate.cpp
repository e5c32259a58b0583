/*
 * Decodes the lock snapshot's bytes into a LockState and decides whether a new snapshot needs
 * another lock screen. DecodeLockState first requires the two mandatory keys with their exact
 * types, then fills the optional strings through optionalString. Any mismatch discards the whole
 * snapshot rather than keeping the part that decoded.
 */
#include "app/lock/lockstate.h"

#include "base/json.h"

namespace tavrin::app::lock {

namespace {

// A string, or nothing for null/absent; false for any other type.
bool optionalString(const json::Json& obj, const char* key, std::optional<std::string>& out) {
  // An absent or null key leaves `out` untouched, so the field keeps its default of nullopt.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

std::optional<LockState> DecodeLockState(std::string_view bytes) {
  auto parsed = json::Parse(bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Json& j = *parsed;
  auto locked = j.find("locked");
  auto uuid = j.find("command_uuid");
  if (locked == j.end() || !locked->is_boolean()) return std::nullopt;
  if (uuid == j.end() || !uuid->is_string()) return std::nullopt;
  LockState s;
  s.locked = locked->get<bool>();
  s.commandUUID = uuid->get<std::string>();
  if (!optionalString(j, "message", s.message) || !optionalString(j, "url", s.url) ||
      !optionalString(j, "session", s.session)) {
    return std::nullopt;
  }
  return s;
}

bool LockChanged(const std::optional<LockState>& previous, const LockState& next) {
  if (!previous) return true;
  // Optionals compare by presence and then by value: nullopt against "" differs, while two
  // nullopts are equal.
  return previous->commandUUID != next.commandUUID || previous->message != next.message;
}

}  // namespace tavrin::app::lock
