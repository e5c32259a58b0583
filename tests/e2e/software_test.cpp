// Software deployments end to end: the local server queues signed "software"
// commands with fake installer packages, the real daemon downloads, checks and
// installs them on the fake machine, and the server records what came back.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "command/executed.h"
#include "testing/fakemac/fakemac.h"
#include "testing/fakemac/fakepkg.h"
#include "testing/testsupport.h"
#include "tests/e2e/device.h"
#include "tests/e2e/harness.h"
#include "tools/devserver/devserver.h"

namespace tavrin::e2e {
namespace {

using namespace std::chrono_literals;
using json::Json;
using json::OJson;

constexpr const char* kInterrupted =
    "error execution_interrupted: inspect the device before issuing another command";

Json openWindow();

class SoftwareE2E : public EnrolledDeviceTest {
 protected:
  int queued = 0;

  std::vector<std::string> daemonArgs(bool armed, bool once) {
    std::vector<std::string> args = {Bin("tavrin-device-helper"), "-state-dir", state};
    if (once) args.push_back("-once");
    if (armed) args.push_back("-arm");
    return args;
  }

  // One check-in cycle of the real daemon; its log is in the result's err.
  RunResult once(bool armed) {
    auto r = RunProgram(daemonArgs(armed, true), env(), std::chrono::seconds(180));
    EXPECT_EQ(r.status, 0) << r.err;
    return r;
  }

  // A fake installer package that puts `app` in place with this identity.
  static std::string pkgFor(const std::string& app, const std::string& id,
                            const std::string& version, const Json& extra = Json::object()) {
    Json m = {{"signed", true},
              {"signer", "Developer ID Installer: Example Corp (EXAMPLE123)"},
              {"package_id", id + ".pkg"},
              {"version", version},
              {"restart_action", "None"},
              {"bundle",
               {{"path", app},
                {"info", {{"CFBundleIdentifier", id}, {"CFBundleShortVersionString", version}}}}}};
    for (auto& [k, v] : extra.items()) m[k] = v;
    return fakemac::MakeFakePkg(m);
  }

  // The package record for that application; `over` replaces fields.
  static Json packageFor(const std::string& name, const std::string& id, const std::string& version,
                         const std::string& operation, const Json& over = Json::object()) {
    Json p = {{"name", name},
              {"identifier", id},
              {"app_path", "/Applications/" + name + ".app"},
              {"version", version},
              {"operation", operation},
              {"maintenance_window", openWindow()}};
    for (auto& [k, v] : over.items()) p[k] = v;
    return p;
  }

  std::string queue(Json body) {
    if (!body.contains("command_uuid")) {
      body["command_uuid"] = "00000000-0000-4000-8000-" + fmt::format("{:012d}", ++queued);
    }
    auto r = server->Call("POST", "/commands", body);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message()) << body.dump();
    return body["command_uuid"];
  }

  std::string queueSoftware(const std::string& artifact, const Json& package,
                            const Json& extra = Json::object()) {
    Json body = {{"action", "software"}, {"artifact_text", artifact}, {"package", package}};
    for (auto& [k, v] : extra.items()) body[k] = v;
    return queue(body);
  }

  // Whether the daemon's replay journal holds the command.
  bool recorded(const std::string& uuid) {
    auto store = command::OpenExecutedStore(state + "/" + command::kExecutedFileName);
    EXPECT_TRUE(store.has_value()) << store.error().Message();
    return store && (*store)->Seen(uuid);
  }

  // Start requests and artifact downloads the server saw for a deployment.
  std::pair<int, int> serverCounts(const std::string& uuid) {
    OJson c = server->Call("POST", "/software/" + uuid, Json::object()).value();
    return {c["starts"].get<int>(), c["downloads"].get<int>()};
  }

  // Runs of a fake tool whose arguments include `arg`.
  int toolRuns(const std::string& tool, const std::string& arg) {
    int n = 0;
    for (const auto& c : mac->Calls()) {
      if (c["tool"] != tool) continue;
      for (const auto& a : c["args"]) n += a == arg;
    }
    return n;
  }
  int installs() { return toolRuns("/usr/sbin/installer", "-target"); }
  int installerRuns() { return toolRuns("/usr/sbin/installer", "-pkg"); }

  // The version the installed bundle's property list names; empty when absent.
  std::string bundleVersion(const std::string& app) {
    std::string plist = mac->Path(app + "/Contents/Info.plist");
    if (!testing::Exists(plist)) return "";
    std::string text = testing::ReadFile(plist);
    const std::string key = "<key>CFBundleShortVersionString</key>";
    auto k = text.find(key);
    if (k == std::string::npos) return "?";
    auto b = text.find("<string>", k);
    auto e = text.find("</string>", b);
    if (b == std::string::npos || e == std::string::npos) return "?";
    b += 8;
    return text.substr(b, e - b);
  }

  // Private download folders left in the state directory.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(state, ec)) {
      std::string name = e.path().filename().string();
      if (name.rfind("tavrin-package-", 0) == 0) out.push_back(name);
    }
    return out;
  }

  void setToolFault(const std::string& tool, const Json& fault) {
    Json m = mac->Machine();
    if (fault.is_null()) {
      m.erase("faults");
    } else {
      m["faults"][tool] = fault;
    }
    mac->SetMachine(m);
  }

  // Events of one kind that the server logged for an endpoint.
  int serverLogged(const std::string& kind, const std::string& endpoint) {
    OJson log = server->Call("GET", "/log").value();
    int n = 0;
    for (const auto& e : log) n += e["kind"] == kind && e.value("endpoint", "") == endpoint;
    return n;
  }
};

// The current minute of the day in UTC.
int minuteNow() {
  auto now = std::chrono::floor<std::chrono::minutes>(Now().time_since_epoch()).count();
  return static_cast<int>(((now % 1440) + 1440) % 1440);
}

// Open all week except one minute twelve hours from now (every window leaves
// out at least one minute of the day), so a run near midnight still fits.
Json openWindow() {
  const int m = minuteNow();
  return {{"timezone", ""}, {"days", {1, 2, 3, 4, 5, 6, 7}}, {"start_minute", (m + 720) % 1440},
          {"end_minute", (m + 719) % 1440}};
}

// A window of one hour, four hours away from now (UTC) and not crossing
// midnight, so it is closed for the whole test.
Json closedWindow() {
  const int m = minuteNow();
  int start = m + 300 <= 1439 ? m + 240 : m - 300;
  return {{"timezone", ""}, {"days", {1, 2, 3, 4, 5, 6, 7}}, {"start_minute", start},
          {"end_minute", start + 60}};
}

TEST_F(SoftwareE2E, ResultTableEndToEnd) {
  // Unarmed: a valid package is answered as a dry run without any download.
  std::string dry = queueSoftware(pkgFor("/Applications/Dry Case.app", "com.example.dry", "1.0.0"),
                                  packageFor("Dry Case", "com.example.dry", "1.0.0", "install"));
  once(false);
  EXPECT_EQ(outcome(dry), "error dry_run: no application changes made");
  EXPECT_TRUE(recorded(dry));
  EXPECT_EQ(serverCounts(dry), std::make_pair(0, 0));
  EXPECT_EQ(bundleVersion("/Applications/Dry Case.app"), "");

  // Already on the machine for the update and the removal.
  fakemac::WriteFakeApp(mac->root(), "/Applications/Update Case.app",
                        {{"CFBundleIdentifier", "com.example.update"},
                         {"CFBundleShortVersionString", "1.0.0"}});
  fakemac::WriteFakeApp(mac->root(), "/Applications/Remove Case.app",
                        {{"CFBundleIdentifier", "com.example.remove"},
                         {"CFBundleShortVersionString", "3.1"}});

  struct Case {
    std::string name;
    std::string artifact;
    Json package;
    Json extra;
    std::string want;        // status + " " + message; empty: no result and no record
    std::string appVersion;  // the bundle's version afterwards; empty: absent
    bool restart = false;    // restart_required of an acknowledged result
  };
  const std::string installPkg = pkgFor("/Applications/Install Case.app", "com.example.install", "1.0.0");
  const std::string refusedPkg = pkgFor("/Applications/Refused Case.app", "com.example.refused", "1.0.0");
  const std::string windowPkg = pkgFor("/Applications/Window Case.app", "com.example.window", "1.0.0");
  const std::string digestPkg = pkgFor("/Applications/Digest Case.app", "com.example.digest", "1.0.0");
  const std::string bigPkg = pkgFor("/Applications/Oversize Case.app", "com.example.oversize", "1.0.0");
  std::vector<Case> cases = {
      {"install inside the window", installPkg,
       packageFor("Install Case", "com.example.install", "1.0.0", "install"), Json::object(),
       "acknowledged install verified for Install Case", "1.0.0"},
      {"update", pkgFor("/Applications/Update Case.app", "com.example.update", "2.0.0"),
       packageFor("Update Case", "com.example.update", "2.0.0", "update"), Json::object(),
       "acknowledged update verified for Update Case", "2.0.0"},
      {"remove", pkgFor("/Applications/Remove Case.app", "com.example.remove", "3.1"),
       packageFor("Remove Case", "com.example.remove", "3.1", "remove"), Json::object(),
       "acknowledged remove verified for Remove Case", ""},
      {"outside the window", windowPkg,
       packageFor("Window Case", "com.example.window", "1.0.0", "install",
                  {{"maintenance_window", closedWindow()}}),
       Json::object(), "", ""},
      {"approval refused", refusedPkg,
       packageFor("Refused Case", "com.example.refused", "1.0.0", "install"),
       {{"allowed", false}}, "", ""},
      {"wrong digest", digestPkg,
       packageFor("Digest Case", "com.example.digest", "1.0.0", "install",
                  {{"sha256", crypto::Sha256Hex(digestPkg + "tampered")}}),
       Json::object(), "error package SHA-256 or size mismatch; nothing installed", ""},
      {"unsigned installer",
       pkgFor("/Applications/Unsigned Case.app", "com.example.unsigned", "1.0.0", {{"signed", false}}),
       packageFor("Unsigned Case", "com.example.unsigned", "1.0.0", "install"), Json::object(),
       "error PKG signature verification failed; use a trusted signed package", ""},
      {"artifact larger than signed", bigPkg,
       packageFor("Oversize Case", "com.example.oversize", "1.0.0", "install",
                  {{"size_bytes", bigPkg.size() - 1}}),
       Json::object(), "error approved package download failed", ""},
      {"version 1 command", pkgFor("/Applications/Old Case.app", "com.example.old", "1.0.0"),
       packageFor("Old Case", "com.example.old", "1.0.0", "install"),
       {{"version", 1}, {"payload_b64", ""}},
       "error invalid signed package parameters", ""},
      {"failed validation", pkgFor("/Applications/Bad Case.app", "com.example.bad", "1.0.0"),
       packageFor("Bad Case", "com.example.bad", "1.0.0", "install",
                  {{"app_path", "/Users/alice/Bad Case.app"}}),
       Json::object(), "error invalid native application identity", ""},
      {"installer fails after approval",
       pkgFor("/Applications/Broken Case.app", "com.example.broken", "1.0.0", {{"install_fails", true}}),
       packageFor("Broken Case", "com.example.broken", "1.0.0", "install"), Json::object(),
       "error macOS installer failed", ""},
      {"install that needs a restart",
       pkgFor("/Applications/Restart Case.app", "com.example.restart", "4.2",
              {{"restart_action", "RequireRestart"}}),
       packageFor("Restart Case", "com.example.restart", "4.2", "install"), Json::object(),
       "acknowledged install verified for Restart Case", "4.2", true},
  };
  std::vector<std::string> uuids;
  for (const auto& c : cases) uuids.push_back(queueSoftware(c.artifact, c.package, c.extra));
  mac->ClearCalls();

  auto run = once(true);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string& uuid = uuids[i];
    SCOPED_TRACE(c.name);
    const std::string app = c.package.at("app_path").get<std::string>();
    if (c.want.empty()) {
      EXPECT_TRUE(results(uuid).empty()) << outcome(uuid);
      EXPECT_FALSE(recorded(uuid));
    } else {
      EXPECT_EQ(outcome(uuid), c.want);
      EXPECT_TRUE(recorded(uuid));
    }
    EXPECT_EQ(bundleVersion(app), c.appVersion);
    auto rs = results(uuid);
    if (!rs.empty() && rs[0]["status"] == "acknowledged") {
      EXPECT_EQ(rs[0].value("observed_version", ""), c.appVersion.empty() ? "" : c.appVersion);
      EXPECT_EQ(rs[0].value("restart_required", false), c.restart);
    }
  }
  // Outside its window the server is not even asked; a refusal comes after
  // the download and the checks, at the last moment before the change.
  EXPECT_EQ(serverCounts(uuids[3]), std::make_pair(0, 0));
  EXPECT_EQ(serverCounts(uuids[4]), std::make_pair(1, 1));
  // The installer ran for the approved installations only (install, update,
  // the failing one, the one needing a restart); the wrong digest and the
  // oversize artifact never even reached the signature check.
  EXPECT_EQ(installs(), 4);
  EXPECT_EQ(toolRuns("/usr/sbin/pkgutil", "--check-signature"), 6);
  // The person at the computer is told about the pending restart.
  std::string notice = testing::ReadFile(state + "/restart-notice.json");
  EXPECT_NE(notice.find(uuids.back()), std::string::npos) << notice;
  EXPECT_NE(notice.find("Restart Case"), std::string::npos) << notice;
  // The log names what actually failed under the fixed result text.
  EXPECT_NE(run.err.find("approved package download failed: package exceeds signed size"),
            std::string::npos)
      << run.err;
  EXPECT_TRUE(leftovers().empty());

  // The install again: not run again, the stored result is sent again.
  server->Call("POST", "/commands/" + uuids[0] + "/requeue").value();
  once(true);
  auto again = results(uuids[0]);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0], again[1]);
  EXPECT_EQ(installs(), 4);
  // Held-back deployments came back with this check-in and are still held back.
  EXPECT_TRUE(results(uuids[3]).empty());
  EXPECT_TRUE(results(uuids[4]).empty());
  EXPECT_EQ(serverCounts(uuids[4]), std::make_pair(2, 2));
}

// The daemon dies after the server approved and the installer started: the
// command comes back and is answered as interrupted, the installer is not run
// a second time, and the abandoned download folder is cleared at start.
TEST_F(SoftwareE2E, KilledAfterApprovalIsAnsweredAsInterrupted) {
  const std::string app = "/Applications/Killed Case.app";
  std::string uuid = queueSoftware(pkgFor(app, "com.example.killed", "1.0.0"),
                                   packageFor("Killed Case", "com.example.killed", "1.0.0", "install"));
  // The installer hangs, so the kill lands while it runs.
  setToolFault("/usr/sbin/installer", {{"sleep_ms", 15000}, {"exit", 0}});
  {
    Process daemon(daemonArgs(true, false), env(), dir / "daemon.log");
    ASSERT_TRUE(WaitFor([&] { return installerRuns() > 0; }, 120s)) << daemon.Output();
    EXPECT_EQ(daemon.Stop(SIGKILL), 128 + SIGKILL);
  }
  EXPECT_TRUE(recorded(uuid));
  EXPECT_TRUE(results(uuid).empty());
  EXPECT_EQ(leftovers().size(), 1u);
  setToolFault("/usr/sbin/installer", nullptr);
  const int runsBefore = installerRuns();

  once(true);
  EXPECT_EQ(outcome(uuid), kInterrupted);
  EXPECT_EQ(installerRuns(), runsBefore);
  EXPECT_EQ(installs(), 0);
  EXPECT_EQ(bundleVersion(app), "");
  EXPECT_TRUE(leftovers().empty());
  // One approval only: the answer came from the journal, not from a new run.
  EXPECT_EQ(serverCounts(uuid).first, 1);
}

// The daemon stops while the artifact is still downloading, before the
// server was asked to approve: nothing changed, so nothing is recorded or
// reported, and the next check-in carries out the deployment afresh. An
// orderly stop (SIGTERM) must not turn into a permanent "download failed".
TEST_F(SoftwareE2E, StopBeforeApprovalRunsAgainLater) {
  struct Case {
    const char* name;
    int sig;
    size_t leftoverFolders;  // after the stop, before the next start
  } cases[] = {{"SIGTERM", SIGTERM, 0}, {"SIGKILL", SIGKILL, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = fmt::format("Stopped {}", c.name);
    const std::string app = "/Applications/" + name + ".app";
    const std::string id = fmt::format("com.example.stopped{}", c.sig);
    std::string uuid = queueSoftware(pkgFor(app, id, "1.0.0"), packageFor(name, id, "1.0.0", "install"));
    server->Call("POST", "/faults/clear").value();
    server->Call("POST", "/faults", {{"endpoint", "artifact"}, {"times", 1}, {"delay_ms", 20000}}).value();
    mac->ClearCalls();
    const int faultsBefore = serverLogged("fault", "artifact");
    std::string logFile = dir / fmt::format("daemon-{}.log", c.sig);
    {
      Process daemon(daemonArgs(true, false), env(), logFile);
      ASSERT_TRUE(WaitFor([&] { return serverLogged("fault", "artifact") > faultsBefore; }, 120s)) << daemon.Output();
      int status = daemon.Stop(c.sig);
      EXPECT_EQ(status, c.sig == SIGTERM ? 0 : 128 + SIGKILL) << daemon.Output();
      if (c.sig == SIGTERM) {
        EXPECT_NE(daemon.Output().find("stopped before approval"), std::string::npos)
            << daemon.Output();
      }
    }
    EXPECT_TRUE(results(uuid).empty()) << outcome(uuid);
    EXPECT_FALSE(recorded(uuid));
    EXPECT_EQ(leftovers().size(), c.leftoverFolders);
    EXPECT_EQ(serverCounts(uuid).first, 0);

    once(true);
    EXPECT_EQ(outcome(uuid), fmt::format("acknowledged install verified for {}", name));
    EXPECT_EQ(bundleVersion(app), "1.0.0");
    EXPECT_EQ(installs(), 1);
    EXPECT_TRUE(leftovers().empty());
  }
}

}  // namespace
}  // namespace tavrin::e2e
