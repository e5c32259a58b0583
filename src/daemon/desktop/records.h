#pragma once
// The records the support bridge keeps and publishes: a support invitation,
// a restart notice, and the snapshot the desktop app reads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace tavrin::desktop {

// A technician's invitation to a remote-support session.
struct Offer {
  std::string SessionID;
  // The credential for the server's support service. Held only in memory:
  // never published, written to disk or handed to the desktop app.
  std::string SessionToken;
  std::string Technician;
  std::string Mode;  // "view" or "control"
  int64_t ExpiresAt = 0;  // seconds since 1970
};

// A pending request to restart the computer after an installation.
struct Notice {
  std::string ID;  // the software command's UUID
  std::string Application;
  Time CreatedAt = kZeroTime;
};

// What agent-desktop.json holds.
struct Snapshot {
  std::string URL;      // the relay's base URL; empty before it listens
  std::string Session;  // the relay's session token; empty before it listens
  std::optional<Offer> Support;  // published without SessionToken
  std::optional<Notice> Restart;
};

// Keys in their documented order; session_token is left out when empty.
json::OJson Encode(const Offer& o);
json::OJson Encode(const Notice& n);
json::OJson Encode(const Snapshot& s);

// Typed decoding: a wrong JSON type fails, missing keys stay empty. A Notice
// must be a JSON object (null is not a notice).
Status Decode(const json::Json& j, Offer& out);
Status Decode(const json::Json& j, Notice& out);

}  // namespace tavrin::desktop
