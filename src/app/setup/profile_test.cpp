/*
 * Tests LoadEnrollmentFile by writing JSON into a temporary directory and loading it against a
 * fixed clock, then comparing the returned error sentence word for word. The table-driven test
 * starts from one valid object and changes a single field per case, so each case hits exactly one
 * check. Three sentences separate the outcomes: one for a file that breaks a rule or cannot be
 * opened as a regular file, one for an expired file, and one for content that cannot be parsed or
 * has the wrong types. A separate test covers the checks made on the file itself before parsing.
 */
#include "app/setup/profile.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "testing/testsupport.h"

namespace tavrin::app::setup {
namespace {

using tavrin::testing::TempDir;
using tavrin::testing::WriteFile;

// A fixed "now" keeps the expiry cases deterministic; validFile's expires_at lies exactly one day
// after it.
const QDateTime kNow(QDate(2026, 3, 1), QTime(12, 0, 0), Qt::UTC);
// The sentences are compared as exact strings, so any change to the loader's wording must be made
// here too.
constexpr const char* kInvalid = "Choose a macOS enrollment JSON downloaded from Tavrin.";
constexpr const char* kExpired = "This file has expired. Download a new enrollment file from Tavrin.";
constexpr const char* kUnreadable = "Choose an enrollment JSON downloaded from Tavrin.";

// The baseline passes every check: the token is exactly 32 characters, the minimum the cases
// accept, and the extra command_public_key key shows that unknown keys are tolerated.
json::OJson validFile() {
  return json::OJson{{"format", "co.velmaro.agent-enrollment"},
                     {"version", 1},
                     {"base_url", "https://mdm.example.com"},
                     {"workspace", "acme"},
                     {"device_name", "Ada's MacBook"},
                     {"device_id", 7},
                     {"platform", "macos"},
                     {"role", "helper"},
                     {"enrollment_token", std::string(32, 'k')},
                     {"expires_at", "2026-03-02T12:00:00Z"},
                     {"command_public_key", "ignored"}};
}

// Returns an empty string on success, so a case can expect "" for an accepted file. It overwrites
// the same e.json on each call, so repeated calls can share one TempDir.
QString load(const std::string& content, const TempDir& d) {
  WriteFile(d / "e.json", content);
  auto r = LoadEnrollmentFile(QString::fromStdString(d / "e.json"), kNow);
  return r ? QString() : r.error();
}

// The indented dump is compared byte for byte with r->bytes, so the loader must keep the file as
// read rather than re-serialise the parsed object.
TEST(ProfileTest, AcceptsAValidFileAndKeepsItsExactBytes) {
  TempDir d;
  std::string text = json::DumpIndent(validFile());
  WriteFile(d / "e.json", text);
  auto r = LoadEnrollmentFile(QString::fromStdString(d / "e.json"), kNow);
  ASSERT_TRUE(r) << r.error().toStdString();
  EXPECT_EQ(r->profile.deviceName, "Ada's MacBook");
  EXPECT_EQ(r->profile.baseURL, "https://mdm.example.com");
  EXPECT_EQ(r->bytes.toStdString(), text);
}

// Each row names a mutation of the valid file and the sentence expected for it; a null want means
// the file must load.
TEST(ProfileTest, EveryCheckAndItsSentence) {
  struct Case {
    const char* name;
    std::function<void(json::OJson&)> change;
    const char* want;  // nullptr: accepted
  } cases[] = {
      {"wrong format", [](auto& j) { j["format"] = "co.velmaro.agent-enrollment2"; }, kInvalid},
      {"version 2", [](auto& j) { j["version"] = 2; }, kInvalid},
      {"role", [](auto& j) { j["role"] = "Helper"; }, kInvalid},
      {"platform windows", [](auto& j) { j["platform"] = "windows"; }, kInvalid},
      {"device id 0", [](auto& j) { j["device_id"] = 0; }, kInvalid},
      {"device id negative", [](auto& j) { j["device_id"] = -3; }, kInvalid},
      {"http", [](auto& j) { j["base_url"] = "http://mdm.example.com"; }, kInvalid},
      {"scheme in capitals", [](auto& j) { j["base_url"] = "HTTPS://mdm.example.com"; }, kInvalid},
      {"no host", [](auto& j) { j["base_url"] = "https:///"; }, kInvalid},
      {"no slashes", [](auto& j) { j["base_url"] = "https:mdm.example.com"; }, kInvalid},
      {"user", [](auto& j) { j["base_url"] = "https://ada@mdm.example.com"; }, kInvalid},
      {"user and password", [](auto& j) { j["base_url"] = "https://a:b@mdm.example.com"; }, kInvalid},
      {"empty user", [](auto& j) { j["base_url"] = "https://@mdm.example.com"; }, kInvalid},
      {"query", [](auto& j) { j["base_url"] = "https://mdm.example.com/?a=1"; }, kInvalid},
      {"empty query", [](auto& j) { j["base_url"] = "https://mdm.example.com?"; }, kInvalid},
      {"empty fragment", [](auto& j) { j["base_url"] = "https://mdm.example.com/#"; }, kInvalid},
      {"path", [](auto& j) { j["base_url"] = "https://mdm.example.com/tenant"; }, kInvalid},
      {"not a URL", [](auto& j) { j["base_url"] = "https://mdm example.com"; }, kInvalid},
      {"single slash path", [](auto& j) { j["base_url"] = "https://mdm.example.com/"; }, nullptr},
      {"port", [](auto& j) { j["base_url"] = "https://127.0.0.1:8443"; }, nullptr},
      {"token 31", [](auto& j) { j["enrollment_token"] = std::string(31, 'k'); }, kInvalid},
      {"token of 32 multi-byte characters", [](auto& j) {
         std::string t;
         for (int i = 0; i < 32; ++i) t += "\u00e9";
         j["enrollment_token"] = t;
       }, nullptr},
      {"token long", [](auto& j) { j["enrollment_token"] = std::string(5000, 'k'); }, nullptr},
      {"expires without zone", [](auto& j) { j["expires_at"] = "2026-03-02T12:00:00"; }, kInvalid},
      {"expires date only", [](auto& j) { j["expires_at"] = "2026-03-02"; }, kInvalid},
      {"expired a second ago", [](auto& j) { j["expires_at"] = "2026-03-01T11:59:59Z"; }, kExpired},
      {"expires now", [](auto& j) { j["expires_at"] = "2026-03-01T12:00:00Z"; }, kExpired},
      {"expires with fraction", [](auto& j) { j["expires_at"] = "2026-03-01T12:00:00.5Z"; }, nullptr},
      // The first failing check decides: a wrong platform wins over expiry.
      {"order", [](auto& j) {
         // Both the platform and the expiry fail here, and the expected sentence is kInvalid
         // rather than kExpired.
         j["platform"] = "windows";
         j["expires_at"] = "2020-01-01T00:00:00Z";
       }, kInvalid},
      {"key missing", [](auto& j) { j.erase("workspace"); }, kUnreadable},
      {"key null", [](auto& j) { j["device_name"] = nullptr; }, kUnreadable},
      {"wrong type", [](auto& j) { j["device_id"] = "7"; }, kUnreadable},
      {"fractional version", [](auto& j) { j["version"] = 1.5; }, kUnreadable},
      {"not an object", [](auto& j) { j = json::OJson::array({1, 2}); }, kUnreadable},
  };
  // Every case runs even after a failure; the case name is streamed into the failure message to
  // identify it.
  for (const auto& c : cases) {
    TempDir d;
    // A fresh copy for each case keeps earlier mutations from leaking into later ones.
    json::OJson j = validFile();
    c.change(j);
    QString got = load(json::DumpCompact(j), d);
    // A null want is mapped to "" to match load's success value.
    EXPECT_EQ(got.toStdString(), c.want ? c.want : "") << c.name;
  }
}

TEST(ProfileTest, FileChecksBeforeReading) {
  TempDir d;
  EXPECT_EQ(load("this is not json", d).toStdString(), kUnreadable);

  // Exactly the limit is read (and then refused as JSON); one more byte is not.
  std::string padded = json::DumpCompact(validFile());
  // resize pads with trailing spaces, which is still valid JSON, to exactly 65536 bytes; that size
  // still loads with no error.
  padded.resize(65536, ' ');
  EXPECT_EQ(load(padded, d).toStdString(), "");
  // At 65537 bytes the file is refused with kInvalid, the file-level sentence, rather than
  // kUnreadable, so the size is checked before parsing.
  padded.push_back(' ');
  EXPECT_EQ(load(padded, d).toStdString(), kInvalid);

  // Loads a path as given, for targets that load's fixed e.json cannot express.
  auto refuse = [&](const std::string& path) {
    auto r = LoadEnrollmentFile(QString::fromStdString(path), kNow);
    return r ? std::string() : r.error().toStdString();
  };
  EXPECT_EQ(refuse(d.path()), kInvalid);                 // a directory
  EXPECT_EQ(refuse(d / "missing.json"), kInvalid);       // no size to ask for
  WriteFile(d / "real.json", json::DumpCompact(validFile()));
  // The link points at a valid file, so the refusal comes from the link itself and not from its
  // target.
  ASSERT_EQ(::symlink((d / "real.json").c_str(), (d / "link.json").c_str()), 0);
  EXPECT_EQ(refuse(d / "link.json"), kInvalid);          // a symbolic link
  // A process running as root can usually open a mode-0000 file anyway, so this case is skipped
  // there.
  if (::geteuid() != 0) {
    // The file exists and is a regular file but cannot be opened, which yields kUnreadable, unlike
    // the missing file above, which yields kInvalid.
    WriteFile(d / "secret.json", json::DumpCompact(validFile()), 0000);
    EXPECT_EQ(refuse(d / "secret.json"), kUnreadable);
  }
}

}  // namespace
}  // namespace tavrin::app::setup
