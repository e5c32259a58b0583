// The real daemon against a management server that misbehaves: answers that
// come too late, connections dropped without an answer, bursts of server
// errors, bodies cut short or too large, a login page instead of the API, a
// server that is down, and a server restarted with a certificate from an
// authority this computer does not trust. For each, the daemon keeps its loop,
// shows the person at the computer the one sentence written for that failure,
// loses no command result, and is connected again once the fault is gone.
//
// Every fault gets a world of its own (fake machine, local server, enrolled
// daemon), and the worlds of one test run side by side: the daemon waits at
// least a minute between cycles, so they would take many minutes one by one.
#include <signal.h>

#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "testing/fakemac/fakemac.h"
#include "testing/testsupport.h"
#include "tests/e2e/device.h"
#include "tests/e2e/harness.h"
#include "tools/devserver/devserver.h"

namespace tavrin::reliability {
namespace {

using namespace std::chrono_literals;
using e2e::Bin;
using e2e::Process;
using e2e::RunProgram;
using e2e::WaitFor;

constexpr const char* kRetrying = " Retrying automatically.";
constexpr const char* kInventoryAck =
    "Inventory refresh accepted; a fresh snapshot will follow on the next check-in.";

// One fake Mac with its own local management server and daemon.
class World {
 public:
  explicit World(std::string dir) : dir_(std::move(dir)) {}

  // Lays out the machine, starts the server and imports an enrollment file.
  // With enrollNow, one single check-in enrolls the device before the
  // daemon runs, so that the daemon's first cycle is already a check-in.
  bool Setup(bool enrollNow, std::string& why) {
    auto d = e2e::FakeDevice::Start(dir_);
    if (!d) {
      why = d.error().Message();
      return false;
    }
    dev_ = std::move(*d);
    state_ = dev_.state;
    statusFile_ = dev_.support + "/agent-status.json";
    if (!Import(json::Json::object(), why)) return false;
    if (enrollNow) {
      auto r = RunProgram({Bin("tavrin-device-helper"), "-once", "-state-dir", state_}, env(), 120s);
      if (r.status != 0) {
        why = "single check-in: " + r.err;
        return false;
      }
    }
    return true;
  }

  // Issues an enrollment file (the body of POST /enrollments) and queues it
  // for the daemon as the import mode does.
  bool Import(json::Json issue, std::string& why) {
    auto r = dev_.Enroll(dir_ + fmt::format("/enroll-{}.json", ++files_), std::move(issue));
    if (r.status != 0) why = "import: " + r.err;
    return r.status == 0;
  }

  std::map<std::string, std::string> env() const { return dev_.Env(); }

  void StartDaemon() {
    daemon_ = std::make_unique<Process>(
        std::vector<std::string>{Bin("tavrin-device-helper"), "-state-dir", state_}, env(),
        dir_ + "/daemon.log");
  }
  Process& Daemon() { return *daemon_; }
  devserver::Server& Server() { return *dev_.server; }

  // "127.0.0.1:<port>", as the explanations name the server.
  std::string Host() const { return dev_.server->URL().substr(std::string("https://").size()); }

  json::Json Status() const {
    auto j = json::Parse(testing::ReadFile(statusFile_));
    return j && j->is_object() ? *j : json::Json::object();
  }
  bool Shows(const std::string& phase, const std::string& message) const {
    auto s = Status();
    return s.value("phase", "") == phase && s.value("message", "") == message;
  }

  std::string Queue(const std::string& uuid) {
    auto r = dev_.server->Call("POST", "/commands", {{"action", "inventory"}, {"command_uuid", uuid}});
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    return uuid;
  }

  std::vector<json::OJson> Results(const std::string& uuid) const { return dev_.Results(uuid); }

  // Requests that reached the server for an endpoint: those answered by a
  // fault switch, and accepted check-ins.
  int Faulted(const std::string& endpoint) { return count("fault", "endpoint", endpoint); }
  int AcceptedCheckins() { return count("checkin", "accepted", true); }

 private:
  template <class V>
  int count(const std::string& kind, const std::string& key, const V& value) {
    int n = 0;
    json::OJson log = dev_.server->Call("GET", "/log").value();
    for (const auto& e : log) {
      if (e.value("kind", "") == kind && e.contains(key) && e[key] == value) ++n;
    }
    return n;
  }

  std::string dir_;
  e2e::FakeDevice dev_;
  std::string state_, statusFile_;
  std::unique_ptr<Process> daemon_;
  int files_ = 0;
};

// Runs body(i) for every i on threads of its own and waits for all.
void SideBySide(size_t n, const std::function<void(size_t)>& body) {
  std::vector<std::thread> threads;
  for (size_t i = 0; i < n; ++i) threads.emplace_back([&body, i] { body(i); });
  for (auto& t : threads) t.join();
}

class FaultyServer : public ::testing::Test {
 protected:
  testing::TempDir dir;
};

struct CheckinFault {
  std::string name;
  // Turns the fault on and off; the default switches act on the check-in.
  std::function<void(World&)> on, off;
  // The explanation the status shows while the fault lasts.
  std::function<std::string(const World&)> sentence;
  // Failed cycles to watch before the fault is cleared.
  int failedCycles = 2;
  // The daemon first connects normally, and the fault comes later.
  bool connectedFirst = false;
};

std::function<void(World&)> faultSwitch(json::Json fault) {
  return [fault](World& w) { w.Server().Call("POST", "/faults", fault).value(); };
}
void clearFaults(World& w) { w.Server().Call("POST", "/faults/clear").value(); }
std::function<void(World&)> restart(json::Json how) {
  return [how](World& w) { w.Server().Call("POST", "/restart", how).value(); };
}
std::function<std::string(const World&)> fixed(std::string s) {
  return [s](const World&) { return s; };
}

const std::string kNotTheAPI =
    "The workspace answered with something that is not the agent API (is the address a login or "
    "proxy page?).";

TEST_F(FaultyServer, CheckinFaultsShowTheirSentenceKeepTheLoopAndRecover) {
  const std::vector<CheckinFault> faults = {
      {"server errors", faultSwitch({{"endpoint", "checkin"}, {"status", 503}}), clearFaults,
       fixed("Tavrin had a server error (HTTP 503). It will retry automatically; tell your "
             "administrator if it continues.")},
      {"rate limited", faultSwitch({{"endpoint", "checkin"}, {"status", 429}}), clearFaults,
       fixed("Tavrin is rate-limiting this computer (HTTP 429). It will retry automatically.")},
      {"dropped connection", faultSwitch({{"endpoint", "checkin"}, {"drop", true}}), clearFaults,
       [](const World& w) {
         return fmt::format("Could not reach {}: Empty reply from server", w.Host());
       }},
      {"truncated body", faultSwitch({{"endpoint", "checkin"}, {"truncate", true}}), clearFaults,
       fixed(kNotTheAPI)},
      {"oversized body", faultSwitch({{"endpoint", "checkin"}, {"oversize", true}}), clearFaults,
       fixed(kNotTheAPI)},
      {"login page", faultSwitch({{"endpoint", "checkin"}, {"html", true}}), clearFaults,
       fixed(kNotTheAPI)},
      // Past the client's 30-second limit; one such cycle is enough.
      {"answer too late", faultSwitch({{"endpoint", "checkin"}, {"delay_ms", 35000}}), clearFaults,
       [](const World& w) {
         return fmt::format("Timed out waiting for {}. A firewall or proxy may be blocking it.",
                            w.Host());
       },
       1},
      {"server down", restart({{"down", true}}), restart({{"ca", "own"}}),
       [](const World& w) {
         return fmt::format(
             "{} refused the connection. The server is reachable but nothing is accepting HTTPS "
             "on it.",
             w.Host());
       },
       1, true},
      {"certificate from an untrusted authority", restart({{"ca", "untrusted"}}),
       restart({{"ca", "own"}}),
       [](const World& w) {
         return fmt::format(
             "The certificate presented by {} is not trusted on this computer (often a proxy or "
             "firewall inspecting HTTPS).",
             w.Host());
       },
       1, true},
  };

  SideBySide(faults.size(), [&](size_t i) {
    const CheckinFault& f = faults[i];
    SCOPED_TRACE(f.name);
    World w(dir / fmt::format("w{}", i));
    std::string why;
    ASSERT_TRUE(w.Setup(true, why)) << why;
    const int before = w.AcceptedCheckins();

    // A command waits on the server; it must run exactly once in the end.
    const std::string uuid = w.Queue(fmt::format("00000000-0000-4000-8000-{:012d}", i + 1));
    if (f.connectedFirst) {
      // This first check-in carries out the waiting command, so queue
      // another one to wait through the fault.
      w.StartDaemon();
      ASSERT_TRUE(WaitFor([&] { return w.Results(uuid).size() == 1; }, 60s))
          << w.Daemon().Output();
      ASSERT_TRUE(WaitFor([&] { return w.Status().value("phase", "") == "connected"; }, 30s));
    }
    const std::string later = w.Queue(fmt::format("00000000-0000-4000-8000-{:012d}", i + 101));
    f.on(w);
    if (!f.connectedFirst) w.StartDaemon();

    const std::string expected = f.sentence(w) + kRetrying;
    // The loop goes on failing, cycle after cycle, with the same sentence.
    int cycles = 0;
    std::string lastUpdate;
    ASSERT_TRUE(WaitFor(
        [&] {
          auto s = w.Status();
          if (s.value("phase", "") != "offline" || s.value("message", "") != expected) return false;
          std::string at = s.value("updated_at", "");
          if (at != lastUpdate) {
            lastUpdate = at;
            ++cycles;
          }
          return cycles >= f.failedCycles;
        },
        std::chrono::seconds(50 + 75 * f.failedCycles)))
        << "expected: " << expected << "\nstatus: " << w.Status().dump() << "\n"
        << w.Daemon().Output();
    EXPECT_TRUE(w.Daemon().Running());
    EXPECT_TRUE(w.Results(later).empty());

    // Cleared: the next cycle connects, and the waiting command runs once.
    f.off(w);
    ASSERT_TRUE(WaitFor(
        [&] {
          return w.Status().value("phase", "") == "connected" && w.Results(later).size() == 1;
        },
        100s))
        << "status: " << w.Status().dump() << "\n"
        << w.Daemon().Output();
    auto s = w.Status();
    EXPECT_EQ(s["message"], "Connected to Tavrin. Checking for commands automatically.");
    EXPECT_TRUE(s["last_checkin"].is_string());
    EXPECT_EQ(s["enrolled"], true);
    auto rs = w.Results(later);
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0]["status"], "acknowledged");
    EXPECT_EQ(rs[0]["message"], kInventoryAck);
    EXPECT_EQ(w.Results(uuid).size(), 1u);
    EXPECT_GT(w.AcceptedCheckins(), before);
    EXPECT_EQ(w.Daemon().Stop(SIGTERM), 0) << w.Daemon().Output();
  });
}

struct EnrollFault {
  std::string name;
  std::function<void(World&)> on, off;
  std::function<std::string(const World&)> sentence;
  // The server handled the request although its answer never arrived: the
  // one-time token is spent, the next attempt says so, and only a new file
  // for the same device connects.
  bool tokenSpent = false;
};

// An enrollment file met by a fault is kept and tried again at every cycle,
// with the explanation as its message (the file is the problem to look at,
// so no retry notice), until the server answers properly.
TEST_F(FaultyServer, EnrollmentFaultsShowTheirSentenceAndTheFileIsTriedAgain) {
  const std::vector<EnrollFault> faults = {
      {"server errors", faultSwitch({{"endpoint", "enroll"}, {"status", 500}}), clearFaults,
       fixed("Tavrin had a server error (HTTP 500). It will retry automatically; tell your "
             "administrator if it continues.")},
      {"dropped connection", faultSwitch({{"endpoint", "enroll"}, {"drop", true}}), clearFaults,
       [](const World& w) {
         return fmt::format("Could not reach {}: Empty reply from server", w.Host());
       }},
      {"login page", faultSwitch({{"endpoint", "enroll"}, {"html", true}}), clearFaults,
       fixed(kNotTheAPI)},
      {"answer too late", faultSwitch({{"endpoint", "enroll"}, {"delay_ms", 35000}}), clearFaults,
       [](const World& w) {
         return fmt::format("Timed out waiting for {}. A firewall or proxy may be blocking it.",
                            w.Host());
       },
       true},
      {"certificate from an untrusted authority", restart({{"ca", "untrusted"}}),
       restart({{"ca", "own"}}),
       [](const World& w) {
         return fmt::format(
             "The certificate presented by {} is not trusted on this computer (often a proxy or "
             "firewall inspecting HTTPS).",
             w.Host());
       }},
  };
  SideBySide(faults.size(), [&](size_t i) {
    const EnrollFault& f = faults[i];
    SCOPED_TRACE(f.name);
    World w(dir / fmt::format("w{}", i));
    std::string why;
    ASSERT_TRUE(w.Setup(false, why)) << why;
    f.on(w);
    w.StartDaemon();
    const std::string expected = f.sentence(w);
    ASSERT_TRUE(WaitFor([&] { return w.Shows("enrollment_error", expected); }, 75s))
        << "expected: " << expected << "\nstatus: " << w.Status().dump() << "\n"
        << w.Daemon().Output();
    auto s = w.Status();
    EXPECT_EQ(s["enrolled"], false);
    EXPECT_EQ(s["next_checkin_seconds"], 60);
    EXPECT_NE(w.Daemon().Output().find("failed: " + expected), std::string::npos)
        << w.Daemon().Output();

    f.off(w);
    if (f.tokenSpent) {
      ASSERT_TRUE(WaitFor(
          [&] {
            return w.Shows("enrollment_error",
                           "This enrollment file is no longer valid: it was already used, "
                           "replaced by a newer one, or has expired. Download a new one from "
                           "Tavrin.");
          },
          100s))
          << w.Status().dump() << "\n"
          << w.Daemon().Output();
      int64_t device = w.Server().Call("GET", "/state").value()["devices"].back()["id"];
      ASSERT_TRUE(w.Import({{"device_id", device}}, why)) << why;
    }
    ASSERT_TRUE(WaitFor([&] { return w.Status().value("phase", "") == "connected"; }, 100s))
        << "status: " << w.Status().dump() << "\n"
        << w.Daemon().Output();
    s = w.Status();
    EXPECT_EQ(s["enrolled"], true);
    EXPECT_EQ(s["signing_ready"], true);
    EXPECT_EQ(w.AcceptedCheckins(), 1);
    EXPECT_EQ(w.Daemon().Stop(SIGTERM), 0) << w.Daemon().Output();
  });
}

struct ResultFault {
  std::string name;
  json::Json fault;
  bool serverKeptTheFirst;  // the server recorded the first delivery anyway
  bool agentSawAFailure;    // the daemon logged the failed delivery
};

TEST_F(FaultyServer, AResultWhoseDeliveryFailedReachesTheServerExactlyOnce) {
  const std::vector<ResultFault> faults = {
      {"dropped connection", {{"drop", true}}, false, true},
      {"server error", {{"status", 502}}, false, true},
      {"login page", {{"html", true}}, false, false},
      {"truncated answer", {{"truncate", true}}, true, false},
      {"answer too late", {{"delay_ms", 35000}}, true, true},
  };
  SideBySide(faults.size(), [&](size_t i) {
    const ResultFault& f = faults[i];
    SCOPED_TRACE(f.name);
    World w(dir / fmt::format("w{}", i));
    std::string why;
    ASSERT_TRUE(w.Setup(true, why)) << why;
    const std::string uuid = w.Queue(fmt::format("00000000-0000-4000-8000-{:012d}", i + 1));
    json::Json fault = f.fault;
    fault["endpoint"] = "result";
    fault["times"] = 1;
    w.Server().Call("POST", "/faults", fault).value();

    w.StartDaemon();
    // The first cycle runs the command; its delivery meets the fault, which
    // does not fail the cycle.
    ASSERT_TRUE(WaitFor([&] { return w.Status().value("phase", "") == "connected"; }, 75s))
        << w.Daemon().Output();
    EXPECT_EQ(w.Faulted("result"), 1);
    const std::string first = w.Status().value("last_checkin", "");
    EXPECT_EQ(w.Results(uuid).size(), f.serverKeptTheFirst ? 1u : 0u);
    EXPECT_EQ(w.Daemon().Output().find("failed to report result for " + uuid) != std::string::npos,
              f.agentSawAFailure)
        << w.Daemon().Output();

    // The next cycle: a command the server still waits for comes again and
    // is answered from the journal, not run again.
    ASSERT_TRUE(WaitFor([&] { return w.Status().value("last_checkin", "") != first; }, 100s))
        << w.Daemon().Output();
    auto rs = w.Results(uuid);
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0]["status"], "acknowledged");
    EXPECT_EQ(rs[0]["message"], kInventoryAck);
    const bool resent =
        w.Daemon().Output().find("skipping already-executed command " + uuid) != std::string::npos;
    EXPECT_EQ(resent, !f.serverKeptTheFirst) << w.Daemon().Output();
    EXPECT_TRUE(w.Daemon().Running());
    EXPECT_EQ(w.Daemon().Stop(SIGTERM), 0) << w.Daemon().Output();
  });
}

}  // namespace
}  // namespace tavrin::reliability
