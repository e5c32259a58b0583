#include "command/executed.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/testsupport.h"

namespace tavrin::command {
namespace {

using testing::TempDir;

// A clock that counts its readings: one reading per entry actually added.
struct CountingClock {
  std::shared_ptr<std::atomic<int64_t>> next = std::make_shared<std::atomic<int64_t>>(1765700000);
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  ExecutedStore::Clock fn() const {
    return [n = next, c = calls] {
      ++*c;
      return FromUnix((*n)++);
    };
  }
};

TEST(ExecutedStoreTest, MissingFileThenFirstRecordCreatesIt) {
  TempDir dir;
  const std::string path = dir / "state/executed-commands.json";  // folder missing too
  CountingClock clock;
  auto store = OpenExecutedStore(path, clock.fn());
  ASSERT_TRUE(store) << store.error().Message();
  EXPECT_FALSE((*store)->Seen("b-2"));
  EXPECT_FALSE(testing::Exists(path));

  ASSERT_TRUE((*store)->Record("b-2"));
  ASSERT_TRUE((*store)->Record("a-1"));
  EXPECT_TRUE((*store)->Seen("a-1"));
  EXPECT_TRUE((*store)->Seen("b-2"));
  EXPECT_FALSE((*store)->Seen("A-1"));
  EXPECT_EQ(testing::FileMode(path), 0600u);
  EXPECT_EQ(testing::FileMode(dir / "state"), 0700u);
  // Two-space indent, keys in ascending order whatever the recording order,
  // no final newline.
  EXPECT_EQ(testing::ReadFile(path),
            "{\n"
            "  \"version\": 1,\n"
            "  \"executed\": {\n"
            "    \"a-1\": 1765700001,\n"
            "    \"b-2\": 1765700000\n"
            "  }\n"
            "}");
}

TEST(ExecutedStoreTest, MarshalFormat) {
  EXPECT_EQ(MarshalExecuted({}), "{\n  \"version\": 1,\n  \"executed\": {}\n}");
  // Byte order: upper case before lower case, "é" (0xC3 0xA9) after ASCII;
  // characters with a meaning in HTML are escaped as elsewhere in our files.
  EXPECT_EQ(MarshalExecuted({{"b", 2}, {"B", 1}, {"\xC3\xA9", 3}, {"a<&>", -4}}),
            "{\n  \"version\": 1,\n  \"executed\": {\n"
            "    \"B\": 1,\n"
            "    \"a\\u003c\\u0026\\u003e\": -4,\n"
            "    \"b\": 2,\n"
            "    \"\xC3\xA9\": 3\n"
            "  }\n}");
}

TEST(ExecutedStoreTest, OpenContents) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"version":1,"executed":{}})", true},
      {R"({"version":1,"executed":{"u1":1765700000,"u2":0},"later":"ignored"})", true},
      {R"({"version":2,"executed":{}})", false},
      {R"({"version":1})", false},
      {R"({"version":1,"executed":null})", false},
      {R"({"executed":{}})", false},
      {R"({"version":"1","executed":{}})", false},
      {R"({"version":1.0,"executed":{}})", false},
      {R"({"version":1,"executed":[]})", false},
      {R"({"version":1,"executed":{"u1":"yesterday"}})", false},
      {R"({"version":1,"executed":{"u1":1.5}})", false},
      {"null", false},
      {"[]", false},
      {"", false},
      {R"({"version":1,"executed":{}} x)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TempDir dir;
    testing::WriteFile(dir / "executed-commands.json", c.text, 0600);
    auto store = OpenExecutedStore(dir / "executed-commands.json");
    EXPECT_EQ(bool(store), c.ok);
    if (!c.ok) {
      EXPECT_EQ(store.error().Message(), "invalid command replay journal");
    }
  }
}

TEST(ExecutedStoreTest, OtherReadFailuresAreReturnedUnchanged) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "executed-commands.json").c_str(), 0700), 0);
  auto store = OpenExecutedStore(dir / "executed-commands.json");
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().Errno(), EISDIR);
  EXPECT_NE(store.error().Message(), "invalid command replay journal");
}

TEST(ExecutedStoreTest, RestartKeepsEntriesAndTimes) {
  TempDir dir;
  const std::string path = dir / "executed-commands.json";
  CountingClock clock;
  {
    auto store = OpenExecutedStore(path, clock.fn()).value();
    ASSERT_TRUE(store->Record("u-1"));
    ASSERT_TRUE(store->Record("u-2"));
  }
  const std::string before = testing::ReadFile(path);
  auto store = OpenExecutedStore(path, clock.fn()).value();
  EXPECT_TRUE(store->Seen("u-1"));
  EXPECT_TRUE(store->Seen("u-2"));
  EXPECT_FALSE(store->Seen("u-3"));
  ASSERT_TRUE(store->Record("u-3"));
  EXPECT_EQ(testing::ReadFile(path),
            "{\n  \"version\": 1,\n  \"executed\": {\n"
            "    \"u-1\": 1765700000,\n    \"u-2\": 1765700001,\n    \"u-3\": 1765700002\n  }\n}");
  EXPECT_NE(before, testing::ReadFile(path));
}

TEST(ExecutedStoreTest, RecordingTwiceWritesOnce) {
  TempDir dir;
  const std::string path = dir / "executed-commands.json";
  CountingClock clock;
  auto store = OpenExecutedStore(path, clock.fn()).value();
  ASSERT_TRUE(store->Record("u-1"));
  // With the file gone, a second write would bring it back.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_TRUE(store->Record("u-1"));
  EXPECT_FALSE(testing::Exists(path));
  EXPECT_EQ(clock.calls->load(), 1);
}

// Memory follows the file: an identifier whose write failed is not seen, and
// the next successful write does not carry it either.
TEST(ExecutedStoreTest, FailedWriteLeavesCommandUnrecorded) {
  TempDir dir;
  const std::string path = dir / "executed-commands.json";
  CountingClock clock;
  auto store = OpenExecutedStore(path, clock.fn()).value();
  ASSERT_TRUE(store->Record("kept"));

  // A folder where the file belongs makes the final rename fail (this works
  // for root too, unlike taking away write permission).
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  Status s = store->Record("lost");
  ASSERT_FALSE(s);
  EXPECT_FALSE(store->Seen("lost"));
  EXPECT_TRUE(store->Seen("kept"));

  ASSERT_EQ(::rmdir(path.c_str()), 0);
  ASSERT_TRUE(store->Record("next"));
  const std::string text = testing::ReadFile(path);
  EXPECT_NE(text.find("\"kept\""), std::string::npos);
  EXPECT_NE(text.find("\"next\""), std::string::npos);
  EXPECT_EQ(text.find("\"lost\""), std::string::npos);
  // Nothing half-written is left beside the journal.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"executed-commands.json"});
}

TEST(ExecutedStoreTest, StateFolderThatCannotBeCreated) {
  TempDir dir;
  auto store = OpenExecutedStore(dir / "state/executed-commands.json").value();
  testing::WriteFile(dir / "state", "a file, not a folder");
  EXPECT_FALSE(store->Record("u-1"));
  EXPECT_FALSE(store->Seen("u-1"));
}

// A state folder the process may not write to. Root ignores permissions, so
// as root the store runs in a child that has dropped to an unprivileged user.
TEST(ExecutedStoreTest, UnwritableStateFolder) {
  TempDir dir;
  const std::string state = dir / "state";
  ASSERT_EQ(::mkdir(state.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const bool root = ::geteuid() == 0;
  if (!root) {
    ASSERT_EQ(::chmod(state.c_str(), 0555), 0);
  }

  auto run = [&]() -> int {
    auto store = OpenExecutedStore(state + "/executed-commands.json");
    if (!store) return 2;
    if ((*store)->Record("u-1")) return 3;
    if ((*store)->Seen("u-1")) return 4;
    return 0;
  };
  if (!root) {
    EXPECT_EQ(run(), 0);
    ::chmod(state.c_str(), 0755);
    return;
  }
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    ::_exit(run());
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: cannot drop privileges, 2: open, 3: recorded, 4: seen";
  EXPECT_FALSE(testing::Exists(state + "/executed-commands.json"));
}

TEST(ExecutedStoreTest, ConcurrentSeenAndRecord) {
  TempDir dir;
  const std::string path = dir / "executed-commands.json";
  CountingClock clock;
  auto store = OpenExecutedStore(path, clock.fn()).value();
  constexpr int kThreads = 6;
  constexpr int kIDs = 20;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Every thread records every identifier, starting at a different place,
      // and checks that a recorded identifier stays seen.
      for (int i = 0; i < kIDs; ++i) {
        const std::string id = "cmd-" + std::to_string((i + t * 3) % kIDs);
        if (!store->Record(id)) ++failures;
        if (!store->Seen(id)) ++failures;
        (void)store->Seen("never");
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(clock.calls->load(), kIDs);  // one entry, one write, per identifier
  EXPECT_FALSE(store->Seen("never"));
  auto reopened = OpenExecutedStore(path).value();
  for (int i = 0; i < kIDs; ++i) EXPECT_TRUE(reopened->Seen("cmd-" + std::to_string(i)));
}

}  // namespace
}  // namespace tavrin::command
