#pragma once
// The support bridge between the daemon and the desktop app: the current
// remote-support invitation, the pending restart notice (kept across daemon
// restarts in the root-only restart-notice.json), the published snapshot
// agent-desktop.json that the app reads, and the loopback relay through which
// the app and the server's support service talk during a session.
//
// The invitation's credential never leaves this object: it is not published,
// not written to disk, not logged and not part of any reply to the app; it
// only goes upstream in the Authorization header.
//
// Locks: `mu` guards all state and is held for whole operations, file writes
// included. `requestMu` serialises relayed requests so the server sees the
// app's steps in order; it is always taken before `mu`, and `mu` is never held
// while waiting for the server.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "api/transport.h"
#include "base/context.h"
#include "base/error.h"
#include "base/loopback/server.h"
#include "base/timefmt.h"
#include "desktop/records.h"

namespace tavrin::desktop {

inline constexpr std::string_view kRestartNoticeFile = "restart-notice.json";
// An invitation may end at most this many seconds from now.
inline constexpr int64_t kMaxOfferLifetime = 1260;
// Relay limits: app request bodies, image text of one frame, server answers.
inline constexpr size_t kRequestBodyLimit = 560000;
inline constexpr size_t kFrameLimit = 550000;
inline constexpr size_t kAnswerLimit = 64000;
inline constexpr std::chrono::milliseconds kUpstreamTimeout{3000};

// One HTTPS exchange with the server's support service.
using Upstream = std::function<Result<api::Answer>(const Context&, const api::Exchange&)>;

// Seams for tests; unset members take the real thing.
struct Hooks {
  std::function<Time()> now;  // the wall clock (default: Now)
  Upstream upstream;          // the support client (default: api::Perform)
};

class Bridge {
 public:
  // stateDir holds restart-notice.json; publicPath is where agent-desktop.json
  // is published (empty: nothing is published). A held notice is read back
  // but not published until Listen. Errors: the notice file's read error
  // (a missing file is fine), or "invalid restart notice".
  [[nodiscard]] static Result<std::unique_ptr<Bridge>> New(const std::string& stateDir,
                                                           const std::string& publicPath,
                                                           Hooks hooks = {});
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Holds a new invitation and publishes it (without the token). Errors:
  // "invalid or expired support invitation" (session id not a UUID, token not
  // exactly 64 bytes, mode not "view"/"control", expiry not in
  // (now, now + 1260 s]); "another support invitation is open" while an
  // unexpired one is held (an expired one is replaced); the publishing error
  // (the invitation is held all the same).
  [[nodiscard]] Status Offer(const std::string& baseURL, const std::string& sessionID,
                             const std::string& sessionToken, const std::string& technician,
                             const std::string& mode, int64_t expiresAt);

  // Whether the desktop app has something to show: a restart notice, or an
  // invitation that has not expired.
  bool Pending();

  // Holds a restart notice for the given command and application, saves it
  // (0600) and publishes. The save error is returned before publishing;
  // either error leaves the notice held in memory.
  [[nodiscard]] Status NoteRestart(const std::string& commandUUID, const std::string& application);

  // Drops a held notice once the uptime shows the computer restarted after
  // the notice was made (boot time = now - uptime - 5 s). No uptime: nothing.
  void ReconcileUptime(std::optional<int64_t> uptimeSeconds);

  // Withdraws any invitation and publishes (even when nothing was held).
  void ClearSupport();

  // Opens the /support endpoint on 127.0.0.1, publishes its address and
  // session token, and returns at once. When ctx ends the endpoint closes
  // and the invitation is withdrawn. Errors: listener, random source or
  // first publication; Listen may be called once.
  [[nodiscard]] Status Listen(const Context& ctx);

  // The /support handler for a request that the loopback server admitted
  // (method, Host, Origin and session token already checked). Listen routes
  // to it; tests call it directly.
  Result<loopback::Reply> HandleSupport(const Context& ctx, const loopback::Request& req);

  // The snapshot as published (never with the credential).
  desktop::Snapshot Current();

 private:
  Bridge() = default;

  int64_t nowUnix() const { return UnixSeconds(now_()); }
  bool offerLive(int64_t nowSec) const;  // with mu held
  void clear();                          // with mu held
  [[nodiscard]] Status publish();        // with mu held
  // Withdraws the invitation only when it is still the one a failed relay
  // was for, so an invitation that replaced it meanwhile survives.
  void clearIfCurrent(const std::string& sessionID);
  Result<loopback::Reply> relay(const Context& ctx, const std::string& action,
                                const std::string& sessionID, const std::string& jpeg);
  void stopServing();

  std::mutex mu;
  std::mutex requestMu;
  desktop::Snapshot state_;
  std::string credential_;
  std::string base_;
  std::string publicPath_;
  std::string noticePath_;
  Upstream client_;
  bool accepted_ = false;
  std::function<Time()> now_;

  // The endpoint and the task that closes it when the run context ends.
  std::unique_ptr<loopback::Server> server_;
  std::optional<Context::Cancelable> waiterStop_;
  std::thread waiter_;
};

}  // namespace tavrin::desktop
