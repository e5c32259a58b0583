// The daemon's command line as users and the desktop app meet it.
#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "tests/e2e/harness.h"
#include "testing/testsupport.h"

namespace tavrin::e2e {
namespace {

// Standard output of every -version run is compared with this line in full.
const std::string kVersionLine = "tavrin-device-helper 0.4.3 (darwin/amd64)\n";
// Anchored to the start of the text: a YYYY/MM/DD date and an HH:MM:SS time, then a space. With
// regex_match, the whole of stderr must be one such line.
const std::string kLogPrefix = R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";

TEST(DaemonCli, VersionWinsOverEverything) {
  testing::TempDir dir;
  // The three sets cover the single-dash form, the double-dash form beside another flag, and
  // -version=true mixed with an import and a state folder. Every set must print the version and
  // exit 0.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-version"}, {"--version", "--service=install-service"},
        {"-arm", "-version=true", "-import-enrollment", "/nonexistent", "-state-dir", dir / "s"}}) {
    args.insert(args.begin(), Bin("tavrin-device-helper"));
    auto r = RunProgram(args, {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kVersionLine);
    EXPECT_EQ(r.err, "");
  }
  // The state folder was never created, so -version returns before any state is touched.
  EXPECT_FALSE(testing::Exists(dir / "s"));  // nothing touched
}

TEST(DaemonCli, ServiceRefusalHelpAndParseErrors) {
  // Stdout stays empty and the refusal is logged to stderr with exit status 1.
  auto r = RunProgram({Bin("tavrin-device-helper"), "-service", "install-service"}, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(std::regex_match(
      r.err, std::regex(kLogPrefix + "service action \"install-service\" not supported on darwin\n")))
      << r.err;

  // Help exits 0 and writes the usage text to stderr.
  r = RunProgram({Bin("tavrin-device-helper"), "-h"}, {});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("-state-dir string"), std::string::npos);

  // Each of these exits 2 with the usage text: an unknown flag, a non-boolean value for a boolean
  // flag, and a flag missing its value.
  for (std::string bad : {"-bogus", "--arm=maybe", "-state-dir"}) {
    r = RunProgram({Bin("tavrin-device-helper"), bad}, {});
    EXPECT_EQ(r.status, 2) << bad;
    EXPECT_NE(r.err.find("Usage of tavrin-device-helper:"), std::string::npos) << bad;
  }
}

TEST(DaemonCli, ImportRefusals) {
  testing::TempDir dir;
  // The file is well formed, with a 40-character token and a far expiry. Any refusal therefore
  // comes from the digest or user checks rather than the file's content.
  testing::WriteFile(dir / "e.json",
                     R"({"format":"co.velmaro.agent-enrollment","version":1,"base_url":"https://127.0.0.1:9",)"
                     R"("device_id":3,"platform":"macos","role":"helper","enrollment_token":")" +
                         std::string(40, 't') + R"(","expires_at":"2099-01-01T00:00:00Z"})");
  std::string state = dir / "state";
  // Empty digest: refused before anything is written.
  auto r = RunProgram({Bin("tavrin-device-helper"), "--import-enrollment", dir / "e.json",
                       "--state-dir", state, "--service", "install-service"},
                      {});
  // No --enrollment-sha256 was given, so the empty digest gets the same sentence as a mismatch.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("The file changed after it was selected. Choose it again."), std::string::npos)
      << r.err;
  EXPECT_FALSE(testing::Exists(state + "/pending-enrollment.json"));

  // This part runs only as root, because setpriv needs it to drop to user and group 65534 with no
  // supplementary groups.
  if (::geteuid() == 0) {
    // The same import as an ordinary user.
    r = RunProgram({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                    Bin("tavrin-device-helper"), "--import-enrollment", dir / "e.json",
                    "--state-dir", dir / "other", "--enrollment-sha256", "ab"},
                   {});
    EXPECT_EQ(r.status, 1);
    // The digest "ab" cannot match either, yet the user check is what answers, and the state
    // folder is never created.
    EXPECT_NE(r.err.find("Administrator approval is required."), std::string::npos) << r.err;
    EXPECT_FALSE(testing::Exists(dir / "other"));
  }
}

}  // namespace
}  // namespace tavrin::e2e
