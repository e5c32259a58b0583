/*
 * Tests HardLock against a temporary machine root, where the fake console file is chowned to
 * chosen UIDs. A ScriptedRunner answers the launchctl call and records its argv. Tests that may
 * not chown are skipped. The last test goes through the fake machine's launchctl and sudo and then
 * injects a sudo fault.
 */
#include "wipe/hardlock.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "wipe/testutil.h"

namespace tavrin::wipe {
namespace {

using testutil::Exit;
using testutil::ScriptedRunner;

class HardLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Paths are rebased under the temp dir, so paths.console is an ordinary file that the test can
    // create, chown and unlink.
    paths = platform::WithRoot(dir.path());
    ::tavrin::testing::WriteFile(paths.console, "");
  }
  // Makes the fake console belong to uid; false when this test may not chown.
  bool ownConsole(uid_t uid) { return ::chown(paths.console.c_str(), uid, 20) == 0; }

  ::tavrin::testing::TempDir dir;
  platform::Paths paths;
  ScriptedRunner sr;
};

TEST_F(HardLockTest, RunsTheLockModeAsTheConsoleUser) {
  // 500 is the boundary: only UIDs below 500 are rejected.
  for (uid_t uid : {501u, 500u}) {
    if (!ownConsole(uid)) GTEST_SKIP() << "needs root to give the console away";
    ScriptedRunner runner;
    runner.On(paths.launchctl, Exit(0));
    ASSERT_TRUE(HardLock(Tools{paths, runner.runner()})) << uid;
    auto calls = runner.calls();
    ASSERT_EQ(calls.size(), 1u);
    std::string u = std::to_string(uid);
    EXPECT_EQ(calls[0].argv, (std::vector<std::string>{paths.launchctl, "asuser", u, paths.sudo, "-u", "#" + u,
                                                       paths.appExecutable, "--lock-session"}));
    // Only a positive timeout is required; its exact value is not pinned.
    EXPECT_GT(calls[0].timeout.count(), 0);
  }
}

TEST_F(HardLockTest, LockModeFailureIsItsExitError) {
  if (!ownConsole(501)) GTEST_SKIP() << "needs root to give the console away";
  sr.On(paths.launchctl, Exit(1));
  auto st = HardLock(Tools{paths, sr.runner()});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "exit status 1");
}

TEST_F(HardLockTest, NobodyAtTheConsole) {
  // 499 is just below the boundary and 0 is root. Neither may reach the runner, as checked after
  // the loop.
  for (uid_t uid : {499u, 0u}) {
    if (!ownConsole(uid)) GTEST_SKIP() << "needs root to give the console away";
    auto st = HardLock(Tools{paths, sr.runner()});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "no interactive user session");
  }
  EXPECT_TRUE(sr.calls().empty());
  ::unlink(paths.console.c_str());
  auto st = HardLock(Tools{paths, sr.runner()});
  ASSERT_FALSE(st);
  // With the console gone, the stat errno comes back rather than the no-session message.
  EXPECT_EQ(st.error().Errno(), ENOENT);
}

TEST(HardLockFakeMachine, ThroughLaunchctlAndSudo) {
  auto machine = nlohmann::json::parse(R"({
    "console_user": "bob",
    "users": [{"name": "bob", "uid": 502, "gid": 20, "home": "/Users/bob"}]
  })");
  testutil::FakeMachine fm(machine);
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the console to bob";
  const auto& p = fm.tools.paths;
  ASSERT_TRUE(HardLock(fm.tools));
  auto runs = fm.Runs();
  // The fake machine records each run as a command line, with launchctl named by its system path.
  const std::string lock = "/bin/launchctl asuser 502 " + p.sudo + " -u #502 " + p.appExecutable + " --lock-session";
  EXPECT_NE(std::find(runs.begin(), runs.end(), lock), runs.end()) << "runs: " << ::testing::PrintToString(runs);

  auto m = fm.mac->Machine();
  // A fault makes sudo exit 1. HardLock reports only the exit status, not sudo's stderr.
  m["faults"]["/usr/bin/sudo"] = {{"exit", 1}, {"stderr", "sudo: unknown user\n"}};
  fm.mac->SetMachine(m);
  auto st = HardLock(fm.tools);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "exit status 1");
}

}  // namespace
}  // namespace tavrin::wipe
