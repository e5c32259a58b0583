#pragma once
// The daemon's application object: it owns the agent state, the API client,
// the command verifier, the replay and result journals, the managed lock, the
// desktop bridge and the hooks into account wiping, and runs the check-in
// loop. Everything here runs on the agent loop's thread, except the UI
// watcher (its own thread) and the loopback services (theirs), which touch
// only the lock manager and the bridge, both locking internally.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/client.h"
#include "api/records.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "command/executed.h"
#include "command/verifier.h"
#include "config/config.h"
#include "wipe/deleter.h"
#include "wipe/enumerator.h"

namespace tavrin::managedlock {
class Manager;
}
namespace tavrin::desktop {
class Bridge;
}
namespace tavrin::software {
class Driver;
}

namespace tavrin::helper {

struct SignedParams;

inline constexpr const char* kDefaultStateDir = "/Library/Application Support/Tavrin/device-helper";
inline constexpr const char* kResultsFile = "command-results.json";
inline constexpr const char* kEnrollingFile = "enrolling.json";
inline constexpr const char* kPendingFile = "pending-enrollment.json";

// The capability names sent with every check-in (not the accepted actions).
inline const std::vector<std::string>& Capabilities() {
  static const std::vector<std::string> caps = {"inventory",   "wipe_full",   "managed_lock",
                                                "unlock",      "diagnostics", "wipe_admins",
                                                "software",    "remote_support", "lock"};
  return caps;
}

struct Options {
  std::function<Status(const Context&)> EnsureLockUI;  // unset: no UI watcher
  std::function<std::optional<api::Diagnostics>(const Context&, bool browserHistory,
                                                bool forceInventory)>
      CollectDiagnostics;                                      // unset: no diagnostics
  std::function<api::CheckinRequest(const Context&)> CollectTelemetry;  // unset: telemetry::Collect
  std::string StatusPath;  // empty: no status, lock or desktop files are published
  std::string StateDir;
  std::string InstallPath;
  std::string Platform;
  std::string AgentVersion;
  bool DryRun = false;
  std::string OverrideKeyB64;
  log::LineFunc Log;

  // Seams for tests; production leaves them unset.
  std::function<Time()> Now;                 // the clock (UTC)
  std::function<std::string()> Hostname;     // the computer's host name
  std::function<Status(const Context&, std::string_view user, std::string_view password)>
      CreateRecovery;                          // default: wipe::CreateRecoveryAdmin
  std::function<Status()> Lock;              // default: wipe::HardLock
  std::shared_ptr<wipe::Enumerator> Enumerator;  // default: the directory-service one
  std::shared_ptr<software::Driver> SoftwareDriver;  // default: the macOS driver
  std::function<std::unique_ptr<wipe::Deleter>(const wipe::Policy&)> NewDeleter;
};

class App {
 public:
  [[nodiscard]] static Result<std::unique_ptr<App>> New(Options opts);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Opens the loopback services, starts the UI watcher and runs cycles until
  // ctx ends; returns a listener's start failure or ctx's error.
  [[nodiscard]] Status Run(const Context& ctx);
  // One check-in cycle; the interval until the next one (60..3600).
  [[nodiscard]] Result<int> RunOnce(const Context& ctx);
  [[nodiscard]] Status EnsureEnrolled(const Context& ctx);

  // Read-only views for tests and the status writer.
  const config::AgentState& State() const { return state_; }
  const command::Verifier& CommandVerifier() const { return verifier_; }
  const std::map<std::string, api::ResultRequest>& Results() const { return results_; }
  managedlock::Manager* LockManager() { return managedLock_.get(); }
  desktop::Bridge* Desktop() { return desktop_.get(); }

  // Internal operations, public for the tests of each piece.
  std::string baseURLFromState() const;
  void revokeEnrollment();
  void writeStatus(const std::string& phase, const std::string& message, int nextCheckinSeconds);
  [[nodiscard]] Status importPending(const Context& ctx);
  void initVerifier();
  void maybePinKey(const std::string& keyID, const std::string& publicKey, const std::string& source);
  void processCommand(const Context& ctx, const command::Command& c);
  // The software flow, entered after the replay check.
  void processSoftware(const Context& ctx, const command::Command& c);
  [[nodiscard]] Status loadResults();
  [[nodiscard]] Status saveResult(bool restartRequired, const std::string& observedVersion,
                                  const std::string& commandUUID, const std::string& status,
                                  const std::string& message);
  void ensureLockUI(const Context& ctx);
  void watchLockUI(const Context& ctx);
  // Sends a result to the server with the client's token.
  [[nodiscard]] Status sendResult(const Context& ctx, const api::ResultRequest& r);

 private:
  App() = default;
  template <class... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) {
    if (log_) log_(fmt::format(f, std::forward<Args>(args)...));
  }
  Time now() const { return opts_.Now ? opts_.Now() : Now(); }
  std::string hostname() const;
  void report(const Context& ctx, const command::Command& c, const std::string& status,
              const std::string& message);
  void runWipe(const Context& ctx, const command::Command& c, const SignedParams& p,
               const std::function<void(const std::string&, const std::string&)>& rep);

  Options opts_;
  log::LineFunc log_;
  std::unique_ptr<desktop::Bridge> desktop_;
  std::unique_ptr<managedlock::Manager> managedLock_;
  std::function<Status(const Context&, std::string_view, std::string_view)> createRecovery_;
  std::function<Status()> lock_;
  std::shared_ptr<wipe::Enumerator> enum_;
  std::function<std::unique_ptr<wipe::Deleter>(const wipe::Policy&)> newDel_;
  std::shared_ptr<software::Driver> softwareDriver_;
  // UI watcher's own fields.
  std::chrono::steady_clock::time_point lastUILaunch_{};
  bool uiLaunched_ = false;
  std::string lastUIError_;
  // Wakes the UI watcher after commands ran: with no lock and no invitation
  // it sleeps until then instead of looking every second.
  void pokeUIWatcher();
  std::mutex uiMu_;
  std::condition_variable_any uiCv_;
  bool uiPoked_ = false;  // guarded by uiMu_

  std::atomic<bool> forceInventory_{false};
  std::map<std::string, api::ResultRequest> results_;
  std::optional<Time> lastCheckin_;
  std::unique_ptr<api::Client> client_;
  config::AgentState state_;
  std::unique_ptr<command::ExecutedStore> executed_;
  command::Verifier verifier_;
  std::string overrideKey_;
};

}  // namespace tavrin::helper
