#pragma once
// The lock screen's reading of agent-lock.json, the daemon's published lock
// snapshot. Only the keys below are read; the others (changed_at, ui_active)
// are ignored. QtCore only.

#include <optional>
#include <string>
#include <string_view>

namespace tavrin::app::lock {

struct LockState {
  bool locked = false;
  std::string commandUUID;             // the lock's id
  std::optional<std::string> message;  // the administrator's text
  std::optional<std::string> url;      // the lock bridge's base URL
  std::optional<std::string> session;  // the bridge's session token

  bool operator==(const LockState&) const = default;
};

// Decodes the file's bytes: one JSON object with `locked` (boolean) and
// `command_uuid` (string) present, and `message`, `url`, `session` each a
// string, null or absent. Anything else (not JSON, a missing key, a value of
// another type) gives nothing.
std::optional<LockState> DecodeLockState(std::string_view bytes);

// Whether `next` is another lock screen than `previous` shows: there was none,
// or the id or the message differs (an absent message differs from any
// present one). The bridge details and the locked flag alone do not count.
bool LockChanged(const std::optional<LockState>& previous, const LockState& next);

}  // namespace tavrin::app::lock
