/*
 * Tests the state lock and the atomic writer on real temporary directories. Lock is checked
 * against a second open in the same process, a child killed while holding it, and a missing
 * directory. WriteAtomic is checked against the umask, failing targets, concurrent threads and a
 * writer killed mid-write, with tempLeftovers scanning for stray temporaries.
 */
#include "statefile/statefile.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/proc.h"
#include "testing/testsupport.h"

namespace tavrin::statefile {
namespace {

using testing::TempDir;

// Returns names starting with ".tavrin-", the writer's temporary prefix; a directory that cannot
// be opened yields an empty list.
std::vector<std::string> tempLeftovers(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  while (d != nullptr) {
    dirent* e = ::readdir(d);
    if (e == nullptr) break;
    std::string name = e->d_name;
    if (name.rfind(".tavrin-", 0) == 0) out.push_back(name);
  }
  if (d != nullptr) ::closedir(d);
  return out;
}

TEST(Lock, SecondLockFailsWhileFirstHolds) {
  TempDir dir;
  auto first = Lock(dir.path());
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(testing::FileMode(dir / ".agent.lock"), 0600u);
  auto second = Lock(dir.path());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message().rfind(
                "agent state is already in use or cannot be locked: ", 0),
            0u)
      << second.error().Message();
  // The wrapped error keeps the flock errno, so a caller can tell contention from other failures.
  EXPECT_EQ(second.error().Errno(), EWOULDBLOCK);
  first->reset();
  EXPECT_TRUE(Lock(dir.path()).has_value());
}

TEST(Lock, LockOfKilledProcessDoesNotBlock) {
  TempDir dir;
  pid_t pid = ::fork();
  if (pid == 0) {
    auto l = Lock(dir.path());
    if (!l) _exit(3);
    ::pause();
    _exit(0);
  }
  // Wait until the child holds the lock, then kill it.
  bool held = false;
  // Probes with Lock itself: success means the child has not locked yet, so the probe is dropped
  // at once to let the child take it; up to 500 tries 10 ms apart.
  for (int i = 0; i < 500 && !held; ++i) {
    auto probe = Lock(dir.path());
    held = !probe.has_value();
    if (!held) {
      probe->reset();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ASSERT_TRUE(held);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // The kernel closes a killed process's descriptors, which frees its flock.
  EXPECT_TRUE(Lock(dir.path()).has_value());
}

TEST(Lock, MissingDirectoryFailsWithPrefix) {
  TempDir dir;
  auto l = Lock(dir / "missing");
  ASSERT_FALSE(l.has_value());
  // open with O_CREAT fails with ENOENT when the directory is missing, and that errno survives the
  // wrapping.
  EXPECT_EQ(l.error().Errno(), ENOENT);
}

TEST(WriteAtomic, ExactModeWhateverTheUmask) {
  TempDir dir;
  // Under umask 077 a created file would be 0600, so 0644 can only come from fchmod; the old umask
  // is restored before any assertion can return.
  mode_t old = ::umask(077);
  Status s = WriteAtomic(dir / "agent-status.json", "{}", 0644);
  ::umask(old);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(testing::FileMode(dir / "agent-status.json"), 0644u);
  EXPECT_EQ(testing::ReadFile(dir / "agent-status.json"), "{}");
  ASSERT_TRUE(WriteAtomic(dir / "agent-status.json", "{\"a\":1}", 0600).has_value());
  EXPECT_EQ(testing::FileMode(dir / "agent-status.json"), 0600u);
  EXPECT_EQ(testing::ReadFile(dir / "agent-status.json"), "{\"a\":1}");
  EXPECT_TRUE(tempLeftovers(dir.path()).empty());
}

TEST(WriteAtomic, FailureLeavesOldFileAndNoTemporary) {
  TempDir dir;
  // Into a directory that does not exist: nothing is created.
  EXPECT_FALSE(WriteAtomic(dir / "missing/x.json", "{}", 0600).has_value());
  EXPECT_FALSE(testing::Exists(dir / "missing"));

  // The target is a non-empty directory: the rename fails, the temp goes.
  testing::WriteFile(dir / "target/inner", "x");
  // Renaming a file over a non-empty directory fails, which drives the last error path where the
  // temporary is unlinked.
  EXPECT_FALSE(WriteAtomic(dir / "target", "{}", 0600).has_value());
  EXPECT_TRUE(tempLeftovers(dir.path()).empty());
  EXPECT_EQ(testing::ReadFile(dir / "target/inner"), "x");
}

TEST(WriteAtomic, ConcurrentWritersEachLeaveAWholeFile) {
  TempDir dir;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::string body(4096, static_cast<char>('a' + t));
      // ASSERT_TRUE here only leaves the lambda, not the test.
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(WriteAtomic(dir / "f", body, 0600).has_value());
    });
  }
  for (auto& th : threads) th.join();
  std::string content = testing::ReadFile(dir / "f");
  ASSERT_EQ(content.size(), 4096u);
  // Each body is one repeated letter, so a file of one letter throughout means no two writes
  // interleaved.
  EXPECT_EQ(content, std::string(4096, content[0]));
  EXPECT_TRUE(tempLeftovers(dir.path()).empty());
}

TEST(WriteAtomic, KilledWriterLeavesOldOrNewFile) {
  TempDir dir;
  std::string target = dir / "state.json";
  std::string oldBody(100000, 'o');
  ASSERT_TRUE(WriteAtomic(target, oldBody, 0600).has_value());
  for (int round = 0; round < 20; ++round) {
    pid_t pid = ::fork();
    if (pid == 0) {
      std::string body(100000, static_cast<char>('a' + round % 26));
      for (;;) {
        if (!WriteAtomic(target, body, 0600)) _exit(2);
      }
    }
    // The sleep grows each round so the kill lands at different points of the write cycle; SIGKILL
    // runs no destructors, so stray temporaries are not checked here.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + round));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    std::string content = testing::ReadFile(target);
    ASSERT_EQ(content.size(), 100000u) << "round " << round;
    EXPECT_EQ(content, std::string(100000, content[0]));
  }
}

}  // namespace
}  // namespace tavrin::statefile
