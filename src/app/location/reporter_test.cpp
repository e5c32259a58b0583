#include "app/location/reporter.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/json.h"
#include "app/testfakes.h"
#include "testing/testsupport.h"

namespace tavrin::app::location {
namespace {

using app::testing::FakeClock;
using app::testing::FakeLocationService;
using platform::LocationAuthorization;
using platform::Position;
using tavrin::testing::TempDir;

class ReporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qunsetenv("TAVRIN_AGENT_PREVIEW_STATUS");
    auto service = std::make_unique<FakeLocationService>(state);
    fake = service.get();
    LocationReporter::Options o;
    o.feedPath = dir / "location.json";
    o.now = clock.fn();
    reporter = std::make_unique<LocationReporter>(std::move(service), o);
    reporter->onStatus = [this](const QString& s) { sentences.push_back(s.toStdString()); };
  }
  void TearDown() override { qunsetenv("TAVRIN_AGENT_PREVIEW_STATUS"); }

  json::Json feed() {
    auto j = json::Parse(tavrin::testing::ReadFile(dir / "location.json"));
    return j ? *j : json::Json();
  }
  bool feedExists() { return tavrin::testing::Exists(dir / "location.json"); }
  Position at(qint64 secondsAgo, double accuracy = 35.5) {
    return Position{52.52, 13.405, accuracy, clock.now.addSecs(-secondsAgo)};
  }

  TempDir dir;
  FakeClock clock;
  std::shared_ptr<FakeLocationService::State> state = std::make_shared<FakeLocationService::State>();
  FakeLocationService* fake = nullptr;
  std::unique_ptr<LocationReporter> reporter;
  std::vector<std::string> sentences;
};

TEST_F(ReporterTest, FeedPathIsPerUser) {
  EXPECT_EQ(FeedPath("/Library/Application Support/Tavrin/agent-telemetry"),
            "/Library/Application Support/Tavrin/agent-telemetry/" + std::to_string(::getuid()) +
                "/location.json");
}

TEST_F(ReporterTest, FirstRefreshWritesUnavailableThenThePosition) {
  reporter->update(true);
  EXPECT_EQ(state->locationRequests, 1);
  json::Json j = feed();
  EXPECT_EQ(j["status"], "unavailable");
  EXPECT_EQ(j["updated_at"], "2026-03-01T12:00:00Z");
  EXPECT_FALSE(j.contains("latitude"));
  EXPECT_EQ(tavrin::testing::FileMode(dir / "location.json"), 0600u);
  EXPECT_EQ(sentences.back(), kUnavailableSentence);

  fake->onLocations({at(400), at(2)});  // the last one counts
  j = feed();
  EXPECT_EQ(j["status"], "available");
  EXPECT_EQ(j["latitude"], 52.52);
  EXPECT_EQ(j["longitude"], 13.405);
  EXPECT_EQ(j["accuracy_m"], 35.5);
  EXPECT_EQ(j["recorded_at"], "2026-03-01T11:59:58Z");
  EXPECT_EQ(j.size(), 6u);
  EXPECT_EQ(sentences.back(), kOnSentence);
}

TEST_F(ReporterTest, RequestsAreSpacedByAMinute) {
  reporter->update(true);
  clock.now = clock.now.addSecs(59);
  reporter->update(true);
  EXPECT_EQ(state->locationRequests, 1);
  clock.now = clock.now.addSecs(1);
  reporter->update(true);
  EXPECT_EQ(state->locationRequests, 2);
  // Coming to the front asks at once.
  reporter->foregrounded();
  EXPECT_EQ(state->locationRequests, 3);
}

TEST_F(ReporterTest, FixAgeLimit) {
  reporter->update(true);
  QDateTime measured = clock.now;
  fake->onLocations({at(0)});
  struct Case {
    qint64 age;
    const char* want;
  } cases[] = {{300, "available"}, {301, "unavailable"}};
  for (const auto& c : cases) {
    clock.now = measured.addSecs(c.age);
    reporter->foregrounded();
    EXPECT_EQ(feed()["status"], c.want) << c.age;
  }
}

TEST_F(ReporterTest, AnInvalidPositionKeepsThePreviousFix) {
  reporter->update(true);
  fake->onLocations({at(5)});
  fake->onLocations({at(1, -1)});
  EXPECT_EQ(feed()["recorded_at"], "2026-03-01T11:59:55Z");
}

TEST_F(ReporterTest, PermissionStates) {
  struct Case {
    const char* name;
    bool services;
    LocationAuthorization auth;
    const char* status;
    const char* sentence;
  } cases[] = {
      {"services off", false, LocationAuthorization::kAuthorized, "services_disabled",
       kServicesDisabledSentence},
      {"denied", true, LocationAuthorization::kDenied, "denied", kDeniedSettingsSentence},
      {"restricted", true, LocationAuthorization::kRestricted, "denied", kDeniedSettingsSentence},
      {"not determined", true, LocationAuthorization::kNotDetermined, "not_determined",
       kNotDeterminedSentence},
  };
  for (const auto& c : cases) {
    state->servicesEnabled = c.services;
    state->authorization = c.auth;
    reporter->foregrounded();
    reporter->update(true);
    reporter->foregrounded();
    json::Json j = feed();
    EXPECT_EQ(j["status"], c.status) << c.name;
    EXPECT_EQ(j.size(), 2u) << c.name;
    EXPECT_EQ(sentences.back(), c.sentence) << c.name;
  }
  EXPECT_EQ(std::string(kDeniedSettingsSentence),
            "Location access is off. Allow Tavrin Agent in System Settings \u2192 Privacy & "
            "Security \u2192 Location Services.");
  EXPECT_EQ(std::string(kNotDeterminedSentence),
            "Allow Tavrin Agent to report this device\u2019s location.");
}

TEST_F(ReporterTest, ThePromptIsAskedOnlyInFrontAndOncePerRun) {
  state->authorization = LocationAuthorization::kNotDetermined;
  state->appActive = false;
  reporter->update(true);
  EXPECT_EQ(feed()["status"], "not_determined");
  EXPECT_EQ(state->authorizationRequests, 0);
  state->appActive = true;
  reporter->foregrounded();
  EXPECT_EQ(state->authorizationRequests, 1);
  reporter->foregrounded();
  EXPECT_EQ(state->authorizationRequests, 1);
  // The button asks again.
  reporter->enableOrOpenSettings();
  EXPECT_EQ(state->authorizationRequests, 2);
  EXPECT_EQ(state->settingsOpened, 0);
  // Once decided, the button opens the settings instead.
  state->authorization = LocationAuthorization::kDenied;
  reporter->enableOrOpenSettings();
  EXPECT_EQ(state->settingsOpened, 1);
  // A permission change is picked up at once.
  state->authorization = LocationAuthorization::kAuthorized;
  fake->onAuthorizationChanged();
  EXPECT_EQ(feed()["status"], "unavailable");
}

TEST_F(ReporterTest, Errors) {
  reporter->update(true);
  fake->onLocations({at(10)});
  fake->onError(false);  // a passing failure: the recent fix stays reported
  EXPECT_EQ(feed()["status"], "available");
  fake->onError(true);
  EXPECT_EQ(feed()["status"], "denied");
  EXPECT_EQ(sentences.back(), kDeniedShortSentence);
  fake->onError(false);  // the fix was dropped
  EXPECT_EQ(feed()["status"], "unavailable");
}

TEST_F(ReporterTest, NotEnrolledRemovesTheFeedAndWritesNothingMore) {
  reporter->update(true);
  ASSERT_TRUE(feedExists());
  size_t said = sentences.size();
  reporter->update(false);
  EXPECT_FALSE(feedExists());
  EXPECT_EQ(state->stops, 1);
  fake->onLocations({at(1)});
  fake->onError(true);
  reporter->foregrounded();
  EXPECT_FALSE(feedExists());
  EXPECT_EQ(sentences.size(), said);  // the window keeps the last sentence
}

TEST_F(ReporterTest, PreviewRunsNeitherWriteNorRemove) {
  tavrin::testing::WriteFile(dir / "location.json", "{}", 0600);
  qputenv("TAVRIN_AGENT_PREVIEW_STATUS", "/nonexistent");
  reporter->update(false);
  EXPECT_EQ(tavrin::testing::ReadFile(dir / "location.json"), "{}");
  reporter->update(true);
  EXPECT_EQ(tavrin::testing::ReadFile(dir / "location.json"), "{}");
  EXPECT_EQ(state->locationRequests, 0);
}

TEST_F(ReporterTest, AMissingFolderIsNotAnError) {
  LocationReporter::Options o;
  o.feedPath = dir / "not-prepared/location.json";
  o.now = clock.fn();
  LocationReporter r(std::make_unique<FakeLocationService>(state), o);
  std::vector<std::string> said;
  r.onStatus = [&](const QString& s) { said.push_back(s.toStdString()); };
  r.update(true);
  EXPECT_EQ(said.size(), 1u);
  EXPECT_FALSE(tavrin::testing::Exists(dir / "not-prepared"));
}

}  // namespace
}  // namespace tavrin::app::location
