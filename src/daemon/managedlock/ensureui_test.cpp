/*
 * Tests EnsureUI and the fake launchctl and sudo tools it runs against. One fake machine root is
 * set through TAVRIN_TEST_ROOT before the paths table is first computed, so the console and
 * launchctl paths resolve inside it. Each test sets the console's owner or the fake machine's
 * faults, then calls EnsureUI or runs a fake tool directly and checks the recorded calls, the fake
 * launchd state and exit codes. Everything is skipped in builds without the test-root override.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/paths.h"
#include "base/proc.h"
#include "managedlock/manager.h"
#include "testing/fakemac/fakemac.h"
#include "testing/testsupport.h"

namespace tavrin::managedlock {
namespace {

using nlohmann::json;
using testing::FakeMac;

// One fake machine root for this test program: the paths table is computed
// once per process, from TAVRIN_TEST_ROOT as it is at the first use.
class FakeMacTest : public ::testing::Test {
 protected:
  // Runs once per suite, but the null check lets only the first suite create the root and set the
  // variable; a later change would not reach the paths table already computed.
  static void SetUpTestSuite() {
    if (root == nullptr) {
      // Removed when the program ends, after every suite that shares it.
      static testing::TempDir shared;
      root = &shared;
      ::setenv("TAVRIN_TEST_ROOT", root->path().c_str(), 1);
    }
  }
  void SetUp() override {
    if (!platform::TestHooksCompiledIn()) GTEST_SKIP() << "built without the test root override";
    // Confirms the paths table points into the fake root before anything can touch the real
    // console.
    ASSERT_EQ(platform::Get().console, root->path() + "/dev/console");
    mac = std::make_unique<FakeMac>(root->path());
    // The root is shared by all tests, so earlier calls are cleared and Calls() holds only this
    // test's.
    mac->ClearCalls();
  }
  // The console file's owner is what EnsureUI reads as the user at the screen.
  void ownConsole(uid_t uid) { ASSERT_EQ(::chown(mac->Path("/dev/console").c_str(), uid, 0), 0); }

  proc::Result run(std::vector<std::string> argv) {
    proc::Options o;
    o.argv = std::move(argv);
    o.timeout = std::chrono::seconds(30);
    return proc::Run(Context::Background(), o);
  }

  static testing::TempDir* root;
  std::unique_ptr<FakeMac> mac;
};
testing::TempDir* FakeMacTest::root = nullptr;

class EnsureUITest : public FakeMacTest {};

TEST_F(EnsureUITest, KickstartsTheAgentOfTheConsoleUser) {
  // 501 is the first UID above kLastSystemUID, so EnsureUI treats it as an interactive user.
  ownConsole(501);
  auto st = EnsureUI(Context::Background());
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  auto calls = mac->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["tool"], "/bin/launchctl");
  EXPECT_EQ(calls[0]["args"], json::array({"kickstart", "gui/501/co.velmaro.agent.ui"}));
  EXPECT_EQ(mac->Machine()["launchd"]["running"], json::array({"gui/501/co.velmaro.agent.ui"}));
}

TEST_F(EnsureUITest, NobodyAtTheScreenRunsNothing) {
  // Both UIDs are at or below kLastSystemUID, the boundary 500 included, so EnsureUI must refuse
  // before launching anything.
  for (uid_t uid : {0u, 500u}) {
    SCOPED_TRACE(uid);
    ownConsole(uid);
    auto st = EnsureUI(Context::Background());
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "no interactive session");
  }
  EXPECT_TRUE(mac->Calls().empty());
}

TEST_F(EnsureUITest, MissingConsoleIsTheStatusError) {
  // With the console gone, stat fails and its errno is carried in the returned error.
  ASSERT_EQ(::unlink(mac->Path("/dev/console").c_str()), 0);
  auto st = EnsureUI(Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Errno(), ENOENT);
  EXPECT_TRUE(mac->Calls().empty());
}

TEST_F(EnsureUITest, LaunchctlFailureIsReturned) {
  // UID 502 has no GUI session on the fake machine: launchd has no such service.
  ownConsole(502);
  auto st = EnsureUI(Context::Background());
  ASSERT_FALSE(st.has_value());
  // The message holds both the exit status text and the trimmed stderr that EnsureUI appends in
  // parentheses.
  EXPECT_NE(st.error().Message().find("exit status 113"), std::string::npos)
      << st.error().Message();
  EXPECT_NE(st.error().Message().find("Could not find service"), std::string::npos);
  auto* d = st.error().As<proc::ExitDetail>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->exitCode, 113);
}

TEST_F(EnsureUITest, LaunchctlThatHangsIsCutAtTheLimit) {
  ownConsole(501);
  json m = mac->Machine();
  // The fault makes the fake launchctl sleep 20 seconds; EnsureUI's 5-second limit plus 200 ms
  // grace ends it first and the detail reports a timeout.
  m["faults"]["/bin/launchctl"] = {{"sleep_ms", 20000}, {"exit", 0}};
  mac->SetMachine(m);
  auto st = EnsureUI(Context::Background());
  ASSERT_FALSE(st.has_value());
  auto* d = st.error().As<proc::ExitDetail>();
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->timedOut);
}

class FakeLaunchctlTest : public FakeMacTest {
 protected:
  std::string launchctl() { return mac->Path("/bin/launchctl"); }
  std::string sudo() { return mac->Path("/usr/bin/sudo"); }
  std::string app() {
    return mac->Path("/Applications/Tavrin Agent.app/Contents/MacOS/Tavrin Agent");
  }
};

TEST_F(FakeLaunchctlTest, PrintFollowsKickstartAndBootout) {
  const std::string target = "gui/501/co.velmaro.agent.ui";
  // The fake launchd tracks service state: not running before kickstart, running after, listed
  // under its GUI domain, and not running again after the user's bootout, which is recorded.
  auto before = run({launchctl(), "print", target});
  ASSERT_TRUE(before.ok()) << before.err;
  EXPECT_NE(before.out.find("state = not running"), std::string::npos) << before.out;
  ASSERT_TRUE(run({launchctl(), "kickstart", "-k", target}).ok());
  auto after = run({launchctl(), "print", target});
  EXPECT_NE(after.out.find("state = running"), std::string::npos) << after.out;
  EXPECT_NE(run({launchctl(), "print", "gui/501"}).out.find("co.velmaro.agent.ui"),
            std::string::npos);

  ASSERT_TRUE(run({launchctl(), "bootout", "user/501"}).ok());
  EXPECT_NE(run({launchctl(), "print", target}).out.find("not running"), std::string::npos);
  EXPECT_EQ(mac->Machine()["launchd"]["booted_out"], json::array({501}));

  struct Case {
    std::vector<std::string> args;
    int exit;
  };
  // Exit codes the fake returns for an unknown GUI session, a label never loaded, a non-numeric
  // UID, an unknown user for bootout and an unknown subcommand.
  for (const auto& c : std::vector<Case>{
           {{"print", "gui/502/co.velmaro.agent.ui"}, 113},
           {{"print", "gui/502"}, 113},
           {{"kickstart", "gui/501/other.label"}, 113},
           {{"kickstart", "gui/x/co.velmaro.agent.ui"}, 1},
           {{"bootout", "user/999"}, 3},
           {{"frobnicate"}, 1},
       }) {
    std::vector<std::string> argv{launchctl()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(run(argv).exitCode, c.exit)
        << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "");
  }
}

TEST_F(FakeLaunchctlTest, BootstrapLoadsAnAgentFromItsPlist) {
  std::string plist = mac->Path("/Library/LaunchAgents/co.example.other.plist");
  ::mkdir(mac->Path("/Library/LaunchAgents").c_str(), 0755);
  testing::WriteFile(plist, "<plist/>");
  // After bootstrap the service is expected to answer to the plist file name without its
  // extension; a missing plist exits 2.
  EXPECT_EQ(run({launchctl(), "bootstrap", "gui/501", plist}).exitCode, 0);
  EXPECT_EQ(run({launchctl(), "kickstart", "gui/501/co.example.other"}).exitCode, 0);
  EXPECT_EQ(run({launchctl(), "bootstrap", "gui/501", mac->Path("/missing.plist")}).exitCode, 2);
}

TEST_F(FakeLaunchctlTest, AsuserRunsSudoInsideTheFakeMachine) {
  // asuser must run the given sudo inside the fake root; both tools are recorded in that order.
  std::vector<std::string> argv = {launchctl(), "asuser", "501", sudo(),
                                   "-u",        "#501",   app(), "--lock-session"};
  auto r = run(argv);
  ASSERT_TRUE(r.ok()) << r.err;
  auto calls = mac->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["tool"], "/bin/launchctl");
  EXPECT_EQ(calls[1]["tool"], "/usr/bin/sudo");
  EXPECT_EQ(calls[1]["args"], json::array({"-u", "#501", app(), "--lock-session"}));

  // The command's failure is launchctl's.
  json m = mac->Machine();
  m["faults"]["/usr/bin/sudo"] = {{"exit", 1}, {"stderr", "sudo: a password is required\n"}};
  mac->SetMachine(m);
  // With the fake sudo failing, launchctl asuser exits with sudo's status.
  EXPECT_EQ(run(argv).exitCode, 1);
}

TEST_F(FakeLaunchctlTest, AsuserNeverRunsARealProgram) {
  // A program outside the fake root is refused with exit 126 instead of being run.
  auto r = run({launchctl(), "asuser", "501", "/bin/true"});
  EXPECT_EQ(r.exitCode, 126);
  EXPECT_NE(r.err.find("outside the fake machine root"), std::string::npos);
}

TEST_F(FakeLaunchctlTest, SudoChecksTheTargetUser) {
  struct Case {
    std::vector<std::string> args;
    int exit;
  };
  // The fake sudo accepts a UID known to the fake machine, a user name it accepts, and -n with --
  // before the command; an unknown UID or name, a missing command or no arguments exit 1.
  for (const auto& c : std::vector<Case>{
           {{"-u", "#501", "/bin/echo", "x"}, 0},
           {{"-u", "alice", "/bin/echo"}, 0},
           {{"-n", "-u", "#502", "--", "/bin/echo"}, 0},
           {{"-u", "#999", "/bin/echo"}, 1},
           {{"-u", "nobody-here", "/bin/echo"}, 1},
           {{"-u", "#501"}, 1},
           {{}, 1},
       }) {
    std::vector<std::string> argv{sudo()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(run(argv).exitCode, c.exit) << ::testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace tavrin::managedlock
