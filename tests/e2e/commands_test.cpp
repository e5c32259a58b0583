// Signed commands end to end: the local server queues them, the real daemon
// carries them out at its next check-in against the fake machine, and the
// server records exactly one result for each.
#include <sys/stat.h>

#include <csignal>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/json.h"
#include "command/executed.h"
#include "testing/fakemac/fakemac.h"
#include "testing/testsupport.h"
#include "tests/e2e/device.h"
#include "tests/e2e/harness.h"
#include "tools/devserver/devserver.h"

namespace tavrin::e2e {
namespace {

using namespace std::chrono_literals;

class CommandsE2E : public EnrolledDeviceTest {
 protected:
  int queued = 0;

  // One check-in cycle of the real daemon.
  RunResult once(bool armed) {
    std::vector<std::string> args = {Bin("tavrin-device-helper"), "-once", "-state-dir", state};
    if (armed) args.push_back("-arm");
    auto r = RunProgram(args, env(), std::chrono::seconds(120));
    EXPECT_EQ(r.status, 0) << r.err;
    return r;
  }

  std::string queue(json::Json body) {
    if (!body.contains("command_uuid")) {
      body["command_uuid"] = "00000000-0000-4000-8000-" + fmt::format("{:012d}", ++queued);
    }
    auto r = server->Call("POST", "/commands", body);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message()) << body.dump();
    return body["command_uuid"];
  }
};

TEST_F(CommandsE2E, RefusalsAndDryRunAnswers) {
  int64_t now = UnixSeconds(Now());
  struct Case {
    json::Json cmd;
    std::string expect;  // status + " " + message, or a prefix ending in "*"
  };
  std::vector<Case> cases = {
      {{{"action", "wipe_admins"}}, "error unsupported_action"},
      {{{"action", "inventory"}, {"signature", "forged"}}, "error invalid_signature"},
      {{{"action", "inventory"}, {"signature", "wrong_key"}}, "error invalid_signature"},
      {{{"action", "inventory"}, {"signature", "none"}}, "error signature_required"},
      {{{"action", "inventory"}, {"signed_device_id", 999999}}, "error wrong_device"},
      {{{"action", "inventory"}, {"issued_at", now - 15 * 86400}}, "error command_stale"},
      {{{"action", "inventory"}, {"issued_at", now + 2 * 86400}}, "error command_future_skew"},
      {{{"action", "managed_lock"}, {"version", 1}}, "error signed_parameters_required"},
      {{{"action", "inventory"}},
       "acknowledged Inventory refresh accepted; a fresh snapshot will follow on the next check-in."},
      {{{"action", "lock"}}, "error dry_run: screen was not locked"},
      {{{"action", "managed_lock"}, {"payload", {{"pin", "123456"}}}},
       "error dry_run: lock state was not changed"},
      {{{"action", "unlock"}, {"payload", {{"lock_id", "x"}}}}, "error dry_run: lock state was not changed"},
      {{{"action", "remote_support"}}, "error support invitation unavailable or dry run"},
      {{{"action", "software"}}, "error dry_run: no application changes made"},
      {{{"action", "wipe_full"}, {"version", 1}}, "error dry_run*"},
  };
  std::vector<std::string> uuids;
  for (const auto& c : cases) uuids.push_back(queue(c.cmd));
  auto r = once(false);
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string got = outcome(uuids[i]);
    const std::string& want = cases[i].expect;
    if (!want.empty() && want.back() == '*') {
      EXPECT_EQ(got.rfind(want.substr(0, want.size() - 1), 0), 0u) << cases[i].cmd.dump() << " -> " << got;
    } else {
      EXPECT_EQ(got, want) << cases[i].cmd.dump();
    }
  }
  // The dry run deleted nobody.
  EXPECT_EQ(mac->Machine()["users"].size(), testing::FakeMac::DefaultMachine()["users"].size());
}

TEST_F(CommandsE2E, ArmedActionsReplayAndInterruptedCommands) {
  // Armed screen lock through the desktop app's lock mode (a fake here).
  std::string lockCmd = queue({{"action", "lock"}});
  // Armed wipe without administrators: only alice goes.
  std::string wipe = queue({{"action", "wipe_full"}, {"version", 1}});
  std::string managed = queue({{"action", "managed_lock"}, {"payload", {{"pin", "246810"}, {"message", "Call IT"}}}});
  once(true);
  EXPECT_EQ(outcome(wipe).rfind("acknowledged deleted 1 account(s)", 0), 0u) << outcome(wipe);
  bool aliceGone = true;
  auto users = mac->Machine()["users"];
  for (const auto& u : users) {
    if (u["name"] == "alice") aliceGone = false;
  }
  EXPECT_TRUE(aliceGone);
  // Only the one unprotected account went; the administrator stays.
  EXPECT_EQ(users.size(), testing::FakeMac::DefaultMachine()["users"].size() - 1);
  EXPECT_EQ(outcome(managed),
            "acknowledged Managed lock state saved. Session UI activation is reported separately.");
  auto lockFile = json::Parse(testing::ReadFile(mac->Path("/Library/Application Support/Tavrin/agent-lock.json"))).value();
  EXPECT_EQ(lockFile["locked"], true);
  EXPECT_EQ(lockFile["command_uuid"], managed);
  EXPECT_FALSE(outcome(lockCmd).empty());

  // The same command again: not executed, the stored result is sent again.
  server->Call("POST", "/commands/" + wipe + "/requeue").value();
  once(true);
  auto again = results(wipe);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0], again[1]);

  // A command begun but never finished (the daemon died in between).
  std::string crashed = "00000000-0000-4000-8000-999999999999";
  ASSERT_TRUE(command::OpenExecutedStore(state + "/executed-commands.json").value()->Record(crashed));
  queue({{"action", "inventory"}, {"command_uuid", crashed}});
  once(true);
  EXPECT_EQ(outcome(crashed),
            "error execution_interrupted: inspect the device before issuing another command");

  // Unlock by an administrator's signed command.
  std::string unlock = queue({{"action", "unlock"}, {"payload", {{"lock_id", managed}}}});
  once(true);
  EXPECT_EQ(outcome(unlock),
            "acknowledged Managed lock state saved. Session UI activation is reported separately.");
}

}  // namespace

// The running daemon starts the desktop app's session agent when a lock or an
// invitation needs it, and leaves launchd alone while nothing does.
TEST_F(CommandsE2E, RunningDaemonStartsTheSessionUIOnlyWhenNeeded) {
  auto kickstarts = [&] {
    int n = 0;
    for (const auto& c : mac->Calls()) {
      if (c.value("tool", "") != "/bin/launchctl") continue;
      for (const auto& a : c["args"]) {
        if (a == "kickstart") ++n;
      }
    }
    return n;
  };
  Process daemon({Bin("tavrin-device-helper"), "-arm", "-state-dir", state}, env(), dir / "daemon.log");
  ASSERT_TRUE(WaitFor([&] { return testing::ReadFile(dir / "daemon.log").find("checkin ok") != std::string::npos; }))
      << daemon.Output();
  // Idle and unlocked: the UI watcher must not launch anything.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(kickstarts(), 0);
  ASSERT_EQ(daemon.Stop(SIGTERM), 0);

  mac->ClearCalls();
  std::string managed = queue({{"action", "managed_lock"}, {"payload", {{"pin", "246810"}}}});
  Process locked({Bin("tavrin-device-helper"), "-arm", "-state-dir", state}, env(), dir / "daemon2.log");
  ASSERT_TRUE(WaitFor([&] { return results(managed).size() == 1; })) << locked.Output();
  // No app answers here, so the daemon keeps asking for it.
  EXPECT_TRUE(WaitFor([&] { return kickstarts() >= 1; })) << locked.Output();
  EXPECT_EQ(locked.Stop(SIGTERM), 0);
}

}  // namespace tavrin::e2e
