#include "base/dirwatch.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "testing/testsupport.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

TEST(DirWatch, WakesForTheNamedFileWrittenOrRenamedIntoPlace) {
  testing::TempDir dir;
  for (bool rename : {false, true}) {
    DirWatch w(dir.path(), "queued.json");
    ASSERT_TRUE(w.Active());
    std::thread writer([&] {
      std::this_thread::sleep_for(100ms);
      testing::WriteFile(dir / "other.json", "{}");  // must not wake it
      if (rename) {
        testing::WriteFile(dir / ".tmp", "{}");
        std::rename((dir / ".tmp").c_str(), (dir / "queued.json").c_str());
      } else {
        testing::WriteFile(dir / "queued.json", "{}");
      }
    });
    // A long wait that ends with the file, not with the time-out.
    EXPECT_TRUE(w.Wait(Context::Background(), 60s)) << "rename=" << rename;
    writer.join();
    std::remove((dir / "queued.json").c_str());
  }
}

TEST(DirWatch, TimesOutOnOtherFilesAndEndsOnCancel) {
  testing::TempDir dir;
  DirWatch w(dir.path(), "queued.json");
  testing::WriteFile(dir / "other.json", "{}");
  EXPECT_FALSE(w.Wait(Context::Background(), 200ms));

  auto c = Context::Background().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    c.cancel();
  });
  // Without the wake-up this would outlast the test's own time limit.
  EXPECT_FALSE(w.Wait(c.ctx, 600s));
  canceller.join();
  EXPECT_TRUE(c.ctx.Done());
}

TEST(DirWatch, AFolderThatGoesAwayHandsTheCheckBackToTheCaller) {
  testing::TempDir dir;
  std::string sub = dir / "state";
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  DirWatch w(sub, "queued.json");
  ASSERT_TRUE(w.Active());
  ASSERT_EQ(::rmdir(sub.c_str()), 0);
  // Without this the caller would sleep through its whole interval on a
  // watch that can never fire again.
  EXPECT_TRUE(w.Wait(Context::Background(), 600s));
  EXPECT_FALSE(w.Active());
}

TEST(DirWatch, AMissingFolderFallsBackToSleeping) {
  DirWatch w("/nonexistent/folder", "queued.json");
  EXPECT_FALSE(w.Active());
  EXPECT_FALSE(w.Wait(Context::Background(), 10ms));
}

}  // namespace
}  // namespace tavrin
