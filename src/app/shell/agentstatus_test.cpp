/*
 * Tests the status decoder, the timestamp parser and the derived texts as pure functions on fixed
 * inputs, with no files or model involved. Every expected instant is built in UTC, so comparisons
 * are exact.
 */
#include "app/shell/agentstatus.h"

#include <gtest/gtest.h>

namespace tavrin::app::shell {
namespace {

// Every key the decoder knows is set, plus an unknown "extra" array that decoding must ignore.
TEST(AgentStatusTest, DecodesEveryKeyTheDaemonWrites) {
  auto s = DecodeAgentStatus(
      R"({"base_url":"https://mdm.example.com","browser_history_enabled":true,"device_id":42,)"
      R"("device_name":"Ada's Mac","enrolled":true,"last_checkin":"2026-03-01T11:59:00.5Z",)"
      R"("message":"Connected to Tavrin. Checking for commands automatically.",)"
      R"("next_checkin_seconds":300,"phase":"connected","signing_ready":true,)"
      R"("updated_at":"2026-03-01T11:59:00.5Z","version":"0.4.3","workspace":"acme","extra":[1]})");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->phase, "connected");
  EXPECT_EQ(s->baseURL, "https://mdm.example.com");
  EXPECT_EQ(s->deviceID, 42);
  EXPECT_EQ(s->deviceName, "Ada's Mac");
  EXPECT_EQ(s->nextCheckinSeconds, 300);
  EXPECT_EQ(s->signingReady, true);
  EXPECT_EQ(s->browserHistoryEnabled, true);
  EXPECT_EQ(s->enrolled, true);
  EXPECT_EQ(s->version, "0.4.3");
  EXPECT_EQ(s->workspace, "acme");
}

// A null optional key behaves like an absent one and leaves its field empty.
TEST(AgentStatusTest, NullAndAbsentOptionalKeysAreAbsent) {
  auto s = DecodeAgentStatus(R"({"phase":"not_enrolled","message":"m","last_checkin":null})");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->lastCheckin);
  EXPECT_FALSE(s->nextCheckinSeconds);
  EXPECT_FALSE(s->enrolled);
  EXPECT_FALSE(s->signingReady);
}

// Integer fields refuse strings and fractions such as 60.5, and booleans refuse 1 and "true". A
// top-level array, trailing text and empty input also fail.
TEST(AgentStatusTest, RefusesWrongShapes) {
  const char* cases[] = {
      R"({"message":"m"})",                                    // phase missing
      R"({"phase":"connected"})",                              // message missing
      R"({"phase":null,"message":"m"})",                       // required null
      R"({"phase":1,"message":"m"})",                          // wrong type
      R"({"phase":"p","message":"m","device_id":"42"})",
      R"({"phase":"p","message":"m","next_checkin_seconds":60.5})",
      R"({"phase":"p","message":"m","signing_ready":"true"})",
      R"({"phase":"p","message":"m","enrolled":1})",
      R"({"phase":"p","message":"m","updated_at":5})",
      R"({"phase":"p","message":"m","base_url":false})",
      R"(["phase","message"])",
      R"({"phase":"p","message":"m"} trailing)",
      "",
  };
  for (const char* c : cases) EXPECT_FALSE(DecodeAgentStatus(c)) << c;
}

// Every accepted form denotes 12:00 UTC plus at most a millisecond part, with offsets removed in
// both directions. Fractions past three digits are cut, not rounded, so .123456789 gives 123 ms.
TEST(AgentStatusTest, TimestampReadsInternetDateTimesOnly) {
  QDateTime base(QDate(2026, 3, 1), QTime(12, 0, 0), Qt::UTC);
  struct Case {
    const char* text;
    std::optional<QDateTime> want;
  } cases[] = {
      {"2026-03-01T12:00:00Z", base},
      {"2026-03-01T12:00:00.250Z", base.addMSecs(250)},
      {"2026-03-01T12:00:00.123456789Z", base.addMSecs(123)},
      {"2026-03-01T13:30:00+01:30", base},
      {"2026-03-01T10:00:00-02:00", base},
      {"2026-03-01T12:00:00", std::nullopt},  // no zone
      {"2026-03-01", std::nullopt},           // no time
      {"2026-02-30T12:00:00Z", std::nullopt},
      {"2026-03-01T24:00:00Z", std::nullopt},
      {"2026-03-01T12:00:00.Z", std::nullopt},
      {"2026-03-01 12:00:00Z", std::nullopt},
      {"2026-03-01T12:00:00Zjunk", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = Timestamp(std::string(c.text));
    // ASSERT ends the test at the first case whose presence differs, so the values are compared
    // only when both exist.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.text;
    }
  }
  EXPECT_FALSE(Timestamp(std::nullopt));
}

// "Connected" with a capital and the empty phase show that matching is exact. A missing signing
// flag reads as not ready.
TEST(AgentStatusTest, TitleForEveryPhase) {
  struct Case {
    const char* phase;
    std::optional<bool> signing;
    const char* want;
  } cases[] = {
      {"connected", true, "Connected"},
      {"connected", false, "Connected \u00b7 signing key needed"},
      {"connected", std::nullopt, "Connected \u00b7 signing key needed"},
      {"connecting", std::nullopt, "Connecting"},
      {"offline", std::nullopt, "Offline \u00b7 retrying"},
      {"revoked", std::nullopt, "Device no longer managed"},
      {"enrollment_error", std::nullopt, "Enrollment needs attention"},
      {"stopped", std::nullopt, "Agent is not responding"},
      {"update_required", std::nullopt, "Agent update required"},
      {"not_enrolled", std::nullopt, "Not connected"},
      {"Connected", true, "Not connected"},
      {"", std::nullopt, "Not connected"},
  };
  for (const auto& c : cases) {
    AgentStatus s;
    s.phase = c.phase;
    s.signingReady = c.signing;
    EXPECT_EQ(Title(s), c.want) << c.phase;
  }
}

// An unparsable check-in reads as none. One second before now gives the singular, and a check-in
// an hour after now reads "in 1 hour".
TEST(AgentStatusTest, LastSeen) {
  QDateTime now(QDate(2026, 3, 1), QTime(12, 0, 0), Qt::UTC);
  AgentStatus s;
  EXPECT_EQ(LastSeen(s, now), "No check-in yet");
  s.lastCheckin = "yesterday";
  EXPECT_EQ(LastSeen(s, now), "No check-in yet");
  s.lastCheckin = "2026-03-01T11:58:00Z";
  EXPECT_EQ(LastSeen(s, now), "2 minutes ago");
  s.lastCheckin = "2026-03-01T11:59:59Z";
  EXPECT_EQ(LastSeen(s, now), "1 second ago");
  s.lastCheckin = "2026-02-26T12:00:00Z";
  EXPECT_EQ(LastSeen(s, now), "3 days ago");
  s.lastCheckin = "2026-03-01T13:00:00Z";
  EXPECT_EQ(LastSeen(s, now), "in 1 hour");
}

}  // namespace
}  // namespace tavrin::app::shell
