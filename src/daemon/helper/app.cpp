/*
 * Builds the helper daemon's application object and drives its check-in cycle. New fills unset
 * options with defaults, loads the persisted agent state, opens the executed-command store, lock
 * manager and desktop bridge, and reloads journalled results. RunOnce refreshes the lock, imports
 * any pending enrollment, enrolls or reuses the agent token, checks in with telemetry and lock
 * state, pins an advertised command key and dispatches the returned commands. Run repeats cycles
 * and publishes a status phase after each, while a second thread keeps the lock session UI
 * running; a 401 or 403 from the server revokes enrollment.
 */
#include "helper/app.h"

#include <unistd.h>

#include <thread>

#include "api/explain.h"
#include "base/dirwatch.h"
#include "base/fs.h"
#include "desktop/bridge.h"
#include "managedlock/manager.h"
#include "software/executor.h"
#include "telemetry/telemetry.h"
#include "wipe/hardlock.h"
#include "wipe/recovery.h"

namespace tavrin::helper {

namespace {

// Path tail of the check-in endpoint; baseURLFromState strips it from the stored check-in URL to
// recover the server base.
constexpr const char* kCheckinSuffix = "/api/v1/mdm/agent/checkin";
// Status message published when the agent has been revoked (see revokeEnrollment and Run's phase
// choice).
constexpr const char* kRevokedByAdmin =
    "This device was removed or its management access was revoked by an administrator. Import a "
    "new enrollment file to reconnect.";
// Shown instead of the revocation message when the failure that just happened was itself a 401 or
// 403.
constexpr const char* kRevokedAnswer =
    "Management access was revoked. Download a new enrollment file to reconnect.";
// Status message for the not_enrolled phase, used when a cycle fails while no agent token is held.
constexpr const char* kNotEnrolled = "Drop the enrollment JSON from Tavrin into this window to connect.";
// Status message published after every successful cycle.
constexpr const char* kConnected = "Connected to Tavrin. Checking for commands automatically.";

// Bounds a server-requested interval to 60..3600 seconds, e.g. 30 becomes 60, 7200 becomes 3600
// and 600 stays 600; this is what keeps RunOnce's result in its documented range.
int clampInterval(int64_t s) {
  if (s < 60) return 60;
  if (s > 3600) return 3600;
  return static_cast<int>(s);
}

// Only API errors carrying HTTP 401 or 403 count; any other error type, such as a failure with no
// API status, yields false and so never triggers revocation.
bool isAuthFailure(const Error& e) {
  const auto* a = e.As<api::APIError>();
  return a != nullptr && (a->Status == 401 || a->Status == 403);
}

// Existence check only; permission to read the file is not tested.
bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

}  // namespace

App::~App() = default;

// The Hostname option overrides the system call so tests get a fixed name.
std::string App::hostname() const {
  if (opts_.Hostname) return opts_.Hostname();
  char buf[256] = {};
  // Reading at most size-1 bytes into a zeroed buffer keeps a terminating NUL even if the name is
  // truncated; a failing call yields an empty name rather than an error.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// Fills every unset option with its production default before anything is opened, so later code
// can call these hooks without null checks; any failure to open persisted state aborts
// construction.
Result<std::unique_ptr<App>> App::New(Options opts) {
  if (!opts.CollectTelemetry) {
    opts.CollectTelemetry = [](const Context& ctx) {
      return telemetry::Collect(ctx);
    };
  }
  if (!opts.Log) opts.Log = [](std::string_view) {};
  // InstallPath defaults to install.json inside the (possibly defaulted) state directory, so
  // StateDir must be settled first.
  if (opts.StateDir.empty()) opts.StateDir = kDefaultStateDir;
  if (opts.InstallPath.empty()) opts.InstallPath = fs::Join(opts.StateDir, "install.json");

  std::unique_ptr<App> a(new App());
  a->opts_ = opts;
  a->log_ = opts.Log;

  // State must be loaded before initVerifier below, because verifier setup falls back to the
  // command key pinned in this state.
  auto st = config::LoadAgentState(opts.StateDir);
  if (!st) return Fail(st.error());
  a->state_ = *st;

  // The executed-command store records each command UUID that was begun, which is what lets a
  // command interrupted by a crash be refused after restart.
  auto ex = command::OpenExecutedStore(fs::Join(opts.StateDir, command::kExecutedFileName));
  if (!ex) return Fail(ex.error());
  a->executed_ = std::move(*ex);

  // Wipe hooks fall back to the real account operations; tests replace them with recorders.
  a->createRecovery_ = opts.CreateRecovery
                           ? opts.CreateRecovery
                           : [](const Context& ctx, std::string_view user, std::string_view pw) {
                               return wipe::CreateRecoveryAdmin(ctx, user, pw);
                             };
  a->lock_ = opts.Lock ? opts.Lock : [] { return wipe::HardLock(); };
  a->enum_ = opts.Enumerator ? opts.Enumerator : std::make_shared<wipe::MacEnumerator>();
  a->newDel_ = opts.NewDeleter ? opts.NewDeleter
                               : [](const wipe::Policy& p) { return wipe::NewDeleter(p); };

  a->softwareDriver_ = opts.SoftwareDriver;
  // A daemon killed mid-download leaves its private download folder behind.
  software::RemoveStaleDownloads(opts.StateDir);
  // Runs after state_ is loaded so a previously pinned key or the build override key is in force
  // before any command arrives.
  a->initVerifier();

  // Lock and desktop files are published next to the status file; with no StatusPath both managers
  // get an empty path and publish nothing.
  std::string published = opts.StatusPath.empty() ? "" : fs::Dir(opts.StatusPath);
  managedlock::Options lockOpts;
  if (opts.Now) lockOpts.now = opts.Now;
  lockOpts.log = opts.Log;
  auto mgr = managedlock::Manager::Open(
      opts.StateDir, published.empty() ? "" : fs::Join(published, "agent-lock.json"), lockOpts);
  if (!mgr) return Fail(mgr.error());
  a->managedLock_ = std::move(*mgr);

  desktop::Hooks hooks;
  if (opts.Now) hooks.now = opts.Now;
  auto br = desktop::Bridge::New(opts.StateDir,
                                 published.empty() ? "" : fs::Join(published, "agent-desktop.json"),
                                 hooks);
  if (!br) return Fail(br.error());
  a->desktop_ = std::move(*br);

  // Results journalled by an earlier run are reloaded last; a malformed journal fails
  // construction.
  Status s = a->loadResults();
  if (!s) return Fail(s.error());
  return a;
}

std::string App::baseURLFromState() const {
  if (!state_.BaseURL.empty()) return state_.BaseURL;
  const std::string suffix = kCheckinSuffix;
  const std::string& c = state_.CheckinURL;
  // The strict size check means a URL that is exactly the suffix, with no base in front, falls
  // through to install.json.
  if (c.size() > suffix.size() && c.compare(c.size() - suffix.size(), suffix.size(), suffix) == 0) {
    return c.substr(0, c.size() - suffix.size());
  }
  auto ic = config::LoadInstallConfig(opts_.InstallPath);
  return ic ? ic->BaseURL : "";
}

// A revoked device fails here on every cycle until state_.Revoked is cleared, so nothing is sent
// to the server meanwhile.
Status App::EnsureEnrolled(const Context& ctx) {
  if (state_.Revoked) return Fail("management access revoked; a new enrollment file is required");
  // Already enrolled: the client is built once and reused, so later changes to the base URL
  // sources take effect only after the client is reset.
  if (!state_.AgentToken.empty()) {
    if (!client_) {
      client_ = std::make_unique<api::Client>(baseURLFromState());
      client_->SetAgentToken(state_.AgentToken);
    }
    return Ok();
  }
  // Enrollment path: needs a one-time enrollment token from install.json.
  auto ic = config::LoadInstallConfig(opts_.InstallPath);
  if (!ic) return Fail(ic.error());
  if (ic->EnrollmentToken.empty()) {
    return Fail("no enrollment token in install.json and device not enrolled");
  }
  // An existing device ID is reused so a re-enrollment keeps the same identity; a new one is
  // generated only on first enrollment.
  std::string deviceID = state_.DeviceID;
  if (deviceID.empty()) {
    auto id = config::GenerateDeviceID();
    if (!id) return Fail(id.error());
    deviceID = *id;
  }
  std::string host = hostname();
  auto client = std::make_unique<api::Client>(ic->BaseURL);
  api::EnrollRequest req;
  req.EnrollmentToken = ic->EnrollmentToken;
  req.Platform = opts_.Platform;
  req.DeviceID = deviceID;
  req.Hostname = host;
  req.OSName = opts_.Platform;
  auto resp = client->Enroll(ctx, req);
  if (!resp) return Fail(resp.error());
  // An empty role is accepted; any other role than helper is refused before anything is saved.
  if (!resp->Role.empty() && resp->Role != "helper") {
    return Fail("server assigned non-helper role: " + resp->Role);
  }
  // A fresh record replaces the old state wholesale, so fields not set here (such as a pinned
  // command key or the revoked flag) take their defaults.
  config::AgentState ns;
  ns.DeviceID = deviceID;
  ns.DeviceNumericID = resp->Device.ID;
  ns.AgentToken = resp->AgentToken;
  ns.Platform = opts_.Platform;
  ns.Hostname = host;
  ns.CheckinURL = resp->CheckinURL;
  ns.ResultURL = resp->ResultURL;
  ns.NextCheckinSeconds = clampInterval(resp->NextCheckinSeconds);
  state_ = ns;
  // State is saved before the enrollment token is blanked, so if saving fails the token is still
  // present and enrollment can be retried.
  Status saved = config::SaveAgentState(opts_.StateDir, state_);
  if (!saved) return saved;
  // Failing to blank the token is only logged: the device is already enrolled and saved.
  Status blank = config::ConsumeEnrollmentToken(opts_.InstallPath, *ic);
  if (!blank) logf("warning: could not blank enrollment token: {}", blank.error().Message());
  client->SetAgentToken(state_.AgentToken);
  client_ = std::move(client);
  logf("enrolled: device numeric id={}", state_.DeviceNumericID);
  // Runs after state_ is replaced, so a key advertised at enrollment is pinned into the new state.
  maybePinKey(resp->KeyID, resp->CommandPublicKey, "enroll");
  return Ok();
}

// Clears the token, the command key and the browser-history policy, then rebuilds the verifier so
// it refuses every command until a new key is pinned.
void App::revokeEnrollment() {
  desktop_->ClearSupport();
  state_.Revoked = true;
  state_.BrowserHistory = false;
  state_.AgentToken.clear();
  state_.CommandPublicKey.clear();
  state_.CommandKeyID.clear();
  client_.reset();
  initVerifier();
  // A failed save is only logged; the in-memory state stays revoked for the rest of this run.
  if (!config::SaveAgentState(opts_.StateDir, state_)) logf("could not persist revoked enrollment");
  writeStatus("revoked", kRevokedByAdmin, 60);
}

// One cycle; any step's failure ends it early with that error, leaving Run to pick the status
// phase.
Result<int> App::RunOnce(const Context& ctx) {
  // The lock state is refreshed first so the snapshot reported below is current.
  Status s = managedLock_->Refresh();
  if (!s) return Fail(s.error());
  // Pending imports run before the enrollment check so an enrollment file queued since the last
  // cycle is used in this same cycle.
  s = importPending(ctx);
  if (!s) return Fail(s.error());
  s = EnsureEnrolled(ctx);
  if (!s) return Fail(s.error());

  // When a diagnostics hook is set, the one-shot inventory request is consumed here, whether or
  // not the hook returned a result.
  api::CheckinRequest req = opts_.CollectTelemetry(ctx);
  if (opts_.CollectDiagnostics) {
    auto d = opts_.CollectDiagnostics(ctx, state_.BrowserHistory, forceInventory_.load());
    req.Diag = d;
    if (d) req.SerialNumber = d->SerialNumber;
    forceInventory_ = false;
  }
  telemetry::Sanitize(req, now());
  desktop_->ReconcileUptime(req.UptimeSeconds);
  req.Capabilities = Capabilities();
  req.AgentVersion = opts_.AgentVersion;
  auto snap = managedLock_->Snapshot();
  req.ManagedLock = api::ManagedLockReport{snap.Locked, snap.UIActive, snap.CommandUUID,
                                           snap.ChangedAt};

  // Auth failures revoke enrollment before the error is returned, so Run sees state_.Revoked on
  // the same iteration.
  auto resp = client_->Checkin(ctx, req);
  if (!resp) {
    if (isAuthFailure(resp.error())) revokeEnrollment();
    return Fail(resp.error());
  }
  if (!resp->OK) return Fail("workspace did not accept the check-in");
  lastCheckin_ = now();
  // A changed browser-history policy is persisted; if saving fails the cycle fails and this
  // response's commands are not processed.
  if (resp->Policy.BrowserHistory != state_.BrowserHistory) {
    state_.BrowserHistory = resp->Policy.BrowserHistory;
    Status saved = config::SaveAgentState(opts_.StateDir, state_);
    if (!saved) return Fail(saved.error());
  }
  logf("checkin ok: {} command(s) pending", resp->Commands.size());
  // Pinning happens before dispatch so a key first advertised in this response can already verify
  // its commands.
  maybePinKey(resp->KeyID, resp->CommandPublicKey, "checkin");
  for (const auto& c : resp->Commands) processCommand(ctx, c);
  // Commands may have started a lock or a support invitation, so the idle UI watcher is woken to
  // look now.
  if (!resp->Commands.empty()) pokeUIWatcher();
  // The server's interval is clamped, e.g. 0 becomes 60.
  return clampInterval(resp->NextCheckinSeconds);
}

// Listeners are started before the watcher thread, so a listener failure returns with no thread to
// join.
Status App::Run(const Context& ctx) {
  Status s = desktop_->Listen(ctx);
  if (!s) return s;
  s = managedLock_->Listen(ctx);
  if (!s) return s;
  // ctx is captured by value so the watcher keeps its own copy for the thread's lifetime.
  std::thread watcher([this, ctx] { watchLockUI(ctx); });
  // Joins the watcher on every return path; the watcher ends only once ctx is done, so each return
  // below follows ctx ending.
  struct Join {
    std::thread& t;
    ~Join() { t.join(); }
  } join{watcher};

  const std::string pending = fs::Join(opts_.StateDir, kPendingFile);
  // A queued enrollment file ends the wait as soon as it lands; the check
  // every second below stays for systems where the watch is unavailable or
  // stops being reliable.
  DirWatch queueWatch(opts_.StateDir, kPendingFile);
  // Each iteration runs a cycle, publishes status, then waits out the interval.
  for (;;) {
    int interval;
    auto r = RunOnce(ctx);
    if (!r) {
      const Error& e = r.error();
      std::string d = api::Describe(e);
      std::string phase, message;
      if (!state_.AgentToken.empty()) {
        phase = "offline";
        message = d + " Retrying automatically.";
      } else {
        phase = "not_enrolled";
        message = kNotEnrolled;
      }
      // Later checks override earlier ones: an auth failure beats an enrollment-in-progress error,
      // which beats revocation, which beats offline or not_enrolled.
      if (state_.Revoked) {
        phase = "revoked";
        message = kRevokedByAdmin;
      }
      // While an enrollment file is being processed, the raw error message is shown so the person
      // enrolling sees what went wrong.
      if (exists(fs::Join(opts_.StateDir, kEnrollingFile))) {
        phase = "enrollment_error";
        message = e.Message();
      }
      if (isAuthFailure(e)) {
        phase = "revoked";
        message = kRevokedAnswer;
      }
      writeStatus(phase, message, 60);
      logf("checkin failed: {} (retrying in {}s)", d, 60);
      interval = 60;
    } else {
      writeStatus("connected", kConnected, *r);
      interval = *r;
    }
    // Guard against a non-positive interval, which would otherwise make the wait below end at once
    // and spin.
    if (interval <= 0) interval = 60;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(interval);
    // Without an active watch the wait is sliced into steps of at most one second, e.g. a
    // 300-second interval polls for the pending file about 300 times.
    while (std::chrono::steady_clock::now() < deadline) {
      auto left = deadline - std::chrono::steady_clock::now();
      // With the watch in place the daemon sleeps until the file or the next
      // check-in instead of waking every second.
      auto step = queueWatch.Active() ? left
                                      : std::min<std::chrono::steady_clock::duration>(left, std::chrono::seconds(1));
      // Woken by the file, by a watch that stopped being reliable or by the
      // time-out: whichever it was, one look at the folder decides.
      queueWatch.Wait(ctx, step);
      if (ctx.Done()) return Fail(ctx.Err());
      // A pending enrollment file cuts the wait short and starts the next cycle at once.
      if (exists(pending)) break;
    }
    if (ctx.Done()) return Fail(ctx.Err());
  }
}

// Loops until ctx ends; with a lock or an invitation it rechecks every second, otherwise it blocks
// until poked.
void App::watchLockUI(const Context& ctx) {
  do {
    ensureLockUI(ctx);
    // Nothing to look after: no lock in force and no invitation waiting.
    // Only a command can change that, and the check-in that carried it
    // pokes this thread; a lock stays under watch every second because the
    // app's presence can lapse at any time.
    if (!managedLock_->Snapshot().Locked && !desktop_->Pending()) {
      std::unique_lock lk(uiMu_);
      // The stop token makes the wait also return when ctx is cancelled, so the thread can be
      // joined.
      uiCv_.wait(lk, ctx.Token(), [this] { return uiPoked_; });
      uiPoked_ = false;
      // In a do-while, continue jumps to the condition, so a poke is also followed by a one-second
      // sleep that ends the loop if ctx is done.
      continue;
    }
  } while (ctx.SleepFor(std::chrono::seconds(1)));
}

// The flag is set under the mutex before notifying, so a poke arriving just before the watcher
// waits is not lost.
void App::pokeUIWatcher() {
  {
    std::lock_guard lk(uiMu_);
    uiPoked_ = true;
  }
  uiCv_.notify_all();
}

// Does nothing without the hook or in dry run; otherwise relaunches the UI when a lock lacks an
// active UI or an invitation is pending.
void App::ensureLockUI(const Context& ctx) {
  if (!opts_.EnsureLockUI || opts_.DryRun) return;
  auto snap = managedLock_->Snapshot();
  bool lockNeeds = snap.Locked && !snap.UIActive;
  bool needed = lockNeeds || desktop_->Pending();
  if (!needed) return;
  // Relaunch throttle: at most every 5 seconds while locked, every 30 seconds for an invitation
  // alone; the first launch is never delayed.
  auto gap = snap.Locked ? std::chrono::seconds(5) : std::chrono::seconds(30);
  auto nowT = std::chrono::steady_clock::now();
  if (uiLaunched_ && nowT - lastUILaunch_ < gap) return;
  lastUILaunch_ = nowT;
  uiLaunched_ = true;
  Status s = opts_.EnsureLockUI(ctx);
  if (!s) {
    // Each distinct error is logged once, so a UI that keeps failing the same way does not flood
    // the log every few seconds; a success resets this.
    if (s.error().Message() != lastUIError_) {
      logf("managed lock session UI could not start: {}", s.error().Message());
      lastUIError_ = s.error().Message();
    }
  } else {
    lastUIError_.clear();
  }
}

}  // namespace tavrin::helper
