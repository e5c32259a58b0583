/*
 * Tests enrollment parsing, reading and queueing. validFile builds a file that passes every check
 * at the fixed kNow and carries a fresh key pair's public key and key id. Each test changes one
 * thing, then checks the exact user-facing message, the bytes returned, or what lands in a
 * temporary state directory.
 */
#include "enrollment/enrollment.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/json.h"
#include "testing/testsupport.h"
#include "tools/signer/signer.h"

namespace tavrin::enrollment {
namespace {

using testing::TempDir;

// A fixed clock keeps the expiry checks independent of when the tests run; validFile expires one
// hour after it.
const Time kNow = FromUnix(1760000000);

json::OJson validFile(const signer::KeyPair& kp) {
  json::OJson j = json::OJson::object();
  j["format"] = "co.velmaro.agent-enrollment";
  j["version"] = 1;
  j["base_url"] = "https://mdm.example.com/";
  j["workspace"] = "Acme";
  j["device_name"] = "Studio Mac";
  j["device_id"] = 42;
  j["platform"] = "macos";
  j["role"] = "helper";
  j["enrollment_token"] = std::string(32, 't');
  j["expires_at"] = FormatRFC3339(kNow + std::chrono::hours(1));
  j["command_public_key"] = kp.PublicKeyB64();
  j["key_id"] = kp.KeyID();
  return j;
}

// Dumps the JSON and parses it as a macOS file at kNow.
Result<Profile> parse(const json::OJson& j) { return Parse(json::Dump(j), "macos", kNow); }

// Beyond the plain case, these inputs are also accepted: trailing white space, an empty key with
// any key_id, tokens of 32 and 256 bytes at both ends of the accepted range, and base addresses
// with an uppercase scheme, a port or a numeric host.
TEST(EnrollmentParse, AcceptsAValidFileAndTrimsTheSlash) {
  auto kp = signer::KeyPair::Generate().value();
  auto p = parse(validFile(kp));
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(p->BaseURL, "https://mdm.example.com");
  EXPECT_EQ(p->DeviceID, 42);
  EXPECT_EQ(p->KeyID, kp.KeyID());
  // White space after the object is fine.
  EXPECT_TRUE(Parse(json::Dump(validFile(kp)) + " \n\t\r\n", "macos", kNow).has_value());
  // No key: accepted whatever key_id says.
  auto noKey = validFile(kp);
  // An empty command_public_key skips the key checks, so a key_id that names no key still passes.
  noKey["command_public_key"] = "";
  noKey["key_id"] = "whatever";
  EXPECT_TRUE(parse(noKey).has_value());
  // Boundary lengths of the token.
  for (size_t n : {32u, 256u}) {
    auto j = validFile(kp);
    j["enrollment_token"] = std::string(n, 'x');
    EXPECT_TRUE(parse(j).has_value()) << n;
  }
  for (const char* url : {"https://mdm.example.com", "HTTPS://mdm.example.com:8443/",
                          "https://127.0.0.1:9443"}) {
    auto j = validFile(kp);
    j["base_url"] = url;
    EXPECT_TRUE(parse(j).has_value()) << url;
  }
}

// Each case alters one field of a valid file, so every other check passes and the message shows
// which check refused it.
TEST(EnrollmentParse, EveryRefusalInOrder) {
  auto kp = signer::KeyPair::Generate().value();
  auto other = signer::KeyPair::Generate().value();
  struct Case {
    std::string name;
    std::function<void(json::OJson&)> change;
    std::string message;
  };
  const std::string notTavrin = "This is not a Tavrin Agent enrollment file.";
  const std::string https = "The workspace must use a secure HTTPS address.";
  const std::string missing = "The enrollment file is missing its device or token.";
  const std::string badKey = "The enrollment signing key is invalid.";
  // A wrong type in version or expires_at fails the decode and gives the generic wrong-file
  // message, not that field's own check.
  std::vector<Case> cases = {
      {"version as string", [](auto& j) { j["version"] = "1"; }, "Choose the enrollment JSON downloaded from Tavrin."},
      {"expires not a time", [](auto& j) { j["expires_at"] = "tomorrow"; }, "Choose the enrollment JSON downloaded from Tavrin."},
      {"wrong format", [](auto& j) { j["format"] = "other"; }, notTavrin},
      {"version 2", [](auto& j) { j["version"] = 2; }, notTavrin},
      {"role", [](auto& j) { j["role"] = "admin"; }, notTavrin},
      {"platform", [](auto& j) { j["platform"] = "windows"; }, "This enrollment file is for a different operating system."},
      {"http", [](auto& j) { j["base_url"] = "http://mdm.example.com"; }, https},
      {"path", [](auto& j) { j["base_url"] = "https://mdm.example.com/api"; }, https},
      {"query", [](auto& j) { j["base_url"] = "https://mdm.example.com/?a=b"; }, https},
      {"fragment", [](auto& j) { j["base_url"] = "https://mdm.example.com/#x"; }, https},
      {"user info", [](auto& j) { j["base_url"] = "https://user:pw@mdm.example.com"; }, https},
      {"empty user", [](auto& j) { j["base_url"] = "https://@mdm.example.com"; }, https},
      {"no host", [](auto& j) { j["base_url"] = "https:///"; }, https},
      {"not a url", [](auto& j) { j["base_url"] = "mdm.example.com"; }, https},
      {"empty url", [](auto& j) { j["base_url"] = ""; }, https},
      {"short token", [](auto& j) { j["enrollment_token"] = std::string(31, 't'); }, missing},
      {"long token", [](auto& j) { j["enrollment_token"] = std::string(257, 't'); }, missing},
      {"device 0", [](auto& j) { j["device_id"] = 0; }, missing},
      {"expired now", [](auto& j) { j["expires_at"] = FormatRFC3339(kNow); }, "This enrollment file has expired. Download a new one from Tavrin."},
      {"no expiry", [](auto& j) { j.erase("expires_at"); }, "This enrollment file has expired. Download a new one from Tavrin."},
      {"uppercase key id", [&](auto& j) {
         // The uppercased id still names the same key, yet it is refused because the comparison is
         // exact.
         std::string id = kp.KeyID();
         for (auto& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         j["key_id"] = id;
       }, badKey},
      {"key id of other key", [&](auto& j) { j["key_id"] = other.KeyID(); }, badKey},
      {"key not base64", [](auto& j) { j["command_public_key"] = "not base64!"; }, badKey},
      {"key wrong size", [](auto& j) { j["command_public_key"] = Base64Std(std::string(31, 'k')); }, badKey},
  };
  for (const auto& c : cases) {
    // A fresh valid file per case keeps changes from piling up.
    auto j = validFile(kp);
    c.change(j);
    auto p = parse(j);
    ASSERT_FALSE(p.has_value()) << c.name;
    EXPECT_EQ(p.error().Message(), c.message) << c.name;
  }
}

TEST(EnrollmentParse, SizeAndJsonShape) {
  auto kp = signer::KeyPair::Generate().value();
  std::string body = json::Dump(validFile(kp));
  // Pads the body with spaces to exactly 65536 bytes, the limit. One more byte is refused as too
  // large even though it is only white space.
  std::string exact = body + std::string(kMaxFileBytes - body.size(), ' ');
  ASSERT_EQ(exact.size(), 65536u);
  EXPECT_TRUE(Parse(exact, "macos", kNow).has_value());
  EXPECT_EQ(Parse(exact + " ", "macos", kNow).error().Message(), "Enrollment file is too large.");
  // Two objects back to back: the first parses, and the second is trailing junk.
  EXPECT_EQ(Parse(body + body, "macos", kNow).error().Message(),
            "The enrollment file contains invalid JSON.");
  EXPECT_EQ(Parse(body + "x", "macos", kNow).error().Message(),
            "The enrollment file contains invalid JSON.");
  // These fail before any field check: empty input, a non-object, a bare string, a cut object, a
  // bare word and a trailing comma.
  for (std::string bad : {"", "[1,2]", "\"text\"", "{\"format\":", "not json", "{\"a\":1,}"}) {
    EXPECT_EQ(Parse(bad, "macos", kNow).error().Message(),
              "Choose the enrollment JSON downloaded from Tavrin.")
        << bad;
  }
}

TEST(EnrollmentQueue, DigestGatesTheWrite) {
  TempDir dir;
  auto kp = signer::KeyPair::Generate().value();
  auto j = validFile(kp);
  // Queue parses at the real clock, so the expiry is set from Now() rather than kNow.
  j["expires_at"] = FormatRFC3339(Now() + std::chrono::hours(1));
  std::string bytes = json::Dump(j);
  std::string file = dir / "enroll.json";
  testing::WriteFile(file, bytes, 0644);
  std::string state = dir / "state";
  ASSERT_TRUE(testing::Exists(file));
  ::mkdir(state.c_str(), 0700);
  std::string pending = state + "/pending-enrollment.json";

  const std::string changed = "The file changed after it was selected. Choose it again.";
  // Three refusals: an empty digest, the right digest in uppercase, and the digest of other bytes.
  // None of them may create the pending file.
  EXPECT_EQ(Queue(file, "", state, "macos").error().Message(), changed);
  std::string digest = crypto::Sha256Hex(bytes);
  std::string upper = digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(Queue(file, upper, state, "macos").error().Message(), changed);
  EXPECT_EQ(Queue(file, crypto::Sha256Hex("other"), state, "macos").error().Message(), changed);
  EXPECT_FALSE(testing::Exists(pending));

  // The matching digest writes the bytes unchanged with mode 0600, whatever the source file's
  // 0644.
  ASSERT_TRUE(Queue(file, digest, state, "macos").has_value());
  EXPECT_EQ(testing::ReadFile(pending), bytes);
  EXPECT_EQ(testing::FileMode(pending), 0600u);

  // A directory opens, but fstat shows it is not a regular file.
  EXPECT_EQ(Queue(dir.path(), digest, state, "macos").error().Message(),
            "Choose a regular JSON file.");
  EXPECT_EQ(Queue(dir / "missing.json", digest, state, "macos").error().Message(),
            "The enrollment file could not be opened.");
  // A symbolic link to the reviewed file is followed.
  ASSERT_EQ(::symlink(file.c_str(), (dir / "link.json").c_str()), 0);
  EXPECT_TRUE(Queue(dir / "link.json", digest, state, "macos").has_value());
}

// Validation fails on the format, yet the bytes read are still returned.
TEST(EnrollmentRead, ReturnsBytesEvenWhenInvalid) {
  TempDir dir;
  testing::WriteFile(dir / "bad.json", "{\"format\":\"x\"}");
  ReadResult r = Read(dir / "bad.json", "macos");
  EXPECT_FALSE(r.profile.has_value());
  EXPECT_EQ(r.bytes, "{\"format\":\"x\"}");
}

}  // namespace
}  // namespace tavrin::enrollment
