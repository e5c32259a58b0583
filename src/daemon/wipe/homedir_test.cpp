/*
 * Exercises the home-folder checks against a throwaway machine root built in a temporary
 * directory. Check maps a recorded home path such as /Users/alice onto that root, and it must
 * refuse any path that a link redirects, that leaves the users folder or that names a shared or
 * system place. RemoveConfined must delete one entry of the users folder without following a link
 * out of it. The fixture rebuilds the homes and links in SetUp for each test, and the tests read
 * root and users from it. MachineRoot is checked on its own, since it needs only the platform
 * paths.
 */
#include "wipe/homedir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/testsupport.h"

namespace tavrin::wipe::home {
namespace {

namespace fsys = std::filesystem;
using ::tavrin::testing::Exists;
using ::tavrin::testing::ReadFile;
using ::tavrin::testing::TempDir;
using ::tavrin::testing::WriteFile;

// Resolves links and dots so that expected paths compare equal whether or not the temporary
// directory's own path passes through a link.
std::string canonical(const std::string& p) { return fsys::canonical(p).string(); }

// A machine root with a few homes in every shape that matters.
class HomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // root is canonical so that the expected onDisk values, built from users, match exactly.
    root = canonical(dir.path());
    users = root + "/Users";
    fsys::create_directories(users + "/alice");
    fsys::create_directories(users + "/Shared/bob");
    fsys::create_directories(root + "/opt/bob");
    WriteFile(users + "/alice/notes.txt", "alice's");
    WriteFile(users + "/plainfile", "x");
    // The links sit directly in the users folder, where a home could name them: one to another
    // home, one to the machine root, one to the system root, a relative one, a dangling one and a
    // loop.
    fsys::create_directory_symlink(users + "/alice", users + "/toalice");
    fsys::create_directory_symlink(root, users + "/toroot");
    fsys::create_directory_symlink("/", users + "/tosystemroot");
    fsys::create_directory_symlink("alice", users + "/relative");
    fsys::create_symlink(root + "/nowhere", users + "/dangling");
    // A link to itself makes resolution fail with ELOOP, which Check must return rather than treat
    // as missing.
    fsys::create_symlink(users + "/loop", users + "/loop");
  }
  TempDir dir;
  std::string root, users;
};

// Each home is a path as recorded on the machine and is judged against root. An accepted case must
// yield the name, the on-disk path under users and the target rewritten as /Users/name.
TEST_F(HomeTest, Check) {
  struct Case {
    std::string home;
    std::string wantName;  // empty: refused as unsafe
  } cases[] = {
      {"/Users/alice", "alice"},
      {"/Users/alice/", "alice"},
      {"/Users//alice", "alice"},
      {"/Users/ghost", "ghost"},  // not there at all: judged by its cleaned path
      {"/Users/plainfile", "plainfile"},
      {"/Users/toalice", ""},
      {"/Users/toroot", ""},
      {"/Users/tosystemroot", ""},
      {"/Users/relative", ""},
      {"/Users/dangling", ""},
      {"/Users/toalice/notes", ""},
      {"/Users/Shared/bob", ""},
      {"/Users/Shared", ""},
      {"/Users", ""},
      {"/opt/bob", ""},
      {"/Users/../opt/bob", ""},
      {"Users/alice", ""},
      {"", ""},
      {"/var/root", ""},
  };
  for (const auto& c : cases) {
    auto r = Check(c.home, root, users);
    if (c.wantName.empty()) {
      ASSERT_FALSE(r) << c.home;
      // Every refusal carries the same message, whatever the reason.
      EXPECT_EQ(r.error().Message(), "unsafe or redirected home directory") << c.home;
      continue;
    }
    // For /Users//alice the doubled slash is cleaned away: name is alice, onDisk is users plus
    // /alice and target is /Users/alice.
    ASSERT_TRUE(r) << c.home << ": " << r.error().Message();
    EXPECT_EQ(r->name, c.wantName);
    EXPECT_EQ(r->onDisk, users + "/" + c.wantName);
    EXPECT_EQ(r->target, "/Users/" + c.wantName);
  }
  // A resolution error other than "does not exist" is returned as it is.
  auto loop = Check("/Users/loop", root, users);
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().Errno(), ELOOP);
}

// The second machine root's Users entry is a link to the first fixture's users folder. Both Check
// and RemoveConfined must refuse it, and alice's file must still be there afterwards.
TEST_F(HomeTest, UsersFolderThatIsALinkIsRefused) {
  TempDir other;
  std::string root2 = canonical(other.path());
  fsys::create_directory_symlink(users, root2 + "/Users");
  auto r = Check("/Users/alice", root2, root2 + "/Users");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unsafe or redirected home directory");
  auto rm = RemoveConfined(root2 + "/Users", "alice");
  EXPECT_FALSE(rm);
  EXPECT_TRUE(Exists(users + "/alice/notes.txt"));
}

// Success means bob's folder is gone, every link target outside it keeps its content, and links
// elsewhere in the users folder stay.
TEST_F(HomeTest, RemovalNeverFollowsLinksOut) {
  // Bob's home is full of ways out: links to a folder outside /Users, to the
  // machine root, to the system root, to another user's home and to a file.
  std::string bob = users + "/bob";
  fsys::create_directories(bob + "/Documents/deep/deeper");
  WriteFile(bob + "/Documents/deep/deeper/file.txt", "bob's");
  WriteFile(bob + "/.hidden", "bob's");
  fsys::create_directories(root + "/outside");
  WriteFile(root + "/outside/keep.txt", "must survive");
  fsys::create_directory_symlink(root + "/outside", bob + "/Documents/outside-link");
  fsys::create_directory_symlink(root, bob + "/root-link");
  fsys::create_directory_symlink("/", bob + "/system-root-link");
  fsys::create_directory_symlink(users + "/alice", bob + "/Documents/deep/alice-link");
  fsys::create_symlink(root + "/outside/keep.txt", bob + "/file-link");
  ::mkfifo((bob + "/fifo").c_str(), 0600);
  // Root removes folders whatever their mode, as the daemon does.
  if (::geteuid() == 0) ASSERT_EQ(::chmod((bob + "/Documents/deep").c_str(), 0), 0);

  auto st = RemoveConfined(users, "bob");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_FALSE(Exists(bob));
  EXPECT_EQ(ReadFile(root + "/outside/keep.txt"), "must survive");
  EXPECT_EQ(ReadFile(users + "/alice/notes.txt"), "alice's");
  // toalice lies in the users folder but not inside bob, so it must survive.
  EXPECT_TRUE(Exists(users + "/toalice"));
  // root/opt/bob shares bob's name but lies outside the users folder.
  EXPECT_TRUE(Exists(root + "/opt/bob"));
}

TEST_F(HomeTest, EntryThatIsALinkIsRefused) {
  auto st = RemoveConfined(users, "toalice");
  ASSERT_FALSE(st);
  // rfind from position 0 succeeds only at 0, so this is a prefix test.
  EXPECT_EQ(st.error().Message().rfind("home cleanup failed: ", 0), 0u) << st.error().Message();
  EXPECT_TRUE(Exists(users + "/toalice"));
  EXPECT_EQ(ReadFile(users + "/alice/notes.txt"), "alice's");
}

TEST_F(HomeTest, MissingEntryAndPlainFile) {
  // A missing entry counts as already removed, and a plain file is deleted like a home.
  EXPECT_TRUE(RemoveConfined(users, "ghost"));
  EXPECT_TRUE(RemoveConfined(users, "plainfile"));
  EXPECT_FALSE(Exists(users + "/plainfile"));
  // Empty names, the folder itself, its parent and names containing a slash are rejected, and
  // nothing under alice is touched.
  for (std::string bad : {"", ".", "..", "alice/notes.txt"}) {
    EXPECT_FALSE(RemoveConfined(users, bad)) << bad;
  }
  EXPECT_TRUE(Exists(users + "/alice/notes.txt"));
}

TEST_F(HomeTest, TooDeepIsReportedAndTheRestRemoved) {
  std::string bob = users + "/bob";
  fsys::create_directories(bob);
  WriteFile(bob + "/top.txt", "x");
  int fd = ::open(bob.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  // The chain is built one level at a time from an open descriptor with mkdirat and openat, so no
  // long path string is ever needed; it ends up kMaxDepth + 5 levels deep.
  for (size_t i = 0; i < kMaxDepth + 5; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0700), 0);
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  ::close(fd);
  auto st = RemoveConfined(users, "bob");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("nested too deeply"), std::string::npos);
  // Removal reports the depth yet still deletes what it reached, such as top.txt.
  EXPECT_FALSE(Exists(bob + "/top.txt"));
}

// A trailing /Users is stripped from the users path: /Users gives the empty root, /tmp/x/Users
// gives /tmp/x, and a users folder with any other name is an error.
TEST(MachineRoot, FromTheUsersFolder) {
  platform::Paths p;
  p.users = "/Users";
  EXPECT_EQ(*MachineRoot(p), "");
  p.users = "/tmp/x/Users";
  EXPECT_EQ(*MachineRoot(p), "/tmp/x");
  p.users = "/tmp/x/home";
  EXPECT_FALSE(MachineRoot(p));
}

}  // namespace
}  // namespace tavrin::wipe::home
