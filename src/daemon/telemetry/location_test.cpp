/*
 * Tests the location feed at three levels: ApplyLocationFeed against a table of feeds built around
 * a fixed kNow, the encode/decode round trip, and ReadLocationFeed on a fake machine whose
 * folders, links, owners and modes are arranged per case. Every read starts from LocationStatus
 * "unavailable", so a refused feed shows as that value with no position. The ReadFeedTest cases
 * need root to chown files and are skipped otherwise.
 */
#include "telemetry/location.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "testing/fakemac/fakemac.h"
#include "testing/testsupport.h"

namespace tavrin::telemetry {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;

const Time kNow = FromUnix(1765000000);

// updated_at and recorded_at are kNow plus the given offsets, negative meaning past; position is
// pasted in raw so a case can supply bad or mistyped numbers.
std::string feed(const std::string& status, std::chrono::seconds updated,
                 std::chrono::seconds recorded, const std::string& position =
                     R"("latitude":47.3769,"longitude":8.5417,"accuracy_m":12.2)") {
  return R"({"status":")" + status + R"(",)" + position + R"(,"recorded_at":")" +
         FormatRFC3339Nano(kNow + recorded) + R"(","updated_at":")" + FormatRFC3339Nano(kNow + updated) +
         R"("})";
}

TEST(ApplyLocationFeed, Table) {
  // position means latitude, longitude, accuracy and recorded time are all set, since
  // ApplyLocationFeed sets the four together.
  struct Case {
    const char* name;
    std::string content;
    std::string status;
    bool position;
  } cases[] = {
      {"fresh available", feed("available", -5s, -20s), "available", true},
      {"updated 180 s ago", feed("available", -180s, -20s), "available", true},
      {"updated 200 s ago", feed("available", -200s, -20s), "unavailable", false},
      {"updated 60 s ahead", feed("available", 60s, -20s), "available", true},
      {"updated 61 s ahead", feed("available", 61s, -20s), "unavailable", false},
      {"fix 300 s old", feed("available", -5s, -300s), "available", true},
      {"fix 400 s old", feed("available", -5s, -400s), "unavailable", false},
      {"fix 61 s ahead", feed("available", -5s, 61s), "unavailable", false},
      {"denied", feed("denied", -5s, -20s), "denied", false},
      {"not determined", feed("not_determined", -5s, -900s), "not_determined", false},
      {"services disabled", feed("services_disabled", -5s, -20s), "services_disabled", false},
      {"stale denied", feed("denied", -200s, -20s), "unavailable", false},
      {"unknown status", feed("maybe", -5s, -20s), "unavailable", false},
      {"latitude 90.5", feed("available", -5s, -20s, R"("latitude":90.5,"longitude":8,"accuracy_m":5)"),
       "unavailable", false},
      {"longitude -180.1",
       feed("available", -5s, -20s, R"("latitude":0,"longitude":-180.1,"accuracy_m":5)"), "unavailable",
       false},
      {"negative accuracy",
       feed("available", -5s, -20s, R"("latitude":0,"longitude":0,"accuracy_m":-1)"), "unavailable", false},
      {"accuracy too large",
       feed("available", -5s, -20s, R"("latitude":0,"longitude":0,"accuracy_m":10000001)"), "unavailable",
       false},
      {"null accuracy",
       feed("available", -5s, -20s, R"("latitude":0,"longitude":0,"accuracy_m":null)"), "unavailable", false},
      {"latitude as text",
       feed("available", -5s, -20s, R"("latitude":"47","longitude":0,"accuracy_m":1)"), "unavailable",
       false},
      {"not json", "{\"status\":", "unavailable", false},
      {"a list", "[]", "unavailable", false},
      {"no updated_at", R"({"status":"denied"})", "unavailable", false},
  };
  // Boundary pairs: updated 180 s ago or 60 s ahead passes while 200 s ago or 61 s ahead fails; a
  // fix 300 s old passes and 400 s old fails; word statuses pass whatever the fix age, yet a stale
  // update refuses them too.
  for (const auto& c : cases) {
    Telemetry t;
    t.LocationStatus = "unavailable";
    ApplyLocationFeed(c.content, kNow, t);
    EXPECT_EQ(t.LocationStatus, c.status) << c.name;
    EXPECT_EQ(t.Latitude.has_value(), c.position) << c.name;
    EXPECT_EQ(t.Longitude.has_value(), c.position) << c.name;
    EXPECT_EQ(t.AccuracyM.has_value(), c.position) << c.name;
    EXPECT_EQ(!t.LocationRecordedAt.empty(), c.position) << c.name;
  }
}

TEST(ApplyLocationFeed, PositionValues) {
  Telemetry t;
  // now is kNow + 250 ms, so the freshness checks run on a time that is not a whole second.
  ApplyLocationFeed(feed("available", -5s, -20s), kNow + 250ms, t);
  EXPECT_EQ(t.Latitude, 47.3769);
  EXPECT_EQ(t.Longitude, 8.5417);
  EXPECT_EQ(t.AccuracyM, 13.0);  // rounded up
  EXPECT_EQ(t.LocationRecordedAt, "2025-12-06T05:46:20Z");
}

TEST(LocationFeed, RoundTrip) {
  LocationFeed f;
  f.Status = "available";
  f.Latitude = 1.5;
  f.Longitude = -2.25;
  f.AccuracyM = 30;
  f.RecordedAt = kNow - 10s;
  f.UpdatedAt = kNow;
  std::string text = MarshalLocationFeed(f);
  // An integral double is written with a decimal point, 30 as 30.0.
  EXPECT_EQ(text, R"({"status":"available","latitude":1.5,"longitude":-2.25,"accuracy_m":30.0,)"
                  R"("recorded_at":"2025-12-06T05:46:30Z","updated_at":"2025-12-06T05:46:40Z"})");
  auto back = DecodeLocationFeed(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Latitude, 1.5);
  EXPECT_EQ(back->UpdatedAt, kNow);
}

// Reading the feed from a fake machine, with its folder and ownership rules.
// The ownership checks need root (the daemon always runs as root).
class ReadFeedTest : public ::testing::Test {
 protected:
  // FakeMac lays out a machine under dir and paths are rebased onto its root; 501 is the console
  // user the later expectations assume.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to the console user";
    mac = std::make_unique<tavrin::testing::FakeMac>(dir.path());
    paths = platform::WithRoot(mac->root());
    userDir = paths.telemetryDir + "/501";
  }
  // Writes the feed as the console user's app would.
  void writeFeed(const std::string& content, uid_t owner = 501) {
    // Sets up the per-user folder as the app would, owned by 501 group 20, then gives the file the
    // chosen owner so a case can hand it to another user.
    fsys::create_directories(userDir);
    ASSERT_EQ(::chown(userDir.c_str(), 501, 20), 0);
    tavrin::testing::WriteFile(userDir + "/location.json", content, 0600);
    ASSERT_EQ(::chown((userDir + "/location.json").c_str(), owner, 20), 0);
  }
  Telemetry read(bool asRoot = true) {
    Telemetry t;
    t.LocationStatus = "unavailable";
    ReadLocationFeed(paths, asRoot, kNow, t);
    return t;
  }
  tavrin::testing::TempDir dir;
  std::unique_ptr<tavrin::testing::FakeMac> mac;
  platform::Paths paths;
  std::string userDir;
};

TEST_F(ReadFeedTest, ReadsAndPreparesTheFolders) {
  // The first read must create both folders itself even though no feed exists yet.
  ASSERT_FALSE(fsys::exists(paths.telemetryDir));
  EXPECT_EQ(read().LocationStatus, "unavailable");  // no file yet
  // The folders were made: the per-user one private to the console user.
  struct stat st{};
  ASSERT_EQ(::lstat(userDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // openFeed gave the folder to the console owner, so the fake console belongs to uid 501, group
  // 20.
  EXPECT_EQ(st.st_uid, 501u);
  EXPECT_EQ(st.st_gid, 20u);
  ASSERT_EQ(::lstat(paths.telemetryDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 022, 0u);

  writeFeed(feed("available", -5s, -20s));
  ::chmod(userDir.c_str(), 0755);  // put right again on the next read
  // The loosened 0755 is set back to 0700 by the fchmod in openFeed.
  Telemetry t = read();
  EXPECT_EQ(t.LocationStatus, "available");
  EXPECT_EQ(t.AccuracyM, 13.0);
  ASSERT_EQ(::lstat(userDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  writeFeed(feed("denied", -5s, -20s));
  t = read();
  EXPECT_EQ(t.LocationStatus, "denied");
  EXPECT_FALSE(t.Latitude);
}

TEST_F(ReadFeedTest, RefusedFiles) {
  struct Case {
    const char* name;
    std::function<void()> setup;
  } cases[] = {
      {"control: a proper feed is read", [&] { writeFeed(feed("available", -5s, -20s)); }},
      {"file is a link",
       [&] {
         // The empty feed first makes the folder with the right owner; the file is then swapped
         // for a link to a valid, correctly owned feed, so only O_NOFOLLOW refuses it.
         writeFeed("");
         fsys::remove(userDir + "/location.json");
         tavrin::testing::WriteFile(dir / "real.json", feed("available", -5s, -20s));
         ::chown((dir / "real.json").c_str(), 501, 20);
         fsys::create_symlink(dir / "real.json", userDir + "/location.json");
       }},
      {"file of another user", [&] { writeFeed(feed("available", -5s, -20s), 502); }},
      {"file larger than 4096 bytes",
       [&] {
         // 4097 spaces after the opening brace keep the JSON valid but pass the size limit, so
         // only the fstat size check refuses it.
         std::string big = feed("available", -5s, -20s);
         big.insert(1, std::string(4097, ' '));
         writeFeed(big);
       }},
      {"file is a folder",
       [&] {
         // A directory named location.json opens read-only but is not a regular file.
         fsys::create_directories(userDir + "/location.json");
         ::chown((userDir + "/location.json").c_str(), 501, 20);
       }},
      {"per-user folder is a link",
       [&] {
         // The link target holds a valid feed, so only the O_DIRECTORY and O_NOFOLLOW open of the
         // per-user folder refuses it.
         fsys::create_directories(paths.telemetryDir);
         fsys::create_directories(dir / "elsewhere");
         tavrin::testing::WriteFile(dir / "elsewhere/location.json", feed("available", -5s, -20s));
         ::chown((dir / "elsewhere/location.json").c_str(), 501, 20);
         fsys::create_directory_symlink(dir / "elsewhere", userDir);
       }},
      {"telemetry folder writable by others",
       [&] {
         // 0777 here and 0775 in the next case each fail openFeed's check on group and other write
         // bits.
         writeFeed(feed("available", -5s, -20s));
         ::chmod(paths.telemetryDir.c_str(), 0777);
       }},
      {"telemetry folder writable by group",
       [&] {
         writeFeed(feed("available", -5s, -20s));
         ::chmod(paths.telemetryDir.c_str(), 0775);
       }},
      {"telemetry folder of another user",
       [&] {
         writeFeed(feed("available", -5s, -20s));
         ::chown(paths.telemetryDir.c_str(), 501, 20);
       }},
      {"telemetry folder is a link",
       [&] {
         // A full valid tree sits behind the link, so only the lstat directory test refuses it.
         fsys::create_directories(dir / "tele/501");
         ::chown((dir / "tele/501").c_str(), 501, 20);
         tavrin::testing::WriteFile(dir / "tele/501/location.json", feed("available", -5s, -20s));
         ::chown((dir / "tele/501/location.json").c_str(), 501, 20);
         fsys::create_directory_symlink(dir / "tele", paths.telemetryDir);
       }},
      {"login window owns the console",
       [&] {
         // uid 0 is below 500, so no feed is looked up.
         writeFeed(feed("available", -5s, -20s));
         ::chown(paths.console.c_str(), 0, 0);
       }},
  };
  for (const auto& c : cases) {
    // A fresh machine per case.
    mac.reset();
    fsys::remove_all(dir.path());
    fsys::create_directories(dir.path());
    mac = std::make_unique<tavrin::testing::FakeMac>(dir.path());
    c.setup();
    Telemetry t = read();
    // Only the case whose name starts with "control" expects the feed to be read, showing that the
    // setup itself yields a readable feed.
    bool control = std::string(c.name).rfind("control", 0) == 0;
    EXPECT_EQ(t.LocationStatus, control ? "available" : "unavailable") << c.name;
    EXPECT_EQ(t.Latitude.has_value(), control) << c.name;
  }
}

TEST_F(ReadFeedTest, WithoutRootTheFileIsReadInPlace) {
  writeFeed(feed("available", -5s, -20s));
  ::chmod(paths.telemetryDir.c_str(), 0777);  // folder rules apply to root only
  // The test still runs as root; asRoot=false alone selects the plain open in openFeed.
  EXPECT_EQ(read(/*asRoot=*/false).LocationStatus, "available");
  struct stat st{};
  ASSERT_EQ(::lstat(paths.telemetryDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u);  // and nothing was changed
}

}  // namespace
}  // namespace tavrin::telemetry
