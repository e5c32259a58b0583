/*
 * Tests AgentModel against real files in a temporary folder, with a fake clock and a fake location
 * service passed in through AgentModel::Options. Each test writes an agent-status.json, and
 * sometimes a helper or a location feed, then calls refresh and checks the derived phase, message,
 * title, last-seen text and location state. The fixture's clock and location state are shared by
 * every model a test builds, so a test can read location->locationRequests after the model has
 * run.
 */
#include "app/shell/agentmodel.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include "app/testfakes.h"
#include "testing/testsupport.h"

namespace tavrin::app::shell {
namespace {

using app::testing::FakeClock;
using app::testing::FakeLocationService;
using app::testing::Rfc3339;
using tavrin::testing::TempDir;
using tavrin::testing::WriteFile;

class AgentModelTest : public ::testing::Test {
 protected:
  // The preview variable is cleared before and after every test, so a value from the environment
  // or from the preview test cannot send the model to another file.
  void SetUp() override { qunsetenv("TAVRIN_AGENT_PREVIEW_STATUS"); }
  void TearDown() override { qunsetenv("TAVRIN_AGENT_PREVIEW_STATUS"); }

  std::unique_ptr<AgentModel> makeModel() { return makeModelIn(dir.path()); }
  // All paths sit under base, so a case that needs a clean folder can pass its own TempDir. The
  // location service is built from the fixture's shared state.
  std::unique_ptr<AgentModel> makeModelIn(const std::string& base) {
    AgentModel::Options o;
    o.statusPath = base + "/agent-status.json";
    o.helperPath = base + "/tavrin-device-helper";
    o.locationFeedPath = base + "/location.json";
    o.tempDir = QString::fromStdString(base);
    o.now = clock.fn();
    o.locationService = std::make_unique<FakeLocationService>(location);
    return std::make_unique<AgentModel>(std::move(o));
  }

  void writeStatus(const std::string& json) { WriteFile(dir / "agent-status.json", json); }

  // A status written `ageSeconds` ago.
  std::string statusAged(double ageSeconds, const std::string& extra = R"("next_checkin_seconds":60,)") {
    // For an age of 95 the instant is clock.now minus 95000 ms. extra is spliced in before
    // "enrolled", so it must end with a comma or be empty.
    QDateTime at = clock.now.addMSecs(qint64(-ageSeconds * 1000));
    return R"({"phase":"connected","message":"Connected to Tavrin. Checking for commands automatically.",)" +
           extra + R"("enrolled":true,"signing_ready":true,"updated_at":")" + Rfc3339(at) + R"("})";
  }

  TempDir dir;
  FakeClock clock;
  std::shared_ptr<FakeLocationService::State> location = std::make_shared<FakeLocationService::State>();
};

TEST_F(AgentModelTest, InitialState) {
  auto m = makeModel();
  EXPECT_EQ(m->status().phase, "not_enrolled");
  EXPECT_EQ(m->status().message, kInitialMessage);
  EXPECT_EQ(m->locationMessage(), QStringLiteral("Waiting for location status\u2026"));
  EXPECT_FALSE(m->busy());
  EXPECT_FALSE(m->profile());
  EXPECT_FALSE(m->error());
}

// The cases pin the edges of the staleness check. With a 60 s interval, 90 s is fresh and 95 s is
// stale; with no interval, 90 s is fresh and 91 s is stale. A 300 s interval still accepts 329 s,
// and the largest int64 interval keeps a million-second-old status fresh.
TEST_F(AgentModelTest, StalenessRule) {
  struct Case {
    const char* name;
    double age;
    std::string extra;
    bool stale;
  } cases[] = {
      {"95 s with interval 60", 95, R"("next_checkin_seconds":60,)", true},
      {"90 s with interval 60", 90, R"("next_checkin_seconds":60,)", false},
      {"91 s without interval", 91, "", true},
      {"90 s without interval", 90, "", false},
      {"329 s with interval 300", 329, R"("next_checkin_seconds":300,)", false},
      {"huge interval", 1e6, R"("next_checkin_seconds":9223372036854775807,)", false},
  };
  for (const auto& c : cases) {
    auto m = makeModel();
    writeStatus(statusAged(c.age, c.extra));
    m->refresh();
    if (c.stale) {
      EXPECT_EQ(m->status().phase, "stopped") << c.name;
      EXPECT_EQ(m->status().message, kStaleMessage) << c.name;
      EXPECT_EQ(m->title(), QStringLiteral("Agent is not responding")) << c.name;
      // The other fields keep the file's values.
      EXPECT_EQ(m->status().enrolled, true) << c.name;
    } else {
      EXPECT_EQ(m->status().phase, "connected") << c.name;
      EXPECT_EQ(m->title(), QStringLiteral("Connected")) << c.name;
    }
  }
}

// Only an updated_at that Timestamp accepts is aged. A time without a zone, or no updated_at at
// all, leaves the phase alone even though the date is decades old.
TEST_F(AgentModelTest, UpdatedAtWithoutZoneOrAbsentIsNeverStale) {
  for (const char* json :
       {R"({"phase":"offline","message":"m","updated_at":"2000-01-01T00:00:00"})",
        R"({"phase":"offline","message":"m"})"}) {
    auto m = makeModel();
    writeStatus(json);
    m->refresh();
    EXPECT_EQ(m->status().phase, "offline") << json;
  }
}

// Without a decodable status the phase depends only on whether the helper exists: stopped without
// it, update_required with it. A file missing "message" counts the same as no file.
TEST_F(AgentModelTest, MissingOrUnreadableFile) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    bool helperPresent;
    const char* phase;
    const char* message;
    const char* title;
  } cases[] = {
      {"missing, no daemon", nullptr, false, "stopped", kStoppedMessage, "Agent is not responding"},
      {"missing, daemon present", nullptr, true, "update_required", kUpdateRequiredMessage,
       "Agent update required"},
      {"undecodable, daemon present", R"({"phase":"connected"})", true, "update_required",
       kUpdateRequiredMessage, "Agent update required"},
      {"not JSON, no daemon", "garbage", false, "stopped", kStoppedMessage, "Agent is not responding"},
  };
  for (const auto& c : cases) {
    // Each case gets its own folder, so a helper or status file from one case cannot leak into the
    // next.
    TempDir d;
    if (c.content != nullptr) WriteFile(d / "agent-status.json", c.content);
    if (c.helperPresent) WriteFile(d / "tavrin-device-helper", "#!/bin/sh\n", 0755);
    // A feed left from earlier is removed: these phases count as not enrolled.
    WriteFile(d / "location.json", "{}", 0600);
    auto m = makeModelIn(d.path());
    m->refresh();
    EXPECT_EQ(m->status().phase, c.phase) << c.name;
    EXPECT_EQ(m->status().message, c.message) << c.name;
    EXPECT_EQ(m->title().toStdString(), c.title) << c.name;
    EXPECT_FALSE(m->status().version) << c.name;
    EXPECT_FALSE(m->location().active()) << c.name;
    EXPECT_FALSE(tavrin::testing::Exists(d / "location.json")) << c.name;
  }
}

// A helper without the execute bit gives stopped, the same as no helper, not update_required.
TEST_F(AgentModelTest, AHelperThatIsNotExecutableCountsAsMissing) {
  WriteFile(dir / "tavrin-device-helper", "data", 0644);
  auto m = makeModel();
  m->refresh();
  EXPECT_EQ(m->status().phase, "stopped");
}

// The preview file wins over a fresh status file. Although it says enrolled, the fake service sees
// no location request and no feed is written.
TEST_F(AgentModelTest, PreviewVariableReplacesTheStatusFileAndSwitchesLocationOff) {
  WriteFile(dir / "preview.json",
            R"({"phase":"revoked","message":"Removed.","enrolled":true,"updated_at":")" +
                Rfc3339(clock.now) + R"("})");
  writeStatus(statusAged(1));
  qputenv("TAVRIN_AGENT_PREVIEW_STATUS", QByteArray::fromStdString(dir / "preview.json"));
  auto m = makeModel();
  m->refresh();
  EXPECT_EQ(m->status().phase, "revoked");
  EXPECT_EQ(m->title(), QStringLiteral("Device no longer managed"));
  // Enrolled, but no location is requested or written in a preview.
  EXPECT_EQ(location->locationRequests, 0);
  EXPECT_FALSE(tavrin::testing::Exists(dir / "location.json"));

  // Pointing the variable at a missing file gives stopped, because the fixture folder holds no
  // helper.
  qputenv("TAVRIN_AGENT_PREVIEW_STATUS", QByteArray::fromStdString(dir / "missing.json"));
  m->refresh();
  EXPECT_EQ(m->status().phase, "stopped");
}

// An explicit enrolled value decides whether location is active. Without it, connected and offline
// count as enrolled and connecting does not.
TEST_F(AgentModelTest, EnrollmentFallsBackToThePhase) {
  struct Case {
    const char* json;
    bool active;
  } cases[] = {
      {R"({"phase":"connected","message":"m"})", true},
      {R"({"phase":"offline","message":"m"})", true},
      {R"({"phase":"connecting","message":"m"})", false},
      {R"({"phase":"connected","message":"m","enrolled":false})", false},
      {R"({"phase":"not_enrolled","message":"m","enrolled":true})", true},
  };
  for (const auto& c : cases) {
    auto m = makeModel();
    writeStatus(c.json);
    m->refresh();
    EXPECT_EQ(m->location().active(), c.active) << c.json;
  }
}

TEST_F(AgentModelTest, EveryRefreshNotifiesAndCallsOnRefresh) {
  auto m = makeModel();
  writeStatus(statusAged(1));
  int refreshes = 0;
  m->onRefresh = [&] { ++refreshes; };
  QSignalSpy changed(m.get(), &AgentModel::changed);
  m->refresh();
  m->refresh();  // nothing changed, still assigned and announced
  EXPECT_EQ(refreshes, 2);
  // The signal is checked as at least two, not exactly two, so extra emissions within a refresh do
  // not fail the test.
  EXPECT_GE(changed.count(), 2);
}

// These options leave now unset and point the helper at a missing file.
TEST_F(AgentModelTest, StartPollsOnATimer) {
  AgentModel::Options o;
  o.statusPath = dir / "agent-status.json";
  o.helperPath = dir / "none";
  o.locationFeedPath = dir / "location.json";
  o.locationService = std::make_unique<FakeLocationService>(location);
  o.refreshIntervalMs = 50;
  AgentModel m(std::move(o));
  m.start();
  // start reads at once, so the phase is already stopped before any status file exists.
  EXPECT_EQ(m.status().phase, "stopped");
  WriteFile(dir / "agent-status.json",
            R"({"phase":"offline","message":"Server unreachable. Retrying automatically."})");
  // The file appears only after start, so reaching offline shows that the 50 ms timer read it
  // again.
  EXPECT_TRUE(app::testing::WaitFor([&] { return m.status().phase == "offline"; }));
}

TEST_F(AgentModelTest, LastSeenFollowsTheStatus) {
  auto m = makeModel();
  writeStatus(R"({"phase":"connected","message":"m","last_checkin":")" +
              Rfc3339(clock.now.addSecs(-120)) + R"("})");
  m->refresh();
  // 120 s before the fake clock falls in the minute unit, giving 120 / 60 = 2.
  EXPECT_EQ(m->lastSeen(), QStringLiteral("2 minutes ago"));
}

}  // namespace
}  // namespace tavrin::app::shell
