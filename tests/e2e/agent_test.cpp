// The daemon end to end: the real binary against the local management server
// over TLS on 127.0.0.1, with a fake machine root.
#include <signal.h>
#include <sys/stat.h>

#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/json.h"
#include "testing/fakemac/fakemac.h"
#include "testing/testsupport.h"
#include "tests/e2e/harness.h"
#include "tools/devserver/devserver.h"

namespace tavrin::e2e {
namespace {

using namespace std::chrono_literals;

// Fixture in which each test gets its own temporary folder, with the fake machine under dir/root
// and a fresh local server under dir/server. The members are filled in SetUp, and every test
// drives the real daemon binary against them.
class AgentE2E : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::unique_ptr<testing::FakeMac> mac;
  std::unique_ptr<devserver::Server> server;
  // support is the folder published for the desktop app, state is the daemon's state folder inside
  // it, and statusFile is the JSON status the daemon writes there.
  std::string support, state, statusFile;

  void SetUp() override {
    mac = std::make_unique<testing::FakeMac>(dir / "root");
    // Right after this, the folder is given mode 0755, as installed, so the status file can be
    // read by anyone.
    support = mac->Path("/Library/Application Support/Tavrin");
    ::chmod(support.c_str(), 0755);
    state = support + "/device-helper";
    statusFile = support + "/agent-status.json";
    devserver::Options so;
    so.dir = dir / "server";
    auto s = devserver::Server::Start(so);
    // A fatal failure here ends SetUp, and gtest then does not run the test body, so server is
    // never left null inside a test.
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server = std::move(*s);
  }

  // TAVRIN_TEST_ROOT points the daemon at the fake machine. SSL_CERT_FILE makes its TLS check
  // trust the local server's CA file.
  std::map<std::string, std::string> env() {
    return {{"TAVRIN_TEST_ROOT", mac->root()}, {"SSL_CERT_FILE", server->CAFile()}};
  }

  // The extra flags come after the state folder. For example, daemonArgs({"-once"}) gives {binary,
  // "-state-dir", state, "-once"}.
  std::vector<std::string> daemonArgs(std::vector<std::string> extra = {}) {
    std::vector<std::string> a = {Bin("tavrin-device-helper"), "-state-dir", state};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  // Each daemon writes its own log file, so a wait never sees an earlier run's lines.
  std::unique_ptr<Process> startDaemon(std::vector<std::string> extra = {}) {
    // Because of the pre-increment, logs are named daemon-1.log, daemon-2.log and so on.
    return std::make_unique<Process>(daemonArgs(extra), env(),
                                     dir / ("daemon-" + std::to_string(++daemons_) + ".log"));
  }

  // Issues an enrollment file and returns its path.
  std::string issueFile(json::Json body = json::Json::object()) {
    std::string path = dir / ("enroll-" + std::to_string(++files_) + ".json");
    // write_to tells the server where to write the file. The path is returned even when the call
    // failed, because EXPECT does not stop the test; the later import then fails.
    body["write_to"] = path;
    auto r = server->Call("POST", "/enrollments", body);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    return path;
  }

  RunResult import(const std::string& file, std::string digest = "") {
    // By default the digest is the file's own SHA-256, so the import's check passes. Passing any
    // other digest tests the refusal.
    if (digest.empty()) digest = crypto::Sha256Hex(testing::ReadFile(file));
    return RunProgram({Bin("tavrin-device-helper"), "--import-enrollment", file,
                       "--enrollment-sha256", digest, "--state-dir", state},
                      env());
  }

  json::Json status() {
    auto j = json::Parse(testing::ReadFile(statusFile));
    // If the file is missing or only half-written, the result is a null Json. That value is not an
    // object, so phaseIs returns false and WaitFor keeps polling.
    return j ? *j : json::Json();
  }
  bool phaseIs(const std::string& phase) {
    auto s = status();
    return s.is_object() && s.value("phase", "") == phase;
  }

  int files_ = 0;
  int daemons_ = 0;
};

TEST_F(AgentE2E, ImportWhileRunningEnrollsWithoutWaitingForTheInterval) {
  auto daemon = startDaemon();
  ASSERT_TRUE(WaitFor([&] { return phaseIs("not_enrolled"); }, 30s)) << daemon->Output();
  auto s = status();
  EXPECT_EQ(s["enrolled"], false);
  EXPECT_EQ(s["last_checkin"], nullptr);
  // An unenrolled daemon reports a 60-second interval.
  EXPECT_EQ(s["next_checkin_seconds"], 60);
  EXPECT_EQ(s["signing_ready"], false);
  // The status file is world-readable, so the app can read it.
  EXPECT_EQ(testing::FileMode(statusFile), 0644u);

  // The device_name sent to the server comes back in the status once enrolled.
  auto r = import(issueFile({{"device_name", "Studio Mac"}}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Enrollment imported. The background agent will connect shortly.\n");

  // The loop wakes for the queued file instead of sleeping out its minute.
  ASSERT_TRUE(WaitFor([&] { return phaseIs("connected"); }, 30s)) << daemon->Output();
  s = status();
  EXPECT_EQ(s["enrolled"], true);
  EXPECT_EQ(s["device_name"], "Studio Mac");
  EXPECT_EQ(s["workspace"], "Development workspace");
  EXPECT_EQ(s["signing_ready"], true);
  EXPECT_EQ(s["base_url"], server->URL());
  // The temporary enrollment file is removed after a successful enrollment. Contrast this with the
  // failure cases below, where it stays.
  EXPECT_FALSE(testing::Exists(state + "/enrolling.json"));
  auto agent = json::Parse(testing::ReadFile(state + "/agent.json")).value();
  EXPECT_EQ(agent["command_key_id"], server->KeyID());
  // The credentials file and the state folder are owner-only.
  EXPECT_EQ(testing::FileMode(state + "/agent.json"), 0600u);
  EXPECT_EQ(testing::FileMode(state), 0700u);
  // The token never appears in the log.
  std::string token = agent["agent_token"];
  EXPECT_EQ(daemon->Output().find(token), std::string::npos);

  // SIGTERM: an orderly stop with status 0, and the lock is free again.
  EXPECT_EQ(daemon->Stop(SIGTERM), 0) << daemon->Output();
  // The second daemon logs "checkin ok" in its own fresh log only if it got the state lock and
  // reused the saved enrollment.
  auto again = startDaemon();
  ASSERT_TRUE(WaitFor([&] { return again->Output().find("checkin ok") != std::string::npos; }, 30s))
      << again->Output();
  EXPECT_EQ(again->Stop(SIGINT), 0);
}

// RunProgram blocks until the second daemon exits. The regex is searched anywhere in stderr and
// checks only the text up to the final colon.
TEST_F(AgentE2E, SecondDaemonOnTheSameDirectoryIsRefused) {
  auto first = startDaemon();
  ASSERT_TRUE(WaitFor([&] { return phaseIs("not_enrolled"); }, 30s)) << first->Output();
  auto r = RunProgram(daemonArgs(), env());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(std::regex_search(
      r.err, std::regex("Cannot open agent state: agent state is already in use or cannot be locked: ")))
      << r.err;
  // Being refused leaves the first daemon running.
  EXPECT_TRUE(first->Running());
  EXPECT_EQ(first->Stop(SIGTERM), 0);
}

TEST_F(AgentE2E, OnceChecksInAndReportsTheInterval) {
  ASSERT_EQ(import(issueFile()).status, 0);
  // The server is set to 86400 seconds, yet the log line below expects 3600s. The daemon reports a
  // smaller interval than the server's setting.
  server->Call("POST", "/settings", {{"next_checkin_seconds", 86400}}).value();
  auto r = RunProgram(daemonArgs({"-once"}), env());
  ASSERT_EQ(r.status, 0) << r.err;
  // Without -arm, the daemon runs in dry-run mode.
  EXPECT_NE(r.err.find("mode: DRY-RUN (no accounts will be deleted)"), std::string::npos);
  EXPECT_NE(r.err.find("enrolled: device numeric id="), std::string::npos);
  EXPECT_NE(r.err.find("single check-in complete; server next_checkin=3600s"), std::string::npos)
      << r.err;

  // No enrollment and no token: the documented failure.
  testing::TempDir other;
  // The token is empty and the state folder is new, so the daemon has neither an enrollment nor a
  // token.
  testing::WriteFile(other / "install.json", R"({"base_url":"https://127.0.0.1:1","enrollment_token":""})", 0600);
  r = RunProgram({Bin("tavrin-device-helper"), "-once", "-state-dir", other / "state", "-install",
                  other / "install.json"},
                 env());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("checkin: no enrollment token in install.json and device not enrolled"),
            std::string::npos)
      << r.err;
}

// The first -once run enrolls the device and completes a check-in before any faults are set.
TEST_F(AgentE2E, ServerErrorsAndRevocation) {
  ASSERT_EQ(import(issueFile()).status, 0);
  ASSERT_EQ(RunProgram(daemonArgs({"-once"}), env()).status, 0);

  // From now on the server answers check-ins with HTTP 500, which the daemon reports as the
  // offline phase.
  server->Call("POST", "/faults", {{"endpoint", "checkin"}, {"status", 500}}).value();
  auto daemon = startDaemon();
  ASSERT_TRUE(WaitFor([&] { return phaseIs("offline"); }, 30s)) << daemon->Output();
  EXPECT_EQ(status()["message"],
            "Tavrin had a server error (HTTP 500). It will retry automatically; tell your "
            "administrator if it continues. Retrying automatically.");
  EXPECT_EQ(daemon->Stop(SIGTERM), 0);

  server->Call("POST", "/faults/clear").value();
  auto st = server->Call("GET", "/state").value();
  // This test issued only one enrollment on a fresh server, so the last device listed is this
  // device.
  int64_t device = st["devices"].back()["id"];
  server->Call("POST", "/devices/" + std::to_string(device) + "/delete").value();
  // After the server deleted the device, the next check-in exits with status 1 and marks the saved
  // credentials revoked. The token is blanked and the signing key is dropped.
  auto r = RunProgram(daemonArgs({"-once"}), env());
  EXPECT_EQ(r.status, 1);
  auto agent = json::Parse(testing::ReadFile(state + "/agent.json")).value();
  EXPECT_EQ(agent["revoked"], true);
  EXPECT_EQ(agent["agent_token"], "");
  EXPECT_FALSE(agent.contains("command_public_key"));
  EXPECT_EQ(status()["phase"], "revoked");
  EXPECT_EQ(status()["signing_ready"], false);

  // Assigning a new daemon destroys the stopped one. Its destructor sends SIGKILL only if the
  // process was never reaped.
  daemon = startDaemon();
  ASSERT_TRUE(WaitFor([&] {
    return phaseIs("revoked") &&
           status()["message"] == "This device was removed or its management access was revoked "
                                  "by an administrator. Import a new enrollment file to reconnect.";
  }, 30s)) << daemon->Output();
  // A new enrollment file brings it back.
  ASSERT_EQ(import(issueFile()).status, 0);
  // The running daemon, while revoked, picks up the newly imported file and connects again.
  ASSERT_TRUE(WaitFor([&] { return phaseIs("connected"); }, 30s)) << daemon->Output();
  EXPECT_EQ(daemon->Stop(SIGTERM), 0);
}

TEST_F(AgentE2E, BadEnrollmentFilesShowTheirSentence) {
  auto daemon = startDaemon();
  ASSERT_TRUE(WaitFor([&] { return phaseIs("not_enrolled"); }, 30s)) << daemon->Output();
  // Each case has the fields sent to the server, an optional edit of the file text, and the
  // message the status must show.
  struct Case {
    json::Json issue;
    std::function<void(std::string&)> tamper;
    std::string message;
  };
  // A negative expiry makes the file already expired. The third case rewrites device_id to 0 with
  // a regex.
  std::vector<Case> cases = {
      {{{"expires_in_seconds", -10}}, nullptr,
       "This enrollment file has expired. Download a new one from Tavrin."},
      {{{"platform", "windows"}}, nullptr, "This enrollment file is for a different operating system."},
      {json::Json::object(),
       [](std::string& text) { text = std::regex_replace(text, std::regex("\"device_id\":\\s*\\d+"), "\"device_id\":0"); },
       "The enrollment file is missing its device or token."},
  };
  // All cases share one running daemon.
  for (const auto& c : cases) {
    std::string file = issueFile(c.issue);
    std::string text = testing::ReadFile(file);
    if (c.tamper) c.tamper(text);
    // Queue it as the import mode would have, bypassing the import's own check.
    testing::WriteFile(state + "/pending-enrollment.json", text, 0600);
    // The phase stays enrollment_error from one case to the next, so the message must match too.
    // Without that check, the previous case's status would satisfy the wait.
    ASSERT_TRUE(WaitFor([&] {
      return phaseIs("enrollment_error") && status()["message"] == c.message;
    }, 30s)) << c.message << "\n" << testing::ReadFile(statusFile);
    // After a failed enrollment, enrolling.json is left in place.
    EXPECT_TRUE(testing::Exists(state + "/enrolling.json"));
  }
  // The import mode refuses a file that changed after review.
  std::string file = issueFile();
  // The digest of an unrelated string cannot match the file, so the import exits 1.
  auto r = import(file, crypto::Sha256Hex("something else"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("The file changed after it was selected. Choose it again."), std::string::npos);
  EXPECT_EQ(daemon->Stop(SIGTERM), 0);
}

TEST_F(AgentE2E, KeyChangeBetweenFileAndAnswerIsRefused) {
  std::string file = issueFile();
  // The merge replaces the signing key and key_id in the server's enroll answer. They then differ
  // from the values carried in the enrollment file.
  server->Call("POST", "/faults",
               {{"endpoint", "enroll"},
                {"merge", {{"command_public_key", "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="},
                           {"key_id", "0000000000000000"}}}})
      .value();
  // The import checks only the file's digest, so it succeeds. The refusal comes at the check-in.
  ASSERT_EQ(import(file).status, 0);
  auto r = RunProgram(daemonArgs({"-once"}), env());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("The workspace signing key changed. Download a fresh enrollment file."),
            std::string::npos)
      << r.err;
  // The refused enrollment stores no credentials.
  EXPECT_FALSE(testing::Exists(state + "/agent.json"));
}

}  // namespace
}  // namespace tavrin::e2e
