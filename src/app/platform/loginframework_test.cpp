/*
 * Tests the lock call directly against the fake framework libraries the build provides, then runs
 * the agent binary under a fake machine root to check the exit status, standard output and marker
 * file of its --lock-session mode in several argument mixes.
 */
#include "app/platform/loginframework.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/proc.h"
#include "testing/testsupport.h"

namespace tavrin::app::platform {
namespace {

using tavrin::testing::TempDir;

TEST(LoginFrameworkTest, LoadsAndCallsTheLockFunction) {
  TempDir d;
  // The fake lock function is expected to create the file named here; that file existing
  // afterwards is the only proof that the call really ran.
  setenv("TAVRIN_FAKE_LOCK_MARKER", (d / "marker").c_str(), 1);
  EXPECT_EQ(LockScreenImmediate(TAVRIN_FAKE_LOGIN), LockScreenResult::kLocked);
  EXPECT_TRUE(tavrin::testing::Exists(d / "marker"));
  unsetenv("TAVRIN_FAKE_LOCK_MARKER");
  EXPECT_EQ(LockScreenImmediate(TAVRIN_FAKE_LOGIN_NOFUNCTION), LockScreenResult::kFunctionMissing);
  // A path under the fresh temporary directory that was never created, so dlopen fails and the
  // lookup is never reached.
  EXPECT_EQ(LockScreenImmediate(d / "no/such/login"), LockScreenResult::kFrameworkMissing);
}

// The real executable, with the framework laid out under a fake machine root.
TEST(LoginFrameworkTest, LockSessionModeOfTheApp) {
  // Each row pairs an argument list with the expected exit status and marker; only the rows that
  // really lock expect status 0.
  struct Case {
    const char* name;
    const char* framework;  // installed at the documented path; nullptr: none
    std::vector<std::string> args;
    int wantStatus;
    bool wantLocked;
  } cases[] = {
      {"framework absent", nullptr, {"--lock-session"}, 1, false},
      {"function absent", TAVRIN_FAKE_LOGIN_NOFUNCTION, {"--lock-session"}, 1, false},
      {"locks", TAVRIN_FAKE_LOGIN, {"--lock-session"}, 0, true},
      {"wins over login window", TAVRIN_FAKE_LOGIN, {"--login-window", "--lock-session"}, 0, true},
      // The recovery administrator mode comes first and fails without a request.
      {"recovery first", TAVRIN_FAKE_LOGIN, {"--lock-session", "--create-recovery-admin"}, 1, false},
  };
  for (const auto& c : cases) {
    TempDir root;
    // The framework path the agent loads, rebuilt under the fake root that TAVRIN_TEST_ROOT points
    // the agent at.
    std::string dir = root / "System/Library/PrivateFrameworks/login.framework";
    ASSERT_TRUE(fs::MkdirAll(dir, 0755));
    if (c.framework != nullptr) {
      // The binary is a symlink named login to the build's fake library; a null framework leaves
      // the folder empty, so loading fails.
      ASSERT_EQ(::symlink(c.framework, (dir + "/login").c_str()), 0);
    }
    proc::Options o;
    o.argv = {tavrin::testing::BinDir() + "/tavrin-agent"};
    o.argv.insert(o.argv.end(), c.args.begin(), c.args.end());
    // Empty standard input, so the recovery-administrator case finds no request and fails before
    // the lock is tried.
    o.stdinData = "";
    // A replaced, minimal environment: offscreen Qt lets the agent start without a display.
    o.env = std::vector<std::string>{"TAVRIN_TEST_ROOT=" + root.path(),
                                     "TAVRIN_FAKE_LOCK_MARKER=" + (root / "marker"),
                                     "QT_QPA_PLATFORM=offscreen", "PATH=/usr/bin:/bin"};
    o.timeout = std::chrono::seconds(60);
    proc::Result r = proc::Run(Context::Background(), o);
    EXPECT_EQ(r.exitCode, c.wantStatus)
        << c.name << ": " << r.err << " " << (r.error ? r.error->Message() : std::string()) << " signal " << r.signal;
    EXPECT_EQ(tavrin::testing::Exists(root / "marker"), c.wantLocked) << c.name;
    // No mode may print anything on standard output, whether it succeeds or fails.
    EXPECT_EQ(r.out, "") << c.name;
  }
}

}  // namespace
}  // namespace tavrin::app::platform
