// Crash consistency of the daemon. The real, armed daemon runs against the
// local management server and the fake machine while a stream of signed
// commands flows in; it is killed with SIGKILL at random moments (start-up,
// enrollment, telemetry, check-in, in the middle of a command, right after a
// journal file lands, during a lock change, while idle) and started again.
// After every kill the state it left behind is judged:
//   - every state and published file parses with the daemon's own readers;
//   - every result the server received is the one journalled on disk;
//   - no effect on the machine happened twice (an account deleted, the screen
//     locked, a package installed, a managed lock engaged or released);
//   - an engaged managed lock stays engaged until an unlock command or the
//     PIN opened it;
// and at the end every command that was begun has its result at the server.
//
// The decisions (step order, PINs, delays, kill triggers) come from one
// seeded generator: the seed is printed, and TAVRIN_CRASH_SEED=<seed> runs
// the same decisions again (the timing of the processes still varies).
// TAVRIN_SOAK=1 runs the long form.
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/records.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/loopback/testclient.h"
#include "base/timefmt.h"
#include "command/executed.h"
#include "config/config.h"
#include "desktop/bridge.h"
#include "managedlock/manager.h"
#include "testing/fakemac/fakemac.h"
#include "testing/fakemac/fakepkg.h"
#include "testing/testsupport.h"
#include "tests/e2e/device.h"
#include "tests/e2e/harness.h"
#include "tools/devserver/devserver.h"

namespace tavrin::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;
namespace fsys = std::filesystem;
namespace tc = loopback::testclient;

constexpr const char* kInterrupted =
    "execution_interrupted: inspect the device before issuing another command";

bool SoakMode() {
  const char* v = std::getenv("TAVRIN_SOAK");
  return v != nullptr && std::string(v) == "1";
}

uint64_t BaseSeed() {
  static const uint64_t seed = [] {
    if (const char* s = std::getenv("TAVRIN_CRASH_SEED"); s != nullptr && *s != '\0') {
      return static_cast<uint64_t>(std::strtoull(s, nullptr, 0));
    }
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }();
  return seed;
}

// The lines appended to a JSON-lines file since the last call; a line still
// being written (no newline yet) waits for the next call.
class LineTail {
 public:
  explicit LineTail(std::string path) : path_(std::move(path)) {}
  std::vector<json::Json> Next() {
    std::vector<json::Json> out;
    std::ifstream f(path_, std::ios::binary);
    if (!f) return out;
    f.seekg(offset_);
    std::string chunk((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t start = 0;
    for (size_t nl; (nl = chunk.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(chunk.data() + start, nl - start);
      if (line.empty()) continue;
      auto j = json::Parse(line);
      if (j) {
        out.push_back(std::move(*j));
      } else {
        ADD_FAILURE() << "unreadable line in " << path_ << ": " << line;
      }
    }
    offset_ += static_cast<std::streamoff>(start);
    return out;
  }

 private:
  std::string path_;
  std::streamoff offset_ = 0;
};

// Names created or renamed into the watched folders: lets a kill land right
// after a given journal or temporary file appears.
class Watch {
 public:
  explicit Watch(const std::vector<std::string>& dirs) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    for (const auto& d : dirs) ::inotify_add_watch(fd_, d.c_str(), IN_CREATE | IN_MOVED_TO);
  }
  ~Watch() {
    if (fd_ >= 0) ::close(fd_);
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Waits for the count-th event whose name begins with prefix.
  bool Await(const std::string& prefix, int count, Clock::time_point deadline) {
    alignas(inotify_event) char buf[8192];
    while (Clock::now() < deadline) {
      auto left = std::chrono::duration_cast<Ms>(deadline - Clock::now()).count();
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(1, left))) <= 0) continue;
      ssize_t n = ::read(fd_, buf, sizeof buf);
      for (char* q = buf; n > 0 && q < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(q);
        if (e->len > 0 && std::string_view(e->name).starts_with(prefix) && --count == 0) return true;
        q += sizeof(inotify_event) + e->len;
      }
    }
    return false;
  }

 private:
  int fd_ = -1;
};

// Orphans of a killed daemon (a fake tool it had started) are handed to this
// process; they finish what they were doing, as they would on a real
// computer, and are reaped before the state is judged.
void ReapOrphans() {
  auto until = Clock::now() + 60s;
  for (;;) {
    int st = 0;
    pid_t p = ::waitpid(-1, &st, WNOHANG);
    if (p > 0) continue;
    if (p < 0) return;  // ECHILD: nobody left
    if (Clock::now() > until) {
      ADD_FAILURE() << "a tool started by the killed daemon did not end";
      return;
    }
    std::this_thread::sleep_for(5ms);
  }
}

enum class Kind {
  kEnroll,       // a (new) enrollment file imported, then enrollment + first check-in
  kCheckin,      // a plain check-in with nothing to do
  kInventory,
  kScreenLock,   // "lock"
  kManagedLock,  // "managed_lock" with a fresh PIN (re-engages when already locked)
  kPinUnlock,    // the lock screen posts the right PIN to /unlock
  kUnlock,       // "unlock" command for the current lock
  kWipe,         // "wipe_full" over two fresh unprotected accounts
  kSupport,      // "remote_support"
  kSoftware,     // "software" installing a new version of a fake package
  kMixed,        // inventory, lock, wipe and support in one check-in
};

const char* KindName(Kind k) {
  switch (k) {
    case Kind::kEnroll: return "enroll";
    case Kind::kCheckin: return "checkin";
    case Kind::kInventory: return "inventory";
    case Kind::kScreenLock: return "lock";
    case Kind::kManagedLock: return "managed_lock";
    case Kind::kPinUnlock: return "pin_unlock";
    case Kind::kUnlock: return "unlock";
    case Kind::kWipe: return "wipe_full";
    case Kind::kSupport: return "remote_support";
    case Kind::kSoftware: return "software";
    case Kind::kMixed: return "mixed";
  }
  return "?";
}

struct Step {
  Kind kind = Kind::kCheckin;
  std::vector<std::string> uuids;         // the step's commands
  std::map<std::string, std::string> action;  // uuid -> action
  size_t callsAt = 0;                      // tool calls before the step
  // Enrollment steps.
  std::string digest;
  int enrollsAt = 0;
  int checkinsAt = 0;
  bool importDuringLife = false;
  // Check-in steps.
  bool cycleSeen = false;
  // PIN steps.
  std::string pin;
};

// What the managed lock looked like at the last check point.
struct LockView {
  bool locked = false;
  std::string uuid;
  std::string changedAt;
  bool operator==(const LockView&) const = default;
};

class CrashRig {
 public:
  CrashRig(uint64_t seed, int killBudget) : seed_(seed), budget_(killBudget), rng_(seed) {}

  void SetUp() {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    auto machine = testing::FakeMac::DefaultMachine();
    // The console user is an administrator, so a wipe without administrators
    // never reaches the person at the screen; the accounts a wipe may take are
    // added step by step.
    for (auto& u : machine["users"]) u["admin"] = true;
    auto d = e2e::FakeDevice::Start(dir_.path(), machine);
    ASSERT_TRUE(d.has_value()) << d.error().Message();
    dev_ = std::move(*d);
    mac_ = dev_.mac.get();
    server_ = dev_.server.get();
    support_ = dev_.support;
    state_ = dev_.state;
    serverLog_ = std::make_unique<LineTail>(dir_ / "server/devserver-log.jsonl");
    calls_ = std::make_unique<LineTail>(mac_->root() + "/.fakemac/calls.jsonl");
    daemonLog_ = dir_ / "daemon.log";
    ASSERT_EQ(::mkdir(state_.c_str(), 0700), 0);
    lock_ = lockView();
  }

  // Runs steps from the script (cycling) until the kill budget is spent, then
  // lets the last step finish, stops the daemon in order and checks the end.
  void Run(const std::vector<Kind>& script, bool shuffled) {
    auto started = Clock::now();
    fmt::print("crash seed {} (replay with TAVRIN_CRASH_SEED={}; this case draws from {}), {} kills\n",
               BaseSeed(), BaseSeed(), seed_, budget_);
    // The first enrollment always comes first.
    runStep(Kind::kEnroll);
    size_t i = 0;
    while (kills_ < budget_ && !::testing::Test::HasFatalFailure()) {
      Kind k = shuffled ? script[uniform(0, script.size() - 1)] : script[i++ % script.size()];
      runStep(k);
      if (::testing::Test::HasFailure()) break;
    }
    finalCheck();
    auto secs = std::chrono::duration_cast<Ms>(Clock::now() - started).count() / 1000.0;
    std::string phases;
    for (const auto& [p, n] : phases_) phases += fmt::format(" {}={}", p, n);
    // How the commands ended, by action: acknowledged / error / interrupted.
    std::map<std::string, std::array<int, 3>> ends;
    for (const auto& [uuid, action] : actions_) {
      if (!done(uuid)) continue;
      const auto& r = results_.at(uuid).front();
      int k = r.value("message", "") == kInterrupted ? 2 : r.value("status", "") == "acknowledged" ? 0 : 1;
      ++ends[action][k];
    }
    std::string endings;
    for (const auto& [a, n] : ends) endings += fmt::format(" {}={}/{}/{}", a, n[0], n[1], n[2]);
    fmt::print("crash run results (acknowledged/error/interrupted):{}\n", endings);
    fmt::print(
        "crash run: {} kills in {:.1f}s;{}; {} commands, {} interrupted, {} enrollment(s) lost "
        "to a kill, {} leftover temporary file(s), {} accounts deleted, {} kill(s) before the lock "
        "screen's file caught up with the lock\n",
        kills_, secs, phases, queued_.size(), interrupted_, lostEnrollments_, leftoverTemps_,
        deleted_.size(), stalePublished_);
  }

  const std::map<std::string, int>& Phases() const { return phases_; }
  int Kills() const { return kills_; }

 private:
  // ---- randomness ----
  size_t uniform(size_t lo, size_t hi) { return std::uniform_int_distribution<size_t>(lo, hi)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

  std::map<std::string, std::string> env() const { return dev_.Env(); }

  std::string logTail() const {
    std::string all = testing::ReadFile(daemonLog_);
    return all.size() > 4000 ? all.substr(all.size() - 4000) : all;
  }

  // ---- the server's and the machine's records ----
  void pollServer() {
    for (auto& e : serverLog_->Next()) {
      std::string kind = e.value("kind", "");
      if (kind == "enroll" && e.value("accepted", false)) ++enrolls_;
      if (kind == "checkin" && e.value("accepted", false)) ++checkins_;
      if (kind == "result") {
        const auto& body = e["body"];
        std::string uuid = body.value("command_uuid", "");
        if (body.value("message", "") == kInterrupted) ++interrupted_;
        results_[uuid].push_back(body);
      }
    }
  }

  void pollCalls() {
    for (auto& c : calls_->Next()) {
      std::string tool = c.value("tool", "");
      auto args = c.value("args", std::vector<std::string>{});
      if (tool == "/usr/sbin/sysadminctl" && args.size() >= 2 && args[0] == "-deleteUser") {
        EXPECT_EQ(++deleted_[args[1]], 1) << "account " << args[1] << " deleted more than once";
      }
      calls_all_.push_back(std::move(c));
    }
  }

  bool done(const std::string& uuid) const { return results_.count(uuid) != 0; }

  std::string queue(Step& st, json::Json body) {
    auto r = server_->Call("POST", "/commands", body);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message()) << body.dump();
    if (!r) return "";
    std::string uuid = (*r)["command"]["command_uuid"];
    st.uuids.push_back(uuid);
    st.action[uuid] = body["action"];
    actions_[uuid] = body["action"];
    queued_.insert(uuid);
    return uuid;
  }

  // ---- the daemon's files ----
  std::optional<json::Json> readJSON(const std::string& path) const {
    if (!testing::Exists(path)) return std::nullopt;
    auto j = json::Parse(testing::ReadFile(path));
    if (!j) return std::nullopt;
    return *j;
  }

  // The cycle that began at t0 has written its status (any phase but the
  // "connecting" of an enrollment in progress).
  bool cycleDone(Time t0) const { return cycleTime(t0).has_value(); }
  // How long that cycle took from the daemon's start, when it is done.
  std::optional<double> cycleTime(Time t0) const {
    auto j = readJSON(support_ + "/agent-status.json");
    if (!j || !j->is_object() || j->value("phase", "") == "connecting") return std::nullopt;
    auto at = ParseRFC3339(j->value("updated_at", ""));
    if (!at || *at < t0) return std::nullopt;
    return static_cast<double>(std::chrono::duration_cast<Ms>(*at - t0).count());
  }

  config::AgentState agentState() const {
    auto s = config::LoadAgentState(state_);
    return s ? *s : config::AgentState{};
  }

  LockView lockView() const {
    auto m = managedlock::Manager::Open(state_, "");
    if (!m) return {};
    auto s = (*m)->CurrentState();
    return {s.Locked, s.CommandUUID, FormatRFC3339Nano(s.ChangedAt)};
  }

  // ---- steps ----
  void runStep(Kind kind) {
    Step st;
    st.kind = kind;
    pollCalls();
    pollServer();
    st.callsAt = calls_all_.size();
    st.checkinsAt = checkins_;
    if (!prepare(st)) return;
    // Sometimes none: a command that runs whole before the next kill.
    int maxKills = static_cast<int>(uniform(0, 5));
    int killed = 0;
    while (!stepDone(st) && !::testing::Test::HasFatalFailure()) {
      bool finish = killed >= maxKills;
      if (kind == Kind::kPinUnlock) {
        pinLife(st, finish);
      } else {
        life(st, finish);
      }
      ++killed;
      if (::testing::Test::HasFailure()) return;
    }
    checkStepEffects(st);
  }

  // Queues the step's commands (the daemon is not running). False: skipped.
  bool prepare(Step& st) {
    switch (st.kind) {
      case Kind::kEnroll: {
        // A re-enrollment is sometimes imported while the daemon runs.
        bool again = deviceID_ != 0;
        issueEnrollment(st);
        st.importDuringLife = again && chance(0.4);
        if (!st.importDuringLife) importEnrollment(st);
        return true;
      }
      case Kind::kCheckin:
        return true;
      case Kind::kInventory:
        queue(st, {{"action", "inventory"}});
        return true;
      case Kind::kScreenLock:
        queue(st, {{"action", "lock"}});
        return true;
      case Kind::kManagedLock: {
        std::string pin = fmt::format("{:06d}", uniform(0, 999999));
        std::string uuid = queue(st, {{"action", "managed_lock"},
                                      {"payload", {{"pin", pin}, {"message", "Call IT on 555"}}}});
        pins_[uuid] = pin;
        lastLockCommand_ = uuid;
        return true;
      }
      case Kind::kPinUnlock: {
        LockView v = lockView();
        if (!v.locked) return false;
        st.pin = pins_[v.uuid];
        return true;
      }
      case Kind::kUnlock:
        if (lastLockCommand_.empty()) return false;
        queue(st, {{"action", "unlock"}, {"payload", {{"lock_id", lastLockCommand_}}}});
        return true;
      case Kind::kWipe:
        addWipeTargets(2);
        if (chance(0.5)) {
          queue(st, {{"action", "wipe_full"}, {"version", 1}});
        } else {
          queue(st, {{"action", "wipe_full"}, {"payload", {{"include_admin_accounts", false}}}});
        }
        return true;
      case Kind::kSupport:
        queue(st, {{"action", "remote_support"}});
        return true;
      case Kind::kSoftware: {
        std::string version = fmt::format("1.{}.0", ++softwareVersion_);
        json::Json manifest = {
            {"signed", true},
            {"signer", "Developer ID Installer: Example Corp (EXAMPLE123)"},
            {"package_id", "com.example.app.pkg"},
            {"version", version},
            // A restart notice for the desktop app now and then.
            {"restart_action", chance(0.3) ? "RequireRestart" : "None"},
            {"bundle",
             {{"path", "/Applications/Example App.app"},
              {"info",
               {{"CFBundleIdentifier", "com.example.app"}, {"CFBundleShortVersionString", version}}}}}};
        queue(st, {{"action", "software"},
                   {"artifact_text", fakemac::MakeFakePkg(manifest, 4096)},
                   {"package", {{"version", version}}}});
        return true;
      }
      case Kind::kMixed:
        addWipeTargets(2);
        queue(st, {{"action", "inventory"}});
        queue(st, {{"action", "lock"}});
        queue(st, {{"action", "wipe_full"}, {"version", 1}});
        queue(st, {{"action", "remote_support"}});
        return true;
    }
    return false;
  }

  bool stepDone(Step& st) {
    pollServer();
    switch (st.kind) {
      case Kind::kEnroll: {
        auto s = agentState();
        return !s.AgentToken.empty() && s.EnrollmentHash == st.digest && checkins_ > st.checkinsAt;
      }
      case Kind::kCheckin:
        return st.cycleSeen;
      case Kind::kPinUnlock:
        return !lockView().locked;
      default:
        for (const auto& u : st.uuids) {
          if (!done(u)) return false;
        }
        return true;
    }
  }

  void issueEnrollment(Step& st) {
    std::string file = dir_ / fmt::format("enroll-{}.json", ++enrollFiles_);
    json::Json body = {{"write_to", file}};
    if (deviceID_ != 0) body["device_id"] = deviceID_;
    auto r = server_->Call("POST", "/enrollments", body);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    deviceID_ = (*r)["device_id"];
    enrollFile_ = file;
    st.digest = crypto::Sha256Hex(testing::ReadFile(file));
    pollServer();
    st.enrollsAt = enrolls_;
    st.checkinsAt = checkins_;
  }

  void importEnrollment(Step& st) {
    pollServer();
    st.checkinsAt = checkins_;
    auto r = RunProgram({Bin("tavrin-device-helper"), "--import-enrollment", enrollFile_,
                         "--enrollment-sha256", crypto::Sha256Hex(testing::ReadFile(enrollFile_)),
                         "--state-dir", state_},
                        env());
    EXPECT_EQ(r.status, 0) << r.err;
  }

  // A kill can land after the server accepted the single-use enrollment token
  // and before agent.json held the answer: that file can never enroll again,
  // so the administrator issues a new one.
  void recoverLostEnrollment(Step& st) {
    pollServer();
    if (enrolls_ <= st.enrollsAt) return;
    auto s = agentState();
    if (s.EnrollmentHash == st.digest) return;
    ++lostEnrollments_;
    issueEnrollment(st);
    importEnrollment(st);
  }

  void addWipeTargets(int n) {
    auto m = mac_->Machine();
    for (int i = 0; i < n; ++i) {
      ++accountSeq_;
      std::string name = fmt::format("w{:04d}", accountSeq_);
      m["users"].push_back({{"name", name},
                            {"uid", 600 + accountSeq_},
                            {"gid", 20},
                            {"home", "/Users/" + name},
                            {"shell", "/bin/zsh"},
                            {"real_name", "Wipe Target " + name},
                            {"admin", false},
                            {"secure_token", false}});
      fsys::create_directories(mac_->Path("/Users/" + name + "/Documents"));
      testing::WriteFile(mac_->Path("/Users/" + name + "/Documents/notes.txt"), "private\n");
    }
    mac_->SetMachine(m);
  }

  // ---- one run of the daemon, ended by SIGKILL ----
  void life(Step& st, bool finish) {
    pollServer();
    const int checkinsBefore = checkins_;
    size_t pendingBefore = 0;
    for (const auto& u : st.uuids) pendingBefore += done(u) ? 0 : 1;
    std::unique_ptr<Watch> watch;
    std::string trigger;
    int nth = 1;
    bool triggered = false;
    if (!finish && chance(st.kind == Kind::kEnroll ? 0.5 : 0.35)) {
      // Right after a file lands, or a temporary is created (a kill in the
      // middle of a write).
      static const std::vector<std::string> kEnrollTriggers = {
          "enrolling.json", "agent.json", "agent.json", "agent-status.json", ".tavrin-"};
      static const std::vector<std::string> kLockTriggers = {
          "managed-lock.json", "agent-lock.json", "executed-commands.json", "command-results.json",
          ".tavrin-"};
      static const std::vector<std::string> kCommandTriggers = {
          "executed-commands.json", "command-results.json", "agent-status.json",
          "agent-desktop.json", ".tavrin-"};
      const auto& triggers = st.kind == Kind::kEnroll ? kEnrollTriggers
                             : (st.kind == Kind::kManagedLock || st.kind == Kind::kUnlock)
                                 ? kLockTriggers
                                 : kCommandTriggers;
      trigger = triggers[uniform(0, triggers.size() - 1)];
      nth = static_cast<int>(uniform(1, 2));
      watch = std::make_unique<Watch>(std::vector<std::string>{state_, support_});
    }
    double span = cycleMs_ * (st.importDuringLife ? 2.2 : 1.15);
    auto delay = Ms(static_cast<int64_t>(uniform(0, static_cast<size_t>(span))));
    auto extra = std::chrono::microseconds(uniform(0, 3000));

    const Time t0 = Now();
    const auto s0 = Clock::now();
    Process p({Bin("tavrin-device-helper"), "-arm", "-state-dir", state_}, env(), daemonLog_);
    if (st.importDuringLife) {
      importEnrollment(st);
      st.importDuringLife = false;
    }
    bool cycle = false;
    if (finish) {
      bool ok = WaitFor(
          [&] {
            if (!p.Running()) return true;
            if (st.kind == Kind::kEnroll && enrollmentLost(st)) return true;
            return cycleDone(t0) && (st.kind == Kind::kCheckin || stepDone(st));
          },
          180s);
      EXPECT_TRUE(ok) << "step " << KindName(st.kind) << " did not finish\n" << logTail();
      std::this_thread::sleep_for(Ms(uniform(0, 300)));
    } else if (watch) {
      triggered = watch->Await(trigger, nth, s0 + Ms(static_cast<int64_t>(span)));
      std::this_thread::sleep_for(extra);
    } else {
      std::this_thread::sleep_for(delay);
    }
    auto took = cycleTime(t0);
    cycle = took.has_value();
    // The delays follow the length of a whole cycle on this machine.
    if (took) cycleMs_ = 0.8 * cycleMs_ + 0.2 * *took;
    if (!p.Running()) {
      ADD_FAILURE() << "the daemon stopped by itself (status " << p.Wait() << ")\n" << logTail();
      return;
    }
    p.Stop(SIGKILL);
    ReapOrphans();
    ++kills_;
    if (cycle) st.cycleSeen = true;

    pollServer();
    size_t pendingAfter = 0;
    for (const auto& u : st.uuids) pendingAfter += done(u) ? 0 : 1;
    std::string phase;
    if (cycle) {
      phase = "idle";
    } else if (checkins_ == checkinsBefore) {
      phase = st.kind == Kind::kEnroll ? "enrollment" : "start-up";
    } else if (pendingBefore > 0 && pendingAfter > 0) {
      phase = (st.kind == Kind::kManagedLock || st.kind == Kind::kUnlock) ? "lock-change" : "command";
    } else {
      phase = "check-in";
    }
    ++phases_[phase];
    if (triggered) ++phases_["on-" + trigger];

    checkAfterKill(st);
    if (st.kind == Kind::kEnroll) recoverLostEnrollment(st);
  }

  bool enrollmentLost(Step& st) {
    pollServer();
    return enrolls_ > st.enrollsAt && agentState().EnrollmentHash != st.digest &&
           testing::Exists(state_ + "/enrolling.json");
  }

  // A run in which the lock screen sends the right PIN; the kill lands
  // before, during or after the PIN's check and the lock's release.
  void pinLife(Step& st, bool finish) {
    // The address a killed run left behind answers no more.
    std::string stale;
    if (auto j = readJSON(support_ + "/agent-lock.json"); j && j->is_object()) {
      stale = j->value("session", "");
    }
    const Time t0 = Now();
    Process p({Bin("tavrin-device-helper"), "-arm", "-state-dir", state_}, env(), daemonLog_);
    std::string url, session;
    bool up = WaitFor(
        [&] {
          auto j = readJSON(support_ + "/agent-lock.json");
          if (!j || !j->is_object()) return false;
          url = j->value("url", "");
          session = j->value("session", "");
          return !url.empty() && session != stale;
        },
        60s);
    if (!up) {
      ADD_FAILURE() << "the lock bridge did not come up\n" << logTail();
      return;
    }
    std::string host = url.substr(std::string("http://").size());
    auto port = static_cast<unsigned short>(std::stoi(host.substr(host.rfind(':') + 1)));
    std::atomic<int> status{-1};
    std::string why;
    auto sent = Clock::now();
    std::thread poster([&] {
      tc::Post post;
      post.host = host;
      post.path = "/unlock";
      post.session = session;
      post.body = json::Json{{"pin", st.pin}}.dump();
      auto r = tc::Exchange(port, tc::Build(post));
      why = r.error + " " + r.body;
      status = r.status;
    });
    if (finish) {
      poster.join();
      EXPECT_EQ(status.load(), 200) << "the right PIN was refused: " << why << "\n" << logTail();
      double took = static_cast<double>(std::chrono::duration_cast<Ms>(Clock::now() - sent).count());
      pinMs_ = 0.7 * pinMs_ + 0.3 * took;
      std::this_thread::sleep_for(Ms(uniform(0, 200)));
    } else {
      std::this_thread::sleep_for(Ms(uniform(0, static_cast<size_t>(pinMs_ * 1.3))));
    }
    bool cycle = cycleDone(t0);
    const int answered = status.load();
    bool running = p.Running();
    p.Stop(SIGKILL);
    if (poster.joinable()) poster.join();
    ReapOrphans();
    EXPECT_TRUE(running) << "the daemon stopped by itself\n" << logTail();
    ++kills_;
    ++phases_[answered <= 0 ? "lock-change" : (cycle ? "idle" : "check-in")];
    checkAfterKill(st);
  }

  // ---- the judgement after each kill ----
  void checkAfterKill(const Step& st) {
    pollCalls();
    pollServer();
    checkFiles();
    checkResults();
    checkLock(st);
  }

  void checkFiles() {
    int temps = 0;
    for (const std::string& d : {state_, support_}) {
      for (const auto& e : fsys::directory_iterator(d)) {
        std::string name = e.path().filename();
        if (!e.is_regular_file()) continue;
        if (name.starts_with(".tavrin-") || name.ends_with(".tmp")) {
          ++temps;
          continue;
        }
        if (name == ".agent.lock") continue;
        auto j = json::Parse(testing::ReadFile(e.path()));
        EXPECT_TRUE(j.has_value()) << name << " is torn: " << testing::ReadFile(e.path());
      }
    }
    leftoverTemps_ = temps;
    // What the daemon itself reads at start-up.
    auto agent = config::LoadAgentState(state_);
    EXPECT_TRUE(agent.has_value()) << "agent.json: " << agent.error().Message();
    auto ex = command::OpenExecutedStore(state_ + "/" + command::kExecutedFileName);
    EXPECT_TRUE(ex.has_value()) << "replay journal: " << ex.error().Message();
    auto lock = managedlock::Manager::Open(state_, "");
    EXPECT_TRUE(lock.has_value()) << "managed lock: " << lock.error().Message();
    auto br = desktop::Bridge::New(state_, "", {});
    EXPECT_TRUE(br.has_value()) << "restart notice: " << br.error().Message();
    for (const char* name : {"/agent-lock.json", "/agent-status.json"}) {
      if (auto j = readJSON(support_ + name)) {
        EXPECT_TRUE(j->is_object()) << name;
      }
    }
  }

  std::map<std::string, api::ResultRequest> resultJournal() const {
    std::map<std::string, api::ResultRequest> m;
    std::string path = state_ + "/command-results.json";
    if (!testing::Exists(path)) return m;
    auto j = json::Parse(testing::ReadFile(path));
    EXPECT_TRUE(j.has_value()) << "command-results.json does not parse";
    if (j) {
      EXPECT_TRUE(json::Decode(*j, m).has_value()) << "command-results.json does not decode";
    }
    return m;
  }

  void checkResults() {
    auto journal = resultJournal();
    auto ex = command::OpenExecutedStore(state_ + "/" + command::kExecutedFileName);
    if (!ex) return;  // reported by checkFiles
    for (const auto& [uuid, rec] : journal) {
      EXPECT_TRUE((*ex)->Seen(uuid)) << "result journalled for a command never begun: " << uuid;
    }
    for (const auto& [uuid, list] : results_) {
      EXPECT_TRUE(queued_.count(uuid)) << "result for a command nobody sent: " << uuid;
      // Every command of this stream is valid, so it is begun before any result.
      EXPECT_TRUE((*ex)->Seen(uuid)) << "result for " << uuid << " without a replay record";
      auto it = journal.find(uuid);
      if (it == journal.end()) {
        ADD_FAILURE() << "result for " << uuid << " reached the server but is not journalled: "
                      << list.front().dump();
        continue;
      }
      for (const auto& body : list) {
        EXPECT_EQ(body.value("status", ""), it->second.Status) << uuid;
        EXPECT_EQ(body.value("message", ""), it->second.Message) << uuid;
        EXPECT_EQ(body.value("restart_required", false), it->second.RestartRequired) << uuid;
        EXPECT_EQ(body.value("observed_version", ""), it->second.ObservedVersion) << uuid;
        EXPECT_EQ(body, list.front()) << "two different results for " << uuid;
      }
    }
  }

  // The managed lock changes only through the step that may change it, and
  // each lock command takes effect at most once.
  void checkLock(const Step& st) {
    auto m = managedlock::Manager::Open(state_, "");
    if (!m) return;
    auto s = (*m)->CurrentState();
    LockView now{s.Locked, s.CommandUUID, FormatRFC3339Nano(s.ChangedAt)};
    EXPECT_EQ(s.Failures, 0) << "a wrong PIN was counted";
    if (!(now == lock_)) {
      bool mine = std::count(st.uuids.begin(), st.uuids.end(), now.uuid) > 0;
      switch (st.kind) {
        case Kind::kManagedLock:
          EXPECT_TRUE(now.locked && mine) << "managed_lock left " << now.uuid << " locked=" << now.locked;
          break;
        case Kind::kUnlock:
          EXPECT_FALSE(now.locked) << "unlock engaged a lock";
          EXPECT_EQ(now.uuid, lastLockCommand_) << "unlock released another lock";
          break;
        case Kind::kPinUnlock:
          EXPECT_TRUE(lock_.locked && !now.locked && now.uuid == lock_.uuid)
              << "the PIN changed the lock from " << lock_.uuid << " to " << now.uuid;
          break;
        default:
          ADD_FAILURE() << "the managed lock changed by itself during a " << KindName(st.kind)
                        << " step: locked " << lock_.locked << " -> " << now.locked << " ("
                        << lock_.uuid << " -> " << now.uuid << ")";
      }
      // Each managed_lock engages once, each unlock command releases once,
      // and the PIN opens a lock once.
      std::string by = now.locked                     ? now.uuid
                       : st.kind == Kind::kPinUnlock ? "PIN for " + now.uuid
                       : st.uuids.empty()            ? now.uuid
                                                     : st.uuids.front();
      auto& seen = changes_[by];
      seen.insert(now.changedAt);
      EXPECT_LE(seen.size(), 1u) << by << " changed the lock more than once";
    }
    lock_ = now;
    // Published for the lock screen: never "unlocked" while the record is
    // locked, once the daemon has come back and published again.
    if (auto j = readJSON(support_ + "/agent-lock.json"); j && j->is_object() && now.locked &&
                                                          !j->value("locked", false)) {
      ++stalePublished_;
    }
  }

  void checkStepEffects(const Step& st) {
    pollCalls();
    int lockSessions = 0, installs = 0;
    for (size_t i = st.callsAt; i < calls_all_.size(); ++i) {
      const auto& c = calls_all_[i];
      std::string tool = c.value("tool", "");
      auto args = c.value("args", std::vector<std::string>{});
      bool lockMode = std::find(args.begin(), args.end(), "--lock-session") != args.end();
      if (tool == "/usr/bin/sudo" && lockMode) ++lockSessions;
      if (tool == "/usr/sbin/installer" && !args.empty() && args[0] == "-pkg") ++installs;
    }
    int lockCommands = 0, softwareCommands = 0, lockAcks = 0, softwareAcks = 0;
    for (const auto& [uuid, action] : st.action) {
      bool ack = done(uuid) && results_.at(uuid).front().value("status", "") == "acknowledged";
      if (action == "lock") {
        ++lockCommands;
        lockAcks += ack ? 1 : 0;
      }
      if (action == "software") {
        ++softwareCommands;
        softwareAcks += ack ? 1 : 0;
      }
    }
    EXPECT_LE(lockSessions, lockCommands) << "the screen was locked more often than asked";
    EXPECT_GE(lockSessions, lockAcks) << "a screen lock was acknowledged without locking";
    EXPECT_LE(installs, softwareCommands) << "a package was installed more often than asked";
    EXPECT_GE(installs, softwareAcks) << "an installation was acknowledged without the installer";
  }

  // The stream has ended: the daemon runs once more without being killed and
  // stops in order on SIGTERM; every command begun has its result.
  void finalCheck() {
    const Time t0 = Now();
    Process p({Bin("tavrin-device-helper"), "-arm", "-state-dir", state_}, env(), daemonLog_);
    EXPECT_TRUE(WaitFor([&] { return cycleDone(t0) || !p.Running(); }, 120s)) << logTail();
    EXPECT_EQ(p.Stop(SIGTERM), 0) << logTail();
    ReapOrphans();
    pollCalls();
    pollServer();
    Step none;
    none.kind = Kind::kCheckin;
    checkFiles();
    checkResults();
    checkLock(none);
    for (const auto& uuid : queued_) EXPECT_TRUE(done(uuid)) << "no result for " << uuid;
    auto ex = command::OpenExecutedStore(state_ + "/" + command::kExecutedFileName);
    ASSERT_TRUE(ex.has_value());
    auto journal = resultJournal();
    for (const auto& uuid : queued_) {
      if ((*ex)->Seen(uuid)) {
        EXPECT_TRUE(journal.count(uuid)) << "begun but never journalled: " << uuid;
      }
    }
    auto published = readJSON(support_ + "/agent-lock.json");
    ASSERT_TRUE(published.has_value());
    EXPECT_EQ(published->value("locked", false), lock_.locked)
        << "the lock screen's file disagrees with the lock";
    // The accounts that were deleted are gone, and only they.
    auto users = mac_->Machine()["users"];
    for (const auto& u : users) {
      EXPECT_FALSE(deleted_.count(u.value("name", ""))) << u.value("name", "") << " came back";
    }
  }

  // ---- fields ----
  testing::TempDir dir_;
  uint64_t seed_;
  int budget_;
  std::mt19937_64 rng_;
  e2e::FakeDevice dev_;
  testing::FakeMac* mac_ = nullptr;
  devserver::Server* server_ = nullptr;
  std::unique_ptr<LineTail> serverLog_, calls_;
  std::string support_, state_, daemonLog_;

  double cycleMs_ = 1200;
  double pinMs_ = 400;
  int kills_ = 0;
  std::map<std::string, int> phases_;

  int64_t deviceID_ = 0;
  std::string enrollFile_;
  int enrollFiles_ = 0;
  int enrolls_ = 0;
  int checkins_ = 0;
  int lostEnrollments_ = 0;
  std::map<std::string, std::vector<json::Json>> results_;
  std::set<std::string> queued_;
  std::map<std::string, std::string> actions_;  // uuid -> action
  int interrupted_ = 0;
  std::vector<json::Json> calls_all_;
  std::map<std::string, int> deleted_;
  int accountSeq_ = 0;
  int softwareVersion_ = 0;
  std::map<std::string, std::string> pins_;
  std::string lastLockCommand_;
  LockView lock_;
  std::map<std::string, std::set<std::string>> changes_;  // command or PIN -> changed_at
  int leftoverTemps_ = 0;
  int stalePublished_ = 0;
};

// TAVRIN_CRASH_KILLS overrides the per-case number (for a quick local look).
int KillBudget() {
  if (const char* k = std::getenv("TAVRIN_CRASH_KILLS"); k != nullptr && *k != '\0') {
    return std::atoi(k);
  }
  return SoakMode() ? 125 : 50;
}

// Each case has its own seed drawn from the base seed, and a quarter of the
// kills; together they make at least 200 (500 in the soak form).
uint64_t CaseSeed(int index) { return BaseSeed() + 0x9E3779B97F4A7C15ULL * static_cast<uint64_t>(index); }

TEST(CrashConsistency, EnrollmentAndPlainCheckins) {
  CrashRig rig(CaseSeed(1), KillBudget());
  rig.SetUp();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  rig.Run({Kind::kEnroll, Kind::kCheckin, Kind::kInventory, Kind::kEnroll, Kind::kCheckin,
           Kind::kScreenLock},
          false);
  EXPECT_GE(rig.Kills(), KillBudget());
  EXPECT_GT(rig.Phases().count("enrollment"), 0u);
}

TEST(CrashConsistency, LockChanges) {
  CrashRig rig(CaseSeed(2), KillBudget());
  rig.SetUp();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  rig.Run({Kind::kManagedLock, Kind::kPinUnlock, Kind::kManagedLock, Kind::kManagedLock,
           Kind::kUnlock, Kind::kScreenLock},
          false);
  EXPECT_GE(rig.Kills(), KillBudget());
  EXPECT_GT(rig.Phases().count("lock-change"), 0u);
}

TEST(CrashConsistency, WipesSupportAndSoftware) {
  CrashRig rig(CaseSeed(3), KillBudget());
  rig.SetUp();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  rig.Run({Kind::kWipe, Kind::kSupport, Kind::kSoftware, Kind::kMixed}, false);
  EXPECT_GE(rig.Kills(), KillBudget());
  EXPECT_GT(rig.Phases().count("command"), 0u);
}

TEST(CrashConsistency, ShuffledStream) {
  CrashRig rig(CaseSeed(4), KillBudget());
  rig.SetUp();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  rig.Run({Kind::kEnroll, Kind::kCheckin, Kind::kInventory, Kind::kScreenLock, Kind::kManagedLock,
           Kind::kPinUnlock, Kind::kUnlock, Kind::kWipe, Kind::kSupport, Kind::kSoftware,
           Kind::kMixed},
          true);
  EXPECT_GE(rig.Kills(), KillBudget());
}

}  // namespace
}  // namespace tavrin::e2e
