/*
 * Checks the exact JSON the records encode to, including key order and omission of the credential
 * from a published snapshot, a token round trip through Unmarshal, and the inputs a notice
 * refuses. Each test builds its records inline and compares compact dumps as strings.
 */
#include "desktop/records.h"

#include <gtest/gtest.h>

namespace tavrin::desktop {
namespace {

TEST(Records, SnapshotKeysInOrderWithoutTheCredential) {
  Snapshot s;
  s.URL = "http://127.0.0.1:5000";
  s.Session = "tok";
  s.Support = Offer{.SessionID = "id", .SessionToken = std::string(64, 'x'), .Technician = "Ann",
                    .Mode = "view", .ExpiresAt = 1700000000};
  // Half a second of nanoseconds is written as ".5" with no trailing zeros.
  s.Restart = Notice{.ID = "u", .Application = "Editor", .CreatedAt = FromUnix(1700000000, 500000000)};
  EXPECT_EQ(json::DumpCompact(Encode(s)),
            R"({"url":"http://127.0.0.1:5000","session":"tok",)"
            R"("support":{"session_id":"id","technician":"Ann","mode":"view","expires_at":1700000000},)"
            R"("restart":{"id":"u","application":"Editor","created_at":"2023-11-14T22:13:20.5Z"}})");
}

TEST(Records, EmptySnapshotKeepsUrlAndSession) {
  // URL and session are always written, even when empty; support and restart appear only when set.
  EXPECT_EQ(json::DumpCompact(Encode(Snapshot{})), R"({"url":"","session":""})");
}

TEST(Records, OfferCarriesItsTokenOnlyWhenSet) {
  Offer o{.SessionID = "id", .SessionToken = "t", .Technician = "", .Mode = "control", .ExpiresAt = 5};
  EXPECT_EQ(json::DumpCompact(Encode(o)),
            R"({"session_id":"id","session_token":"t","technician":"","mode":"control","expires_at":5})");
  Offer back;
  // Encoding with a non-empty token and decoding it again keeps the token and expiry.
  ASSERT_TRUE(json::Unmarshal(json::DumpCompact(Encode(o)), back));
  EXPECT_EQ(back.SessionToken, "t");
  EXPECT_EQ(back.ExpiresAt, 5);
  // A number given as a string is a type mismatch and fails the decode.
  EXPECT_FALSE(json::Unmarshal(R"({"expires_at":"5"})", back));
}

TEST(Records, NoticeDecoding) {
  Notice n;
  ASSERT_TRUE(json::Unmarshal(
      R"({"id":"a","application":"B","created_at":"2024-01-02T03:04:05.123456789Z","x":1})", n));
  EXPECT_EQ(n.ID, "a");
  EXPECT_EQ(n.Application, "B");
  EXPECT_EQ(FormatRFC3339Nano(n.CreatedAt), "2024-01-02T03:04:05.123456789Z");
  // In turn: null, an array, a string, a numeric id, an unparseable time and truncated JSON, each
  // refused.
  for (const char* bad : {"null", "[]", "\"x\"", R"({"id":1})", R"({"created_at":"yesterday"})", "{"}) {
    EXPECT_FALSE(json::Unmarshal(bad, n)) << bad;
  }
}

}  // namespace
}  // namespace tavrin::desktop
