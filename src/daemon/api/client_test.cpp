// The client against the local management server over real TLS on 127.0.0.1,
// trusting only the server's test CA through SSL_CERT_FILE.

#include "api/client.h"

#include <atomic>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/explain.h"
#include "api/transport.h"
#include "command/verifier.h"
#include "testing/testsupport.h"
#include "tools/devserver/devserver.h"

namespace tavrin::api {
namespace {

using json::Json;
using json::OJson;

// Each test starts a fresh dev server in its own temporary directory and trusts only that server's
// CA, so TLS verification passes against it alone.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    devserver::Options o;
    o.dir = dir_ / "server";
    o.adminHTTP = false;
    auto s = devserver::Server::Start(o);
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    // The third argument 1 overwrites any inherited value; this must happen before the first
    // client request so the transport picks up the test CA.
    setenv("SSL_CERT_FILE", server_->CAFile().c_str(), 1);
  }

  // A failed admin call is recorded as a non-fatal expectation and yields an empty OJson, so the
  // test goes on and fails at its own assertions.
  OJson call(std::string_view method, std::string_view path, const Json& body = Json::object()) {
    auto r = server_->Call(method, path, body);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : OJson();
  }

  // Issues an enrollment file and enrolls; returns a client holding the token.
  Client enrolled(ClientOptions opts = {}) {
    OJson file = call("POST", "/enrollments", {{"device_name", "Test Mac"}});
    Client c(server_->URL(), opts);
    EnrollRequest req;
    req.EnrollmentToken = file["enrollment_token"].get<std::string>();
    req.Platform = "macos";
    req.DeviceID = "dev-123";
    req.Hostname = "test-mac";
    req.OSName = "macos";
    // On failure the client is returned without a token and deviceID_ stays 0; the failure has
    // already been reported.
    auto r = c.Enroll(Context::Background(), req);
    EXPECT_TRUE(r) << r.error().Message();
    if (r) {
      deviceID_ = r->Device.ID;
      c.SetAgentToken(r->AgentToken);
    }
    return c;
  }

  void fault(const Json& f) { call("POST", "/faults", f); }

  size_t countLog(const std::string& kind) {
    size_t n = 0;
    // Comparing the JSON value with the string gives a bool, which adds 0 or 1 to the count.
    for (const auto& e : call("GET", "/log")) n += e["kind"] == kind;
    return n;
  }

  testing::TempDir dir_;
  std::unique_ptr<devserver::Server> server_;
  int64_t deviceID_ = 0;
};

TEST_F(ClientTest, EnrollReturnsIdentityAndWorkspaceKey) {
  OJson file = call("POST", "/enrollments", {{"device_name", "Test Mac"}});
  EXPECT_EQ(file["format"], "co.velmaro.agent-enrollment");
  Client c(server_->URL());
  // Enrollment never sends the agent token, even when the client has one:
  // the server refuses an enroll request that carries Authorization.
  c.SetAgentToken("left over from an earlier enrollment");
  EnrollRequest req;
  req.EnrollmentToken = file["enrollment_token"].get<std::string>();
  req.Platform = "macos";
  req.DeviceID = "dev-123";
  req.OSName = "macos";
  // The client holds a token here, and the request still succeeds only because Enroll sends
  // kNoToken.
  auto r = c.Enroll(Context::Background(), req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->OK);
  EXPECT_EQ(r->Role, "helper");
  EXPECT_EQ(r->Device.ID, file["device_id"].get<int64_t>());
  EXPECT_EQ(r->Device.DeviceID, "dev-123");
  EXPECT_FALSE(r->AgentToken.empty());
  EXPECT_EQ(r->KeyID, server_->KeyID());
  EXPECT_EQ(r->CommandPublicKey, server_->PublicKeyB64());
  EXPECT_EQ(r->CheckinURL, server_->URL() + "/api/v1/mdm/agent/checkin");

  // The token is single-use: the server's refusal code is explained.
  auto again = c.Enroll(Context::Background(), req);
  ASSERT_FALSE(again);
  const auto* a = again.error().As<APIError>();
  ASSERT_NE(a, nullptr);
  // Status 400 with the server's invalid_enrollment_token code selects DescribeHTTP's
  // enrollment-file sentence.
  EXPECT_EQ(a->Status, 400);
  EXPECT_EQ(Describe(again.error()),
            "This enrollment file is no longer valid: it was already used, replaced by a newer "
            "one, or has expired. Download a new one from Tavrin.");
}

TEST_F(ClientTest, CheckinCarriesTelemetryAndReturnsSignedCommands) {
  Client c = enrolled();
  OJson queued = call("POST", "/commands", {{"action", "inventory"}, {"version", 1}});
  CheckinRequest req;
  // Zero is set on purpose, to show that a present zero value is serialised and not dropped.
  req.BatteryLevel = 0;
  req.Capabilities = {"inventory", "lock"};
  req.AgentVersion = "0.4.3";
  ManagedLockReport ml;
  req.ManagedLock = ml;
  auto r = c.Checkin(Context::Background(), req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->OK);
  EXPECT_EQ(r->NextCheckinSeconds, 60);
  EXPECT_EQ(r->KeyID, server_->KeyID());
  ASSERT_EQ(r->Commands.size(), 1u);
  const command::Command& cmd = r->Commands[0];
  EXPECT_EQ(cmd.Action, "inventory");
  EXPECT_EQ(cmd.CommandUUID, queued["command"]["command_uuid"]);
  EXPECT_EQ(cmd.DeviceID, deviceID_);
  // The verifier is built from the key the server published, so a passing Verify ties the server's
  // signing to the daemon's check.
  auto v = command::NewVerifier(server_->PublicKeyB64());
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->Verify(cmd)) << "the server signs what the daemon verifies";

  // The server saw exactly what was sent: a present zero is sent, absent values are not.
  OJson seen = call("GET", "/checkins");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["body"]["battery_level"], 0);
  // No latitude was set on the request, so the key must not appear at all.
  EXPECT_FALSE(seen[0]["body"].contains("latitude"));
  EXPECT_EQ(seen[0]["body"]["agent_version"], "0.4.3");
}

TEST_F(ClientTest, ResultDeliveryIsRecordedAndEndsTheCommand) {
  Client c = enrolled();
  OJson queued = call("POST", "/commands", {{"action", "lock"}, {"payload", Json::object()}});
  std::string uuid = queued["command"]["command_uuid"];
  ResultRequest res;
  res.CommandUUID = uuid;
  res.Status = "acknowledged";
  res.Message = "Screen lock completed.";
  ASSERT_TRUE(c.SendResult(Context::Background(), res));
  // The generic request with the result path, the same way.
  ResultRequest again = res;
  again.Status = "error";
  // This uses the answer-less typed Do overload with the agent's own token, as SendResult does
  // internally.
  ASSERT_TRUE(c.Do(Context::Background(), "POST", c.URL("/result"), c.AgentToken(), &again));

  OJson results = call("GET", "/results");
  // Both deliveries are recorded, in the order they were sent.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["body"]["command_uuid"], uuid);
  EXPECT_EQ(results[0]["body"]["message"], "Screen lock completed.");
  EXPECT_TRUE(results[0]["known"].get<bool>());
  auto r = c.Checkin(Context::Background(), CheckinRequest{});
  ASSERT_TRUE(r);
  // After the result is delivered, the command is no longer handed out at check-in.
  EXPECT_TRUE(r->Commands.empty());
}

TEST_F(ClientTest, BaseWithTrailingSlashesGivesExactPaths) {
  Client good = enrolled();
  // Three trailing slashes are stripped, so the check-in path carries no doubled slash.
  Client c(server_->URL() + "///");
  c.SetAgentToken(good.AgentToken());
  EXPECT_EQ(c.Base(), server_->URL());
  auto r = c.Checkin(Context::Background(), CheckinRequest{});
  ASSERT_TRUE(r) << r.error().Message();
  // A path with "//api" would have shown up in the server log as not_found.
  EXPECT_EQ(countLog("not_found"), 0u);
}

TEST_F(ClientTest, SoftwareStartAndStreamingDownload) {
  Client c = enrolled();
  // Several MiB so the body arrives in many chunks.
  const int64_t size = 3 * 1024 * 1024 + 7;
  OJson q = call("POST", "/commands", {{"action", "software"}, {"artifact_size", size}});
  std::string uuid = q["command"]["command_uuid"];

  // The first answer allows the start; after the admin call sets allowed to false, the second
  // answer refuses it.
  auto allowed = c.StartSoftware(Context::Background(), uuid);
  ASSERT_TRUE(allowed) << allowed.error().Message();
  EXPECT_TRUE(*allowed);
  call("POST", "/software/" + uuid, {{"allowed", false}});
  allowed = c.StartSoftware(Context::Background(), uuid);
  ASSERT_TRUE(allowed);
  EXPECT_FALSE(*allowed);

  std::string got;
  int chunks = 0;
  Status s = c.DownloadSoftware(Context::Background(), uuid, [&](std::string_view chunk) {
    got.append(chunk);
    ++chunks;
    return Ok();
  });
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(got.size(), static_cast<size_t>(size));
  // The dev server fills the artifact with 'x', so the exact content and the size (3145735 bytes)
  // are both checked.
  EXPECT_EQ(got, std::string(static_cast<size_t>(size), 'x'));
  // More than one chunk shows the body was streamed into the writer rather than handed over whole.
  EXPECT_GT(chunks, 1);
}

TEST_F(ClientTest, DownloadFailuresAndTheSizeBound) {
  ClientOptions small;
  // A 1001-byte bound stands in for the real one, so the cut can be observed with a 5000-byte
  // artifact.
  small.ArtifactReadLimit = 1001;
  Client c = enrolled(small);

  bool wrote = false;
  Status missing = c.DownloadSoftware(Context::Background(), "no-such-uuid",
                                      [&](std::string_view) {
                                        wrote = true;
                                        return Ok();
                                      });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "package download HTTP 404");
  // A non-200 answer must not reach the writer, not even as an error body.
  EXPECT_FALSE(wrote);

  // Larger than the bound: exactly the bound is copied, and that is not an
  // error here (the writer tells over-size from exact size).
  OJson big = call("POST", "/commands", {{"action", "software"}, {"artifact_size", 5000}});
  std::string got;
  Status s = c.DownloadSoftware(Context::Background(), big["command"]["command_uuid"].get<std::string>(),
                                [&](std::string_view chunk) {
                                  got.append(chunk);
                                  return Ok();
                                });
  ASSERT_TRUE(s) << s.error().Message();
  // Only 1001 of the 5000 bytes arrive; telling over-size from exact size is left to the writer.
  EXPECT_EQ(got.size(), 1001u);

  // A writer's failure stops the copy and comes back unchanged.
  OJson other = call("POST", "/commands", {{"action", "software"}, {"artifact_size", 500}});
  Status w = c.DownloadSoftware(Context::Background(), other["command"]["command_uuid"].get<std::string>(),
                                [](std::string_view) { return Status(Fail("disk full")); });
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "disk full");

  // A redirect is a failed download, not followed.
  fault({{"endpoint", "artifact"}, {"status", 302}, {"location", "https://127.0.0.1:1/x"}});
  Status r = c.DownloadSoftware(Context::Background(), other["command"]["command_uuid"].get<std::string>(),
                                [](std::string_view) { return Ok(); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "package download HTTP 302");
}

TEST_F(ClientTest, FailureAnswersBecomeAPIErrors) {
  Client c = enrolled();
  struct Case {
    Json fault;
    int status;
    std::string body;
    std::string location;
    std::string sentence;
  };
  const std::string redirect = "https://127.0.0.1:1/elsewhere";
  const Case cases[] = {
      {{{"status", 403}, {"body", "  {\"error\":\"invalid_token\"}\n"}},
       403,
       R"({"error":"invalid_token"})",
       "",
       "Tavrin no longer accepts this computer's access token. Download a new enrollment file "
       "to reconnect."},
      {{{"status", 302}, {"body", ""}, {"location", redirect}},
       302,
       "",
       redirect,
       "The workspace redirected the agent to " + redirect +
           " (HTTP 302). The address in the enrollment file is not the one the server expects "
           "\u2014 download a new file."},
      {{{"status", 500}},
       500,
       R"({"error":"injected","message":"Injected failure."})",
       "",
       "Tavrin had a server error (HTTP 500). It will retry automatically; tell your "
       "administrator if it continues."},
      {{{"status", 401}, {"html", true}},
       401,
       "",
       "",
       "Tavrin refused the request (HTTP 401)."},
  };
  for (const auto& k : cases) {
    Json f = k.fault;
    f["endpoint"] = "checkin";
    f["times"] = 1;
    fault(f);
    auto r = c.Checkin(Context::Background(), CheckinRequest{});
    ASSERT_FALSE(r) << k.fault.dump();
    const auto* a = r.error().As<APIError>();
    ASSERT_NE(a, nullptr) << r.error().Message();
    EXPECT_EQ(a->Status, k.status);
    // The HTML body is not compared; with no JSON reason in it, DescribeHTTP falls back to the
    // bare 401 sentence.
    if (!k.fault.value("html", false)) {
      EXPECT_EQ(a->Body, k.body);
    }
    EXPECT_EQ(a->Location, k.location);
    // The error message is exactly "http <status>: <trimmed body>".
    EXPECT_EQ(r.error().Message(), fmt::format("http {}: {}", a->Status, a->Body));
    EXPECT_EQ(Describe(r.error()), k.sentence) << k.fault.dump();
  }
  // The redirect was answered, never followed: the server saw no request for
  // its target (it would have been a not_found).
  EXPECT_EQ(countLog("not_found"), 0u);
}

TEST_F(ClientTest, AnswersThatAreNotTheAgentAPI) {
  Client c = enrolled();
  const Json faults[] = {
      {{"html", true}},      // a login page answered with 200
      {{"oversize", true}},  // more than 1 MiB: cut, so it no longer decodes
      {{"truncate", true}},  // the connection ends inside the body
      {{"status", 200}, {"body", "[1,2]"}},
      {{"status", 200}, {"body", R"({"ok":"yes"})"}},
  };
  for (const auto& f0 : faults) {
    Json f = f0;
    f["endpoint"] = "checkin";
    f["times"] = 1;
    fault(f);
    auto r = c.Checkin(Context::Background(), CheckinRequest{});
    ASSERT_FALSE(r) << f0.dump();
    EXPECT_TRUE(r.error().Message().starts_with("decode response")) << r.error().Message();
    EXPECT_EQ(Describe(r.error()),
              "The workspace answered with something that is not the agent API (is the address a "
              "login or proxy page?).");
  }
  // An empty 2xx body is a success with zero values.
  fault({{"endpoint", "checkin"}, {"times", 1}, {"status", 200}, {"body", ""}});
  auto empty = c.Checkin(Context::Background(), CheckinRequest{});
  ASSERT_TRUE(empty) << empty.error().Message();
  // OK stays at its default false because decode never ran on the empty body.
  EXPECT_FALSE(empty->OK);
  // Unknown keys in an answer are ignored.
  fault({{"endpoint", "checkin"}, {"times", 1}, {"merge", {{"brand_new", {{"x", 1}}}}}});
  auto extra = c.Checkin(Context::Background(), CheckinRequest{});
  ASSERT_TRUE(extra) << extra.error().Message();
  EXPECT_TRUE(extra->OK);
}

TEST_F(ClientTest, DroppedConnectionIsATransportFailure) {
  Client c = enrolled();
  fault({{"endpoint", "checkin"}, {"times", 1}, {"drop", true}});
  auto r = c.Checkin(Context::Background(), CheckinRequest{});
  ASSERT_FALSE(r);
  // A dropped connection is a transport error rather than a decode error, even though it ends
  // mid-exchange.
  EXPECT_NE(r.error().As<TransportError>(), nullptr) << r.error().Message();
  EXPECT_TRUE(Describe(r.error()).starts_with(
      fmt::format("Could not reach 127.0.0.1:{}: ", server_->URL().substr(18))))
      << Describe(r.error());
}

TEST_F(ClientTest, TimeOutWhileTheServerIsSlow) {
  ClientOptions quick;
  quick.Timeout = std::chrono::seconds(1);
  Client c = enrolled(quick);
  // The 30 s delay far exceeds the 1 s time-out, so the client gives up first.
  fault({{"endpoint", "checkin"}, {"times", 1}, {"delay_ms", 30000}});
  auto r = c.Checkin(Context::Background(), CheckinRequest{});
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsTimeout(r.error())) << r.error().Message();
  EXPECT_TRUE(Describe(r.error()).starts_with("Timed out waiting for 127.0.0.1:"));
}

TEST_F(ClientTest, CancellationMidRequest) {
  Client c = enrolled();
  // "*" applies the delay to every endpoint, and with no "times" it stays in place for the
  // download below.
  fault({{"endpoint", "*"}, {"delay_ms", 60000}});
  auto cancelable = Context::Background().WithCancel();
  std::atomic<bool> done{false};
  std::thread canceler([&] {
    // Cancel once the request is waiting on the server.
    for (int i = 0; i < 400 && !done; ++i) {
      if (countLog("fault") > 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    cancelable.cancel();
  });
  auto r = c.Checkin(cancelable.ctx, CheckinRequest{});
  done = true;
  canceler.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsCanceled()) << r.error().Message();
  // A cancellation still arrives wrapped as a TransportError.
  EXPECT_NE(r.error().As<TransportError>(), nullptr);

  // The download is cancelled the same way.
  auto dl = Context::Background().WithCancel();
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    dl.cancel();
  });
  // The uuid does not matter: the delay on every endpoint stalls the request until the cancel 300
  // ms later.
  Status s = c.DownloadSoftware(dl.ctx, "x", [](std::string_view) { return Ok(); });
  later.join();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().IsCanceled()) << s.error().Message();
}

}  // namespace
}  // namespace tavrin::api
