#pragma once
// What the app reads of the daemon's agent-desktop.json: the relay's address
// and session token, the current support invitation and a pending restart
// notice. Other keys are ignored. QtCore-free.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrin::app::support {

struct Offer {
  std::string sessionID;
  std::string technician;
  std::string mode;  // "control" gives screen and input; anything else screen only
  int64_t expiresAt = 0;  // seconds since 1970
};

struct Restart {
  std::string id;
  std::string application;
};

struct DesktopState {
  std::string url;      // the relay's base URL
  std::string session;  // the relay's session token
  std::optional<Offer> support;
  std::optional<Restart> restart;
};

// One JSON object; "url" and "session" are required strings; "support" and
// "restart" may be absent or null, and when present every one of their keys
// is required with its type. Any breach fails the whole file.
[[nodiscard]] Result<DesktopState> DecodeDesktopState(std::string_view text);

}  // namespace tavrin::app::support
