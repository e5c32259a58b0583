// The local management server as a peer: the enrollment files it issues, the
// commands it signs, how strictly it reads what an agent sends, the support
// API as the technician and the device see it, and the executable with its
// admin interface.

#include "tools/devserver/devserver.h"

#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/transport.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/proc.h"
#include "base/timefmt.h"
#include "command/verifier.h"
#include "testing/testsupport.h"
#include "tools/devserver/http.h"

namespace tavrin::devserver {
namespace {

using json::Json;
using json::OJson;

class DevserverTest : public ::testing::Test {
 protected:
  // Each test gets a fresh server in its own temporary folder, so devices, queued commands and
  // settings never carry over between tests. A failed start aborts only this test through the
  // ASSERT.
  void SetUp() override {
    Options o;
    o.dir = dir_ / "server";
    auto s = Server::Start(o);
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    // SSL_CERT_FILE is overwritten for the whole process, so every later TLS request trusts the CA
    // this server just created rather than one left by an earlier test.
    setenv("SSL_CERT_FILE", server_->CAFile().c_str(), 1);
  }

  // On failure the error is recorded as a non-fatal expectation and an empty OJson comes back, so
  // the test keeps running and the checks that follow fail on their own.
  OJson call(std::string_view method, std::string_view path, const Json& body = Json::object()) {
    auto r = server_->Call(method, path, body);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : OJson();
  }

  // One raw request to the agent or support API.
  std::pair<int, Json> post(const std::string& path, const std::string& body,
                            const std::string& token = "",
                            const std::string& contentType = "application/json") {
    // Builds one exchange by hand so a test can send any body, token or content type, including
    // ones a real agent never would.
    api::Exchange ex;
    ex.method = "POST";
    ex.url = server_->URL() + path;
    ex.headers = {"Content-Type: " + contentType};
    // An empty token leaves out the Authorization header entirely; the 401 "token" case and the
    // enroll requests depend on this.
    if (!token.empty()) ex.headers.push_back("Authorization: Bearer " + token);
    // Only a pointer to the body is stored; the const reference parameter keeps the string alive
    // until Perform returns.
    ex.body = &body;
    auto a = api::Perform(Context::Background(), ex);
    EXPECT_TRUE(a) << a.error().Message();
    // Status 0 marks a transport failure, since no HTTP answer ever uses it.
    if (!a) return {0, Json()};
    auto j = json::Parse(a->body);
    // A body that is not JSON comes back wrapped as a JSON string, so callers can still dump it in
    // failure messages.
    return {a->status, j ? *j : Json(a->body)};
  }

  // Enrolls a new device; returns its agent token.
  std::string enroll() {
    // The enrollment file is issued with default values; its platform is macos, which is why the
    // enroll body claims macos.
    OJson file = call("POST", "/enrollments");
    auto [status, answer] =
        post("/api/v1/mdm/agent/enroll",
             fmt::format(R"({{"enrollment_token":"{}","platform":"macos","device_id":"d1"}})",
                         file["enrollment_token"].get<std::string>()));
    EXPECT_EQ(status, 200) << answer.dump();
    // A missing agent_token yields an empty string, so later bearer requests fail with 401 instead
    // of throwing.
    return answer.value("agent_token", "");
  }

  // dir_ is declared before server_, so server_ is destroyed first and stops before dir_'s
  // destructor runs.
  testing::TempDir dir_;
  std::unique_ptr<Server> server_;
};

TEST_F(DevserverTest, ListensOnLoopbackOnly) {
  EXPECT_TRUE(server_->URL().starts_with("https://127.0.0.1:"));
  EXPECT_TRUE(server_->AdminURL().starts_with("http://127.0.0.1:"));
  for (const char* f : {"ca.pem", "ca-key.pem", "server.pem", "server-key.pem", "workspace-key.seed"}) {
    EXPECT_TRUE(testing::Exists(dir_ / ("server/" + std::string(f)))) << f;
  }
  // Both private key files must be readable by the owner only, mode 0600.
  EXPECT_EQ(testing::FileMode(dir_ / "server/ca-key.pem"), 0600u);
  EXPECT_EQ(testing::FileMode(dir_ / "server/workspace-key.seed"), 0600u);
}

TEST_F(DevserverTest, EnrollmentFileFormat) {
  const std::string path = dir_ / "enroll.json";
  OJson file = call("POST", "/enrollments",
                    {{"device_name", "Design Mac"}, {"workspace", "Acme"}, {"write_to", path}});
  std::vector<std::string> keys;
  // items() on an ordered OJson keeps insertion order, so the comparison below checks the field
  // order as well as the names.
  for (auto& [k, v] : file.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"format", "version", "base_url", "workspace",
                                            "device_name", "device_id", "platform", "role",
                                            "enrollment_token", "expires_at",
                                            "command_public_key", "key_id"}));
  EXPECT_EQ(file["format"], "co.velmaro.agent-enrollment");
  EXPECT_EQ(file["version"], 1);
  EXPECT_EQ(file["base_url"], server_->URL());
  EXPECT_EQ(file["workspace"], "Acme");
  EXPECT_EQ(file["device_name"], "Design Mac");
  EXPECT_GE(file["device_id"].get<int64_t>(), 1);
  EXPECT_EQ(file["platform"], "macos");
  EXPECT_EQ(file["role"], "helper");
  const auto token = file["enrollment_token"].get<std::string>();
  // The token length must fall between 32 and 256 characters inclusive.
  EXPECT_GE(token.size(), 32u);
  EXPECT_LE(token.size(), 256u);
  auto expires = ParseRFC3339(file["expires_at"].get<std::string>());
  ASSERT_TRUE(expires);
  EXPECT_GT(*expires, Now());
  EXPECT_EQ(file["command_public_key"], server_->PublicKeyB64());
  EXPECT_EQ(file["key_id"], server_->KeyID());
  // The written copy is the same record.
  auto written = json::ParseOrdered(testing::ReadFile(path));
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, file);
  EXPECT_EQ(testing::FileMode(path), 0600u);

  // With with_key false, both key fields are still present but empty.
  OJson keyless = call("POST", "/enrollments", {{"with_key", false}});
  EXPECT_EQ(keyless["command_public_key"], "");
  EXPECT_EQ(keyless["key_id"], "");
}

TEST_F(DevserverTest, SignsCommandsInBothLayouts) {
  enroll();
  auto verifier = command::NewVerifier(server_->PublicKeyB64());
  ASSERT_TRUE(verifier);
  struct Case {
    Json body;
    std::string want;  // "" = verifies
  };
  // Each case queues one command and names the verifier error it must produce. The v1/v2 layout
  // cases pair a layout with the other layout's fields; the signature and key_id switches make the
  // server sign wrongly or not at all.
  const Case cases[] = {
      {{{"action", "inventory"}, {"version", 1}}, ""},
      {{{"action", "wipe_full"}, {"version", 0}}, ""},
      {{{"action", "managed_lock"}, {"payload", {{"pin", "123456"}, {"message", "Hi"}}}}, ""},
      {{{"action", "lock"}, {"payload", Json::object()}, {"layout", "v1"}}, "invalid_signature"},
      {{{"action", "lock"}, {"version", 1}, {"layout", "v2"}}, "invalid_signature"},
      {{{"action", "lock"}, {"payload", Json::object()}, {"signature", "forged"}},
       "invalid_signature"},
      {{{"action", "lock"}, {"payload", Json::object()}, {"signature", "wrong_key"}},
       "invalid_signature"},
      {{{"action", "lock"}, {"payload", Json::object()}, {"signature", "none"}},
       "signature_required"},
      {{{"action", "lock"}, {"payload", Json::object()}, {"key_id", "0000000000000000"}},
       "key_id_mismatch"},
  };
  for (const auto& c : cases) {
    OJson q = call("POST", "/commands", c.body);
    command::Command cmd;
    // Dumping and reparsing converts the ordered answer into the plain Json type that Decode
    // takes.
    ASSERT_TRUE(command::Decode(Json::parse(q["command"].dump()), cmd));
    Status s = verifier->Verify(cmd);
    if (c.want.empty()) {
      EXPECT_TRUE(s) << c.body.dump() << ": " << s.error().Message();
    } else {
      ASSERT_FALSE(s) << c.body.dump();
      EXPECT_EQ(s.error().Message(), c.want) << c.body.dump();
    }
  }
  // Signed parameters travel as standard Base64 of a JSON object.
  OJson lock = call("POST", "/commands", {{"action", "managed_lock"}, {"payload", {{"pin", "4321"}}}});
  auto raw = DecodeBase64Std(lock["command"]["payload_b64"].get<std::string>());
  ASSERT_TRUE(raw);
  // The payload is compact JSON with no spaces, exactly as it was signed.
  EXPECT_EQ(std::string(raw->begin(), raw->end()), R"({"pin":"4321"})");
  // A different device number can be signed for the wrong-device case.
  OJson other = call("POST", "/commands", {{"action", "lock"}, {"signed_device_id", 999}});
  EXPECT_EQ(other["command"]["device_id"], 999);
}

TEST_F(DevserverTest, ReadsAgentRequestsStrictly) {
  const std::string token = enroll();
  struct Case {
    std::string path;
    std::string body;
    std::string token;
    int status;
    std::string messagePart;
  };
  const std::string checkin = "/api/v1/mdm/agent/checkin";
  // Each case lists the expected status and a substring of the refusal message; an empty substring
  // skips the message check, as for the 404.
  const Case cases[] = {
      {checkin, R"({"hostname":"mac"})", token, 200, ""},
      {checkin, R"({"host_name":"mac"})", token, 400, "unknown key \"host_name\""},
      {checkin, R"({"battery_level":"80"})", token, 400, "battery_level"},
      {checkin, R"({"disk_free_bytes":-1})", token, 400, "disk_free_bytes"},
      {checkin, R"({"managed_lock":{"locked":true,"ui_active":false,"command_uuid":""}})", token,
       400, "changed_at: missing"},
      {checkin,
       R"({"diagnostics":{"recorded_at":"","architecture":"amd64","cpu_count":1,"applications_status":"","applications_recorded_at":"","network":null,"network_status":"","browser":null,"browser_status":"","browser_recorded_at":""}})",
       token, 400, "applications: missing"},
      {checkin, R"({"hostname":null})", token, 400, "unexpected null"},
      {checkin, "not json", token, 400, "JSON object"},
      {checkin, "{}", "", 401, "token"},
      {checkin, "{}", "wrong-token", 401, "not valid"},
      {"/api/v1/mdm/agent/result", R"({"command_uuid":"u","status":"done"})", token, 400, "status"},
      {"/api/v1/mdm/agent/result", R"({"status":"error"})", token, 400, "command_uuid: missing"},
      {"/api/v1/mdm/agent/software/u/start", R"({"x":1})", token, 400, "unknown key"},
      {"/api/v1/mdm/agent/enroll",
       R"({"enrollment_token":"t","platform":"macos","device_id":"d"})", token, 400,
       "Authorization"},
      {"/api/v1/mdm/agent/nothing", "{}", token, 404, ""},
  };
  for (const auto& c : cases) {
    auto [status, answer] = post(c.path, c.body, c.token);
    EXPECT_EQ(status, c.status) << c.path << " " << c.body << " -> " << answer.dump();
    if (!c.messagePart.empty()) {
      // Only a substring is required, so the server's wording can grow without breaking these
      // cases.
      EXPECT_NE(answer.value("message", "").find(c.messagePart), std::string::npos)
          << c.body << " -> " << answer.dump();
    }
  }
  // A valid token and body still get 415 when the content type is not JSON.
  auto [status, answer] = post(checkin, "{}", token, "text/plain");
  EXPECT_EQ(status, 415);
}

TEST_F(DevserverTest, SupportSessionAsTechnicianAndDevice) {
  enroll();
  // With confirm set to manual, the session waits for the technician as well as for the person at
  // the device.
  OJson q = call("POST", "/commands",
                 {{"action", "remote_support"}, {"support", {{"confirm", "manual"}, {"mode", "control"}}}});
  auto raw = DecodeBase64Std(q["command"]["payload_b64"].get<std::string>());
  ASSERT_TRUE(raw);
  Json offer = Json::parse(std::string(raw->begin(), raw->end()));
  const std::string id = offer["session_id"];
  const std::string token = offer["session_token"];
  EXPECT_EQ(id, q["session_id"]);
  // The session token must be exactly 64 characters.
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(offer["mode"], "control");
  EXPECT_GT(offer["expires_at"].get<int64_t>(), UnixSeconds(Now()));
  // The expiry must be in the future and at most 1260 seconds ahead.
  EXPECT_LE(offer["expires_at"].get<int64_t>(), UnixSeconds(Now()) + 1260);

  const std::string path = "/api/v1/mdm/support/" + id + "/device";
  // Every device action sends both keys; the jpeg value stays empty except for frames, because
  // leaving the key out is refused with 400 (checked below).
  auto step = [&](const std::string& action, const std::string& jpeg = "") {
    return post(path, fmt::format(R"({{"action":"{}","jpeg":"{}"}})", action, jpeg), token);
  };
  EXPECT_EQ(step("poll").second["status"], "requested");
  EXPECT_EQ(call("GET", "/support/" + id)["status"], "requested");
  // Accepted by the person, but the technician has not confirmed yet.
  EXPECT_EQ(step("accept").second["status"], "requested");
  call("POST", "/support/" + id + "/confirm");
  call("POST", "/support/" + id + "/events",
       {{"events", {{{"sequence", 1}, {"type", "click"}, {"x", 0.5}, {"y", 0.5}}}}});
  // The first poll after confirmation is active and delivers the click queued by the technician.
  auto [st, polled] = step("poll");
  EXPECT_EQ(polled["status"], "active");
  ASSERT_EQ(polled["events"].size(), 1u);
  EXPECT_EQ(polled["events"][0]["type"], "click");
  // The click was already handed over by the previous poll, so the frame answer carries no events.
  EXPECT_TRUE(step("frame", "AAAA").second["events"].empty());
  OJson view = call("GET", "/support/" + id);
  EXPECT_EQ(view["frames"], 1);
  EXPECT_EQ(view["last_frame_bytes"], 4);
  EXPECT_TRUE(view["accepted"].get<bool>());
  // stop ends the session from the device side.
  EXPECT_EQ(step("stop").second["status"], "ended");

  // The credential, the body's keys and the action are all checked.
  EXPECT_EQ(post(path, R"({"action":"poll","jpeg":""})", "x").first, 401);
  EXPECT_EQ(post(path, R"({"action":"poll"})", token).first, 400);
  EXPECT_EQ(post(path, R"({"action":"dance","jpeg":""})", token).first, 400);
}

TEST_F(DevserverTest, SoftwareFromAFileWithItsDigestAndApproval) {
  const std::string token = enroll();
  const std::string pkg = dir_ / "app.pkg";
  // The string is built with an explicit length of 11 because the embedded NUL would otherwise end
  // the literal; the 0xFF byte checks that the content stays binary.
  testing::WriteFile(pkg, std::string("\x00pkg bytes\xff", 11));
  OJson q = call("POST", "/commands",
                 {{"action", "software"}, {"artifact_file", pkg}, {"package", {{"name", "Notes"}}}});
  // The digest and size are computed from the file's exact bytes, while name comes from the
  // package object given to the command.
  EXPECT_EQ(q["package"]["sha256"], crypto::Sha256Hex(std::string("\x00pkg bytes\xff", 11)));
  EXPECT_EQ(q["package"]["size_bytes"], 11);
  EXPECT_EQ(q["package"]["name"], "Notes");
  const std::string uuid = q["command"]["command_uuid"];

  // Starts are allowed by default.
  auto [status, answer] = post("/api/v1/mdm/agent/software/" + uuid + "/start", "{}", token);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(answer["allowed"], true);
  // The allowed setting applies to later start requests for a command that is already queued.
  call("POST", "/settings", {{"allowed", false}});
  EXPECT_EQ(post("/api/v1/mdm/agent/software/" + uuid + "/start", "{}", token).second["allowed"],
            false);
  // A start for an unknown command uuid gets 404.
  EXPECT_EQ(post("/api/v1/mdm/agent/software/other/start", "{}", token).first, 404);

  // The download is a GET without a body, so only the bearer header is sent.
  api::Exchange ex;
  ex.method = "GET";
  ex.url = server_->URL() + "/api/v1/mdm/agent/software/" + uuid + "/artifact";
  ex.headers = {"Authorization: Bearer " + token};
  auto a = api::Perform(Context::Background(), ex);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->status, 200);
  // The artifact must come back byte for byte, including the NUL and 0xFF.
  EXPECT_EQ(a->body, std::string("\x00pkg bytes\xff", 11));
}

TEST_F(DevserverTest, EnrollRefusals) {
  // The file is issued for windows while the agent claims macos, so the server refuses with 403
  // platform_mismatch.
  OJson file = call("POST", "/enrollments", {{"platform", "windows"}});
  auto body = fmt::format(R"({{"enrollment_token":"{}","platform":"macos","device_id":"d"}})",
                          file["enrollment_token"].get<std::string>());
  // No token is passed, since enroll refuses an Authorization header.
  auto [status, answer] = post("/api/v1/mdm/agent/enroll", body);
  EXPECT_EQ(status, 403);
  EXPECT_EQ(answer["error"], "platform_mismatch");
  auto [s2, a2] = post("/api/v1/mdm/agent/enroll",
                       R"({"enrollment_token":"unknown","platform":"macos","device_id":"d"})");
  EXPECT_EQ(s2, 400);
  EXPECT_EQ(a2["error"], "invalid_enrollment_token");

  // A deleted device answers check-ins with device_missing.
  const std::string token = enroll();
  OJson state = call("GET", "/state");
  // Takes the last listed device, which this test treats as the device just enrolled.
  int64_t id = state["devices"].back()["id"];
  call("POST", fmt::format("/devices/{}/delete", id));
  auto [s3, a3] = post("/api/v1/mdm/agent/checkin", "{}", token);
  EXPECT_EQ(s3, 403);
  EXPECT_EQ(a3["error"], "device_missing");
}

TEST_F(DevserverTest, AdminInterfaceOverHTTP) {
  // The admin interface uses plain HTTP on its own port, with no TLS or token.
  auto r = PlainRequest(server_->AdminPort(), "GET", "/state", "");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->first, 200);
  auto j = json::Parse(r->second);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["key_id"], server_->KeyID());
  auto q = PlainRequest(server_->AdminPort(), "POST", "/enrollments", R"({"device_name":"X"})");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->first, 200);
  auto missing = PlainRequest(server_->AdminPort(), "GET", "/nothing", "");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->first, 404);
}

TEST_F(DevserverTest, RestartKeepsStateAndCanPresentAnUntrustedCertificate) {
  const std::string token = enroll();
  // The URL is captured before any restart so the test can show the port stays the same.
  const std::string url = server_->URL();
  auto checkin = [&]() -> Result<api::Answer> {
    api::Exchange ex;
    ex.method = "POST";
    ex.url = url + "/api/v1/mdm/agent/checkin";
    ex.headers = {"Content-Type: application/json", "Authorization: Bearer " + token};
    // The exchange holds only a pointer to the body, so a static string keeps it valid across
    // every call of the lambda.
    static const std::string kBody = "{}";
    ex.body = &kBody;
    // The 10-second limit makes a stalled listener fail the test instead of hanging it.
    ex.timeout = std::chrono::seconds(10);
    return api::Perform(Context::Background(), ex);
  };

  // Down: nothing listens on the port.
  OJson down = call("POST", "/restart", {{"down", true}});
  EXPECT_EQ(down["listening"], false);
  auto refused = checkin();
  ASSERT_FALSE(refused);
  // With the listener down, the connection is refused outright rather than timing out.
  EXPECT_EQ(refused.error().Errno(), ECONNREFUSED) << refused.error().Message();

  // Another CA on the same port: the client's verification fails.
  call("POST", "/restart", {{"ca", "untrusted"}});
  EXPECT_EQ(server_->URL(), url);
  auto untrusted = checkin();
  ASSERT_FALSE(untrusted);
  const api::NetError* net = nullptr;
  // The certificate failure may be wrapped by other errors, so the cause chain is walked until a
  // NetError turns up.
  for (const Error* e = &untrusted.error(); e != nullptr && net == nullptr; e = e->Cause()) {
    net = e->As<api::NetError>();
  }
  ASSERT_NE(net, nullptr) << untrusted.error().Message();
  EXPECT_EQ(net->kind, api::NetError::Kind::Certificate);

  // Its own certificate again: the enrolled device is still known.
  call("POST", "/restart", {{"ca", "own"}});
  auto ok = checkin();
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->status, 200) << ok->body;

  // A CA choice other than own or untrusted is refused with 400.
  auto [status, answer] = server_->Admin("POST", "/restart", {{"ca", "other"}});
  EXPECT_EQ(status, 400);
}

TEST(DevserverBinary, ServesAndTakesAdminCommands) {
  // The build tells where the executable is; a bin folder from the
  // environment wins when it holds one.
  std::string bin = TAVRIN_DEVSERVER_BIN;
  // The executable in the environment's bin folder, if it is there, takes precedence over the path
  // set by the build.
  if (!testing::BinDir().empty() && testing::Exists(testing::BinDir() + "/tavrin-devserver")) {
    bin = testing::BinDir() + "/tavrin-devserver";
  }
  ASSERT_TRUE(testing::Exists(bin)) << bin;
  testing::TempDir dir;
  const std::string enrollFile = dir / "enroll.json";
  // Cancelling this context is how the server process is stopped at the end of the test.
  auto stop = Context::Background().WithCancel();
  proc::Result served;
  // proc::Run blocks until the process exits, is cancelled or times out, so it runs on its own
  // thread while the test talks to it.
  std::thread runner([&] {
    proc::Options o;
    o.argv = {bin, "--dir", dir.path(), "--enroll-file", enrollFile, "--device-name", "CLI Mac",
              "--queue", R"({"action":"inventory","version":1})"};
    o.timeout = std::chrono::minutes(5);
    served = proc::Run(stop.ctx, o);
  });
  const std::string info = dir / "devserver.json";
  // The test polls up to 600 times at 50 ms, about 30 seconds, and treats the appearance of
  // devserver.json as the sign that the server is up.
  for (int i = 0; i < 600 && !testing::Exists(info); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(testing::Exists(info)) << "server did not start";
  // The --enroll-file and --device-name flags write the enrollment file that is read here.
  auto enroll = json::Parse(testing::ReadFile(enrollFile));
  ASSERT_TRUE(enroll);
  EXPECT_EQ((*enroll)["device_name"], "CLI Mac");

  proc::Options admin;
  // The admin subcommand finds the running server through the same --dir folder.
  admin.argv = {bin, "admin", "--dir", dir.path(), "GET", "/commands"};
  auto out = proc::Run(Context::Background(), admin);
  EXPECT_TRUE(out.ok()) << out.err;
  auto cmds = json::Parse(out.out);
  ASSERT_TRUE(cmds) << out.out;
  // Exactly one command is expected, the one given by --queue.
  ASSERT_EQ(cmds->size(), 1u);
  EXPECT_EQ((*cmds)[0]["action"], "inventory");

  // The thread captures served, dir and bin by reference, so it must be joined before they go out
  // of scope.
  stop.cancel();
  runner.join();
}

}  // namespace
}  // namespace tavrin::devserver
