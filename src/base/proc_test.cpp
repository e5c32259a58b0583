/*
 * Tests Run against real shell commands. It covers captured output, exit status and stdin,
 * argument passing without a shell, spawn failure and death by signal, and the output cap. It also
 * covers the time limit, the killing of leftover grandchildren through the process group, and
 * context cancellation. processGone inspects /proc, so the grandchild checks rely on a procfs.
 */
#include "base/proc.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "testing/testsupport.h"

namespace tavrin::proc {
namespace {

using namespace std::chrono_literals;

bool processGone(pid_t pid) {
  // A killed orphan may linger as a zombie until init reaps it; that is gone.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string s;
  std::getline(stat, s);
  // The name in the second field is in parentheses and may itself contain spaces or ')', so the
  // search starts from the last ')'. The state letter follows one space later, at close + 2.
  auto close = s.rfind(')');
  return close != std::string::npos && close + 2 < s.size() && s[close + 2] == 'Z';
}

TEST(Proc, CapturesOutputExitAndStdin) {
  Options o;
  // With sh -c, the word after the script becomes $0 and is never printed. cat echoes stdin back
  // with no trailing newline, so out is exactly "hello".
  o.argv = {"/bin/sh", "-c", "cat; echo err >&2; exit 3", "ignored"};
  o.stdinData = "hello";
  Result r = proc::Run(Context::Background(), o);
  EXPECT_EQ(r.out, "hello");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(r.exitCode, 3);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->Message(), "exit status 3");
  ASSERT_NE(r.error->As<ExitDetail>(), nullptr);
  EXPECT_EQ(r.error->As<ExitDetail>()->exitCode, 3);

  o.argv = {"/bin/echo", "a b;$(reboot)"};
  o.stdinData.reset();
  r = proc::Run(Context::Background(), o);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out, "a b;$(reboot)\n");  // no shell: arguments are passed as they are
}

TEST(Proc, MissingProgramAndSignal) {
  Options o;
  o.argv = {"/nonexistent/tool"};
  Result r = proc::Run(Context::Background(), o);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->Errno(), ENOENT);

  o.argv = {"/bin/sh", "-c", "kill -KILL $$"};
  r = proc::Run(Context::Background(), o);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.error->Message(), "signal: killed");
}

TEST(Proc, OutputCapKeepsReading) {
  Options o;
  // 4 MiB through a 1 KiB cap: the child must not block on a full pipe.
  o.argv = {"/bin/sh", "-c", "head -c 4194304 /dev/zero; echo done >&2"};
  o.stdoutCap = 1024;
  Result r = proc::Run(Context::Background(), o);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out.size(), 1024u);
  EXPECT_TRUE(r.outTruncated);
  EXPECT_EQ(r.err, "done\n");
}

TEST(Proc, TimeLimitKillsTheWholeGroup) {
  testing::TempDir tmp;
  std::string pidFile = tmp / "grandchild.pid";
  Options o;
  // The child ignores SIGTERM and leaves a grandchild that ignores it too.
  o.argv = {"/bin/sh", "-c", "trap '' TERM; sleep 300 & echo $! > " + pidFile + "; sleep 300"};
  o.timeout = 200ms;
  o.grace = 200ms;
  Result r = proc::Run(Context::Background(), o);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_TRUE(r.timedOut);
  EXPECT_TRUE(r.error->IsDeadline());
  // The child ignores SIGTERM, so only the SIGKILL after the 200 ms grace ends it, and that is the
  // signal recorded.
  EXPECT_EQ(r.signal, SIGKILL);
  pid_t grandchild = std::stoi(testing::ReadFile(pidFile));
  auto until = std::chrono::steady_clock::now() + 10s;
  // Polls for up to 10 s, because the killed grandchild can still be dying or briefly remain a
  // zombie after Run returns.
  while (!processGone(grandchild) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(processGone(grandchild));
}

TEST(Proc, LeftoverGrandchildIsKilledWhenChildExits) {
  testing::TempDir tmp;
  std::string pidFile = tmp / "grandchild.pid";
  Options o;
  // The child exits cleanly at once, so the run is ok. The sleep it left behind must still die,
  // because Run kills the group when the child exits.
  o.argv = {"/bin/sh", "-c", "sleep 300 & echo $! > " + pidFile + "; exit 0"};
  Result r = proc::Run(Context::Background(), o);
  EXPECT_TRUE(r.ok());
  pid_t grandchild = std::stoi(testing::ReadFile(pidFile));
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!processGone(grandchild) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(processGone(grandchild));
}

TEST(Proc, CancellationStopsTheRun) {
  auto c = Context::Background().WithCancel();
  std::thread t([&] {
    std::this_thread::sleep_for(100ms);
    c.cancel();
  });
  Options o;
  o.argv = {"/bin/sleep", "300"};
  Result r = proc::Run(c.ctx, o);
  t.join();
  ASSERT_TRUE(r.error.has_value());
  EXPECT_TRUE(r.error->IsCanceled());
}

}  // namespace
}  // namespace tavrin::proc
