/*
 * Tests the PIN rule, the backoff schedule, the PIN hash parameters and the underlying PBKDF2
 * against published vectors. It also tests the stored record: exact text for locked and unlocked
 * records, round trips through ParseState, retry_after written in local time, and refusal of
 * damaged records with kInvalidState. lockedState supplies a valid locked record that several
 * tests change.
 */
#include "managedlock/state.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "testing/testsupport.h"

namespace tavrin::managedlock {
namespace {

Bytes filled(size_t n, uint8_t v) { return Bytes(n, v); }

TEST(PIN, Rule) {
  struct Case {
    std::string pin;
    bool ok;
  };
  // Rejected cases cover too short and too long, letters, surrounding whitespace, full-width
  // digits and an embedded NUL, which only a length-aware string reaches.
  std::vector<Case> cases = {
      {"123456", true},        {"000000000000", true},
      {"12345", false},        {"1234567890123", false},
      {"12345a", false},       {"", false},
      {"123456\n", false},     {" 123456", false},
      {"１２３４５６", false}, {std::string("123456\0", 7), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidPIN(c.pin), c.ok) << Quote(c.pin);
}

TEST(PIN, BackoffSchedule) {
  // want[n-1] is the wait for n failures: 2^n up to n=8, then 2^9=512 capped to 300.
  const int64_t want[] = {2, 4, 8, 16, 32, 64, 128, 256, 300, 300, 300};
  for (int64_t n = 1; n <= 11; ++n) EXPECT_EQ(Backoff(n).count(), want[n - 1]) << n;
  // The largest count must not overflow the shift; the clamp holds it at exponent 9.
  EXPECT_EQ(Backoff(std::numeric_limits<int64_t>::max()).count(), 300);
}

TEST(PIN, HashIsPbkdf2WithTheDocumentedParameters) {
  Bytes salt = filled(32, 7);
  auto got = DerivePIN("123456", salt);
  ASSERT_TRUE(got.has_value());
  // Computed with literal parameters so a change to kPINIterations or kHashSize fails here.
  auto want = crypto::Pbkdf2Sha256("123456", salt, 200000, 32);
  EXPECT_EQ(*got, *want);
  EXPECT_EQ(got->size(), 32u);
}

TEST(PIN, Pbkdf2AgainstPublishedVectors) {
  TAVRIN_REQUIRE_SHARED(shared);
  auto text = fs::ReadFile(shared + "/vectors/wycheproof/pbkdf2_hmacsha256_test.json");
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  auto doc = json::Parse(*text).value();
  int checked = 0;
  for (const auto& group : doc["testGroups"]) {
    for (const auto& t : group["tests"]) {
      SCOPED_TRACE(t["tcId"].get<int>());
      // Passwords are hex and may hold any byte, so they go to PBKDF2 as a raw byte view.
      Bytes password = DecodeHex(t["password"].get<std::string>()).value();
      Bytes salt = DecodeHex(t["salt"].get<std::string>()).value();
      auto dk = crypto::Pbkdf2Sha256(
          std::string_view(reinterpret_cast<const char*>(password.data()), password.size()), salt,
          t["iterationCount"].get<int>(), t["dkLen"].get<size_t>());
      bool valid = t["result"].get<std::string>() == "valid";
      if (valid) {
        ASSERT_TRUE(dk.has_value());
        EXPECT_EQ(HexLower(*dk), t["dk"].get<std::string>());
      } else {
        // An invalid vector passes if derivation fails or yields a different key.
        EXPECT_TRUE(!dk.has_value() || HexLower(*dk) != t["dk"].get<std::string>());
      }
      checked++;
    }
  }
  // Comparing with numberOfTests shows no vector was skipped.
  EXPECT_EQ(checked, doc["numberOfTests"].get<int>());
}

State lockedState() {
  State s;
  s.Locked = true;
  s.CommandUUID = "6f1c1f7e-0b0a-4c39-9d6f-3f8f4a1d2b11";
  s.Message = "Call IT";
  // Half a second past the whole second, written as the ".5" fraction in changed_at.
  s.ChangedAt = FromUnix(1767225600, 500000000);
  s.Salt = filled(32, 1);
  s.Hash = filled(32, 2);
  return s;
}

TEST(StateFile, LockedRecordFormat) {
  State s = lockedState();
  EXPECT_EQ(MarshalState(s),
            R"({"locked":true,"command_uuid":"6f1c1f7e-0b0a-4c39-9d6f-3f8f4a1d2b11",)"
            R"("message":"Call IT","changed_at":"2026-01-01T00:00:00.5Z",)"
            R"("salt":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=",)"
            R"("hash":"AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=",)"
            R"("retry_after":"0001-01-01T00:00:00Z"})");
  // Equality uses State's defaulted operator==, so every field, including the zero retry_after,
  // must come back unchanged.
  auto back = ParseState(MarshalState(s));
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, s);
}

TEST(StateFile, UnlockedRecordLeavesOutEmptyFields) {
  State s;
  s.CommandUUID = "abc";
  s.ChangedAt = FromUnix(1767225600);
  // Unlocked with no message, salt, hash or failures: only the always-written keys appear.
  EXPECT_EQ(MarshalState(s),
            R"({"locked":false,"command_uuid":"abc","changed_at":"2026-01-01T00:00:00Z",)"
            R"("retry_after":"0001-01-01T00:00:00Z"})");
}

TEST(StateFile, RetryAfterInLocalTimeWithOffset) {
  // TZ is restored before any assertion, so a failed check cannot leave the changed zone in place
  // for later tests.
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  State s = lockedState();
  s.Failures = 3;
  // Eight and a quarter seconds past the base instant; at +01:00 the local clock reads one hour
  // later.
  s.RetryAfter = FromUnix(1767225608, 250000000);  // winter: +01:00
  std::string text = MarshalState(s);
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
  EXPECT_NE(text.find(R"("failures":3,"retry_after":"2026-01-01T01:00:08.25+01:00")"),
            std::string::npos)
      << text;
  auto back = ParseState(text);
  ASSERT_TRUE(back.has_value());
  // The offset is honoured on reading, so the same instant comes back.
  EXPECT_EQ(back->RetryAfter, s.RetryAfter);
  EXPECT_EQ(back->Failures, 3);
}

TEST(StateFile, DamagedRecordsAreRefused) {
  std::string salt = Base64Std(filled(32, 1));
  std::string hash = Base64Std(filled(32, 2));
  std::string shortHash = Base64Std(filled(31, 2));
  auto rec = [&](const std::string& fields) { return "{" + fields + "}"; };
  std::string ok = R"("changed_at":"2026-01-01T00:00:00Z")";
  std::vector<std::pair<std::string, std::string>> cases = {
      {"not JSON", "locked"},
      {"not an object", "[]"},
      {"null", "null"},
      {"empty", ""},
      {"missing changed_at", rec(R"("locked":false)")},
      {"missing locked", rec(ok)},
      {"locked with a 31-byte hash",
       rec(R"("locked":true,"command_uuid":"x",)" + ok + R"(,"salt":")" + salt + R"(","hash":")" +
           shortHash + "\"")},
      {"locked without salt",
       rec(R"("locked":true,"command_uuid":"x",)" + ok + R"(,"hash":")" + hash + "\"")},
      {"locked without id",
       rec(R"("locked":true,)" + ok + R"(,"salt":")" + salt + R"(","hash":")" + hash + "\"")},
      {"salt not Base64",
       rec(R"("locked":true,"command_uuid":"x",)" + ok + R"(,"salt":"!!","hash":")" + hash + "\"")},
      {"locked as a string", rec(R"("locked":"true",)" + ok)},
      {"bad time", rec(R"("locked":false,"changed_at":"yesterday")")},
      {"negative failures", rec(R"("locked":false,)" + ok + R"(,"failures":-1)")},
      {"fractional failures", rec(R"("locked":false,)" + ok + R"(,"failures":1.5)")},
      {"trailing data", rec(R"("locked":false,)" + ok) + "x"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    auto s = ParseState(text);
    // Every case must fail, and the outer message must be exactly kInvalidState, with the reason
    // only in the wrapped cause.
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Message(), kInvalidState);
  }
}

// A minimal unlocked record opens; an absent retry_after is the zero time.
TEST(StateFile, UnlockedRecordWithoutSaltOpens) {
  auto s = ParseState(R"({"locked":false,"changed_at":"2026-01-01T00:00:00Z"})");
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_FALSE(s->Locked);
  EXPECT_TRUE(IsZero(s->RetryAfter));
}

}  // namespace
}  // namespace tavrin::managedlock
