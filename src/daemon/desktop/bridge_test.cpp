/*
 * Checks Bridge's state handling against a fake clock and a fake upstream server. The cases cover
 * offer validation and expiry, the published snapshot's contents and file mode, and restart
 * notices: how they are saved, read back and dropped by uptime. A relay test confirms that
 * trailing slashes are trimmed from the base URL. Every expiry is written relative to kStart,
 * where the fake clock begins, so moving the clock immediately changes what Offer and Pending see.
 */
#include "desktop/bridge.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "desktop/testutil.h"

namespace tavrin::desktop {
namespace {

using namespace testutil;
using tavrin::testing::Exists;
using tavrin::testing::FileMode;
using tavrin::testing::TempDir;
using tavrin::testing::ReadFile;
using tavrin::testing::WriteFile;

class BridgeTest : public ::testing::Test {
 protected:
  // Uses EXPECT rather than ASSERT because the helper returns a value. On failure it reports the
  // error message and returns nullptr.
  std::unique_ptr<Bridge> open(const std::string& publicPath) {
    auto b = Bridge::New(dirs.stateDir(), publicPath, TestHooks(clock, server.Func()));
    EXPECT_TRUE(b) << (b ? "" : b.error().Message());
    return b ? std::move(*b) : nullptr;
  }
  std::unique_ptr<Bridge> open() { return open(dirs.published()); }
  // The expiry is absolute: kStart plus expiresIn seconds, read against the fixture's clock.
  Status offer(Bridge& b, int64_t expiresIn, const std::string& id = kSessionID) {
    return b.Offer(kBase, id, kToken, "Ann Tech", "control", kStart + expiresIn);
  }

  Dirs dirs;
  FakeClock clock;
  FakeServer server;
};

// Boundary traces with now at kStart: 1260 passes because expiresAt - now <= 1260. 1261 fails on
// the lifetime limit. 0 fails because now < expiresAt is strict.
TEST_F(BridgeTest, OfferValidation) {
  struct Case {
    const char* name;
    std::string id;
    size_t tokenLen;
    std::string mode;
    int64_t expiresIn;
    bool ok;
  };
  const Case cases[] = {
      {"30 s ahead", kSessionID, 64, "control", 30, true},
      {"view mode, upper-case id", kOtherSessionID, 64, "view", 60, true},
      {"exactly 21 minutes", kSessionID, 64, "view", 1260, true},
      {"one second past 21 minutes", kSessionID, 64, "view", 1261, false},
      {"22 minutes", kSessionID, 64, "view", 22 * 60, false},
      {"ends now", kSessionID, 64, "view", 0, false},
      {"ended a second ago", kSessionID, 64, "view", -1, false},
      {"token of 63 bytes", kSessionID, 63, "view", 60, false},
      {"token of 65 bytes", kSessionID, 65, "view", 60, false},
      {"mode Control", kSessionID, 64, "Control", 60, false},
      {"empty mode", kSessionID, 64, "", 60, false},
      {"id without hyphens", "0f8fad5bd9cb469fa16570867728950e", 64, "view", 60, false},
      {"id with braces", "{0f8fad5b-d9cb-469f-a165-70867728950e}", 64, "view", 60, false},
      {"id with a trailing line feed", kSessionID + "\n", 64, "view", 60, false},
      {"id with a non-hex digit", "0f8fad5b-d9cb-469f-a165-70867728950g", 64, "view", 60, false},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh bridge, so an accepted earlier case cannot make later ones fail with
    // "another support invitation is open".
    auto b = open();
    Status s = b->Offer(kBase, c.id, std::string(c.tokenLen, 't'), "Ann", c.mode, kStart + c.expiresIn);
    EXPECT_EQ(bool(s), c.ok) << c.name;
    // A rejected offer must leave no invitation held.
    if (!c.ok) {
      EXPECT_EQ(s.error().Message(), "invalid or expired support invitation") << c.name;
      EXPECT_FALSE(b->Current().Support) << c.name;
    }
  }
}

TEST_F(BridgeTest, SecondOfferWhileOpenThenAfterExpiry) {
  auto b = open();
  ASSERT_TRUE(offer(*b, 30));
  Status second = b->Offer(kBase, kOtherSessionID, kToken, "Bo", "view", kStart + 600);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "another support invitation is open");
  EXPECT_EQ(b->Current().Support->SessionID, kSessionID);

  // At kStart + 30 the first offer's ExpiresAt equals now, so offerLive is false and it gets
  // replaced.
  clock.SetUnix(kStart + 30);  // the first one has just expired
  ASSERT_TRUE(b->Offer(kBase, kOtherSessionID, kToken, "Bo", "view", kStart + 600));
  EXPECT_EQ(b->Current().Support->SessionID, kOtherSessionID);
  EXPECT_EQ(b->Current().Support->Technician, "Bo");
}

// url and session are empty because Listen was never called. The token must not appear anywhere in
// the file, not even as an empty field of the support object.
TEST_F(BridgeTest, PublishedSnapshotHasTheOfferButNeverTheCredential) {
  auto b = open();
  ASSERT_TRUE(offer(*b, 300));
  EXPECT_EQ(FileMode(dirs.published()), 0644u);
  EXPECT_EQ(ReadFile(dirs.published()),
            R"({"url":"","session":"","support":{"session_id":")" + kSessionID +
                R"(","technician":"Ann Tech","mode":"control","expires_at":)" +
                std::to_string(kStart + 300) + "}}");
  EXPECT_EQ(ReadFile(dirs.published()).find(kToken), std::string::npos);
  EXPECT_FALSE(b->Current().Support->SessionToken.size());
  // Nothing else lands in the state directory for an invitation.
  EXPECT_FALSE(Exists(dirs.notice()));
}

// ClearSupport writes the empty snapshot even when nothing was published before.
TEST_F(BridgeTest, ClearSupportPublishesEvenWithNothingHeld) {
  auto b = open();
  EXPECT_FALSE(Exists(dirs.published()));
  b->ClearSupport();
  EXPECT_EQ(ReadFile(dirs.published()), R"({"url":"","session":""})");
  ASSERT_TRUE(offer(*b, 300));
  b->ClearSupport();
  EXPECT_EQ(ReadFile(dirs.published()), R"({"url":"","session":""})");
  EXPECT_FALSE(b->Pending());
  // Withdrawn means a new invitation may come at once.
  EXPECT_TRUE(b->Offer(kBase, kOtherSessionID, kToken, "Bo", "view", kStart + 60));
}

// With an empty public path, publish is a no-op, but the private notice file is still written.
TEST_F(BridgeTest, NoPublicPathPublishesNothing) {
  auto b = open("");
  ASSERT_TRUE(offer(*b, 300));
  ASSERT_TRUE(b->NoteRestart("cmd-1", "Editor"));
  b->ClearSupport();
  EXPECT_FALSE(Exists(dirs.published()));
  EXPECT_TRUE(Exists(dirs.notice()));  // the notice is still kept
}

// The parent directory does not exist, so publishing fails with an errno. Offer has already stored
// the invitation by then.
TEST_F(BridgeTest, WriteErrorsAreReturnedWithTheStateChanged) {
  auto b = open(dirs.tmp / "missing-dir/agent-desktop.json");
  Status s = offer(*b, 300);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Errno(), 0);
  EXPECT_TRUE(b->Current().Support);  // the invitation is held all the same
}

TEST_F(BridgeTest, NoteRestartSavesPrivatelyAndPublishes) {
  auto b = open();
  // The 250 ms advance appears as the .25 fraction in created_at, which shows the notice keeps
  // sub-second precision.
  clock.Advance(std::chrono::milliseconds(250));
  ASSERT_TRUE(b->NoteRestart("6f1c7c3e-0000-4000-8000-000000000001", "Editor"));
  const std::string notice =
      R"({"id":"6f1c7c3e-0000-4000-8000-000000000001","application":"Editor","created_at":"2026-03-01T10:00:00.25Z"})";
  EXPECT_EQ(ReadFile(dirs.notice()), notice);
  EXPECT_EQ(FileMode(dirs.notice()), 0600u);
  // The published snapshot embeds the same notice text under "restart".
  EXPECT_EQ(ReadFile(dirs.published()), R"({"url":"","session":"","restart":)" + notice + "}");

  // A later notice replaces the earlier one.
  ASSERT_TRUE(b->NoteRestart("second", "Mail"));
  EXPECT_EQ(b->Current().Restart->ID, "second");
  EXPECT_NE(ReadFile(dirs.notice()).find("\"Mail\""), std::string::npos);
}

// The state directory does not exist, so saving the notice fails and NoteRestart returns before
// publishing. The notice still counts for Pending.
TEST_F(BridgeTest, NoteRestartSaveFailureIsReturnedBeforePublishing) {
  TempDir other;
  auto b = Bridge::New(other / "no-such-state-dir", dirs.published(), TestHooks(clock));
  ASSERT_TRUE(b);
  Status s = (*b)->NoteRestart("x", "Editor");
  ASSERT_FALSE(s);
  EXPECT_FALSE(Exists(dirs.published()));
  EXPECT_TRUE((*b)->Pending());  // held in memory
}

TEST_F(BridgeTest, NoticeSurvivesANewBridgeButIsNotPublishedYet) {
  {
    auto b = open();
    ASSERT_TRUE(b->NoteRestart("cmd-1", "Editor"));
  }
  ::unlink(dirs.published().c_str());
  auto again = open();
  ASSERT_TRUE(again->Current().Restart);
  EXPECT_EQ(again->Current().Restart->ID, "cmd-1");
  EXPECT_EQ(again->Current().Restart->CreatedAt, FromUnix(kStart));
  EXPECT_FALSE(Exists(dirs.published()));
  EXPECT_TRUE(again->Pending());
}

// JSON that does not unmarshal into a Notice, including a literal null, rejects the file with one
// message.
TEST_F(BridgeTest, BadNoticeFileStopsConstruction) {
  WriteFile(dirs.notice(), R"({"id":7})", 0600);
  auto b = Bridge::New(dirs.stateDir(), dirs.published());
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "invalid restart notice");

  WriteFile(dirs.notice(), "null", 0600);
  b = Bridge::New(dirs.stateDir(), dirs.published());
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "invalid restart notice");

  // An unreadable notice (here a directory) is the read error itself.
  ::unlink(dirs.notice().c_str());
  // A directory in the notice's place gives a read error other than ENOENT, and New passes that
  // error through unchanged.
  ASSERT_EQ(::mkdir(dirs.notice().c_str(), 0700), 0);
  b = Bridge::New(dirs.stateDir(), dirs.published());
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Errno(), EISDIR);
}

// The notice is made at kStart and reconciled one hour later. Traces, with boot = 3600 - uptime -
// 5 s relative to the notice: 120 gives 3475, dropped. 7200 gives -3605, kept. 3604 gives -9,
// kept. 3595 gives 0, kept because of >=. 3594 gives 1, dropped.
TEST_F(BridgeTest, ReconcileUptime) {
  struct Case {
    const char* name;
    std::optional<int64_t> uptime;
    bool kept;
  };
  const Case cases[] = {
      {"restarted two minutes ago", 120, false},
      {"up for two hours", 7200, true},
      {"booted 4 s before the notice", 3604, true},
      {"booted 5 s after the notice: within the slack", 3595, true},
      {"booted 6 s after the notice", 3594, false},
      {"no uptime", std::nullopt, true},
  };
  for (const auto& c : cases) {
    // Fresh directories and a fresh clock per case keep one case's deleted notice or published
    // file out of the next.
    Dirs d;
    FakeClock clk;
    auto b = Bridge::New(d.stateDir(), d.published(), TestHooks(clk));
    ASSERT_TRUE(b);
    ASSERT_TRUE((*b)->NoteRestart("cmd-1", "Editor"));
    clk.Advance(std::chrono::hours(1));
    (*b)->ReconcileUptime(c.uptime);
    EXPECT_EQ(bool((*b)->Current().Restart), c.kept) << c.name;
    EXPECT_EQ(Exists(d.notice()), c.kept) << c.name;
    // The word "restart" is present in the published file exactly when the notice was kept.
    EXPECT_EQ(ReadFile(d.published()).find("restart") != std::string::npos, c.kept) << c.name;
  }
}

// With no notice held, ReconcileUptime returns before any arithmetic or publishing, so even
// extreme uptimes create no file.
TEST_F(BridgeTest, ReconcileUptimeWithoutNoticeTouchesNothing) {
  auto b = open();
  b->ReconcileUptime(10);
  EXPECT_FALSE(Exists(dirs.published()));
  b->ReconcileUptime(std::numeric_limits<int64_t>::max());
  b->ReconcileUptime(std::numeric_limits<int64_t>::min());
}

TEST_F(BridgeTest, Pending) {
  auto b = open();
  EXPECT_FALSE(b->Pending());
  ASSERT_TRUE(offer(*b, 30));
  EXPECT_TRUE(b->Pending());
  // At exactly ExpiresAt the offer no longer counts as pending.
  clock.SetUnix(kStart + 30);
  EXPECT_FALSE(b->Pending());  // expired
  ASSERT_TRUE(b->NoteRestart("cmd", "Editor"));
  EXPECT_TRUE(b->Pending());  // a notice alone is enough
}

// The relay's upstream URL is the trimmed base followed by a single
// "/api/v1/mdm/support/<id>/device", whatever number of slashes the offer carried.
TEST_F(BridgeTest, BaseURLLosesTrailingSlashes) {
  auto b = open();
  ASSERT_TRUE(b->Offer("https://mdm.example.test///", kSessionID, kToken, "A", "view", kStart + 60));
  auto r = b->HandleSupport(Context::Background(), SupportRequest(AppBody("poll")));
  ASSERT_TRUE(r);
  EXPECT_EQ(server.Last().url,
            "https://mdm.example.test/api/v1/mdm/support/" + kSessionID + "/device");
}

}  // namespace
}  // namespace tavrin::desktop
