/*
 * Tests the config module against real files in a temporary directory: creating and tightening the
 * state directory, install config load errors, token consumption with the exact text written,
 * agent state omission rules and round trip, malformed agent files, and device ID format. Expected
 * file contents are compared byte for byte, so any change to key order, indentation or omission
 * rules shows up here.
 */
#include "config/config.h"

#include <sys/stat.h>

#include <regex>

#include <gtest/gtest.h>

#include "testing/testsupport.h"

namespace tavrin::config {
namespace {

using testing::TempDir;

TEST(SecureStateDir, CreatesAndTightens) {
  TempDir dir;
  std::string state = dir / "a/b/state";
  ASSERT_TRUE(SecureStateDir(state).has_value());
  EXPECT_EQ(testing::FileMode(state), 0700u);
  // Masked with 0077 because parents get 0700 less the umask, not exactly 0700.
  EXPECT_EQ(testing::FileMode(dir / "a") & 0077u, 0u);  // parents are private too
  ::chmod(state.c_str(), 0755);
  // The directory already exists with 0755, so only the chmod step can bring it back to 0700.
  ASSERT_TRUE(SecureStateDir(state).has_value());
  EXPECT_EQ(testing::FileMode(state), 0700u);
  testing::WriteFile(dir / "file", "x");
  // A regular file at the path must be refused rather than treated as a directory.
  EXPECT_FALSE(SecureStateDir(dir / "file").has_value());
}

TEST(InstallConfig, LoadErrorsAndConsume) {
  TempDir dir;
  std::string path = dir / "install.json";
  // The read error is passed through unchanged, so its errno is still ENOENT.
  EXPECT_EQ(LoadInstallConfig(path).error().Errno(), ENOENT);

  testing::WriteFile(path, "{}");
  // "{}" parses, and then fails the base_url requirement.
  EXPECT_EQ(LoadInstallConfig(path).error().Message(), path + ": base_url is required");

  testing::WriteFile(path, R"({"base_url": 5})");
  auto bad = LoadInstallConfig(path);
  ASSERT_FALSE(bad.has_value());
  // A wrongly typed field is a decode error, reported with the "parse <path>: " prefix.
  EXPECT_EQ(bad.error().Message().rfind("parse " + path + ": ", 0), 0u);
  testing::WriteFile(path, R"({"base_url": "https://x", )");
  EXPECT_FALSE(LoadInstallConfig(path).has_value());
  EXPECT_FALSE(LoadInstallConfig(dir.path()).has_value());  // a directory

  // The unknown key "x" is ignored, and armed false is accepted.
  testing::WriteFile(path, R"({"base_url":"https://mdm.example","enrollment_token":"tok","armed":false,"x":1})");
  auto c = LoadInstallConfig(path);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->EnrollmentToken, "tok");
  ASSERT_TRUE(ConsumeEnrollmentToken(path, *c).has_value());
  // The token key stays with an empty value, armed false is left out, and there is no final
  // newline.
  EXPECT_EQ(testing::ReadFile(path),
            "{\n  \"base_url\": \"https://mdm.example\",\n  \"enrollment_token\": \"\"\n}");
  EXPECT_EQ(testing::FileMode(path), 0600u);

  c->Armed = true;
  ASSERT_TRUE(ConsumeEnrollmentToken(path, *c).has_value());
  // Once Armed is true, it is written after the token.
  EXPECT_EQ(testing::ReadFile(path),
            "{\n  \"base_url\": \"https://mdm.example\",\n  \"enrollment_token\": \"\",\n  \"armed\": true\n}");
}

TEST(AgentState, MissingFileGivesEmptyRecord) {
  TempDir dir;
  auto s = LoadAgentState(dir.path());
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE(s->Enrolled());
  EXPECT_TRUE(s->DeviceID.empty());
}

TEST(AgentState, OmissionRulesAndRoundTrip) {
  TempDir dir;
  AgentState s;
  s.Revoked = true;
  s.DeviceID = "0123456789abcdef0123456789abcdef";
  s.DeviceNumericID = 42;
  s.Platform = "macos";
  ASSERT_TRUE(SaveAgentState(dir / "state", s).has_value());
  // Of the optional fields only revoked appears; the always-written fields appear even when empty
  // or zero.
  EXPECT_EQ(testing::ReadFile(dir / "state/agent.json"),
            "{\n"
            "  \"revoked\": true,\n"
            "  \"device_id\": \"0123456789abcdef0123456789abcdef\",\n"
            "  \"device_numeric_id\": 42,\n"
            "  \"agent_token\": \"\",\n"
            "  \"platform\": \"macos\",\n"
            "  \"hostname\": \"\",\n"
            "  \"checkin_url\": \"\",\n"
            "  \"result_url\": \"\",\n"
            "  \"next_checkin_seconds\": 0\n"
            "}");
  EXPECT_EQ(testing::FileMode(dir / "state/agent.json"), 0600u);

  AgentState full = s;
  full.Revoked = false;
  full.BrowserHistory = true;
  full.EnrollmentHash = "ab";
  full.BaseURL = "https://mdm.example";
  // The characters < and & are escaped in the file, yet the record must still read back equal.
  full.Workspace = "Acme <R&D>";
  full.DeviceName = "Mac";
  full.AgentToken = "token";
  full.Hostname = "host";
  full.CheckinURL = "https://mdm.example/api/v1/mdm/agent/checkin";
  full.ResultURL = "https://mdm.example/api/v1/mdm/agent/result";
  full.NextCheckinSeconds = 60;
  full.CommandPublicKey = "key";
  full.CommandKeyID = "0011223344556677";
  ASSERT_TRUE(SaveAgentState(dir / "state", full).has_value());
  auto back = LoadAgentState(dir / "state");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, full);
  EXPECT_TRUE(back->Enrolled());
  std::string text = testing::ReadFile(dir / "state/agent.json");
  // The file starts with browser_history followed by enrollment_hash, because revoked, now false,
  // is left out.
  EXPECT_EQ(text.rfind("{\n  \"browser_history\": true,\n  \"enrollment_hash\"", 0), 0u);
  EXPECT_NE(text.back(), '\n');
}

TEST(AgentState, MalformedFileIsAParseError) {
  TempDir dir;
  // A string where an integer is expected is a parse error carrying the path prefix.
  testing::WriteFile(dir / "agent.json", R"({"device_numeric_id":"7"})");
  auto s = LoadAgentState(dir.path());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message().rfind("parse " + (dir / "agent.json") + ": ", 0), 0u);
  testing::WriteFile(dir / "agent.json", "{\"agent_token\":");
  EXPECT_FALSE(LoadAgentState(dir.path()).has_value());
}

TEST(DeviceID, FreshLowercaseHex) {
  auto a = GenerateDeviceID().value();
  auto b = GenerateDeviceID().value();
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{32}")));
  // Two random 16-byte IDs are expected to differ.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace tavrin::config
