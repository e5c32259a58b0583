// Both hops for real: the desktop app's requests over the loopback endpoint,
// relayed over TLS to the local management server, which plays the server's
// support service and lets the test act as the technician.

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/loopback/testclient.h"
#include "desktop/bridge.h"
#include "desktop/testutil.h"
#include "tools/devserver/devserver.h"

namespace tavrin::desktop {
namespace {

using json::Json;
using json::OJson;
using testutil::AppBody;
using testutil::Dirs;
using tavrin::testing::ReadFile;
namespace tc = loopback::testclient;

// Runs a local management server in a temporary directory and enrolls with it. It then builds a
// bridge with the real clock and client, opens the loopback endpoint, and reads the endpoint's
// address and session token from the published snapshot. Cancelling run closes the endpoint again.
class DevserverRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    devserver::Options o;
    o.dir = dirs.tmp / "server";
    auto s = devserver::Server::Start(o);
    ASSERT_TRUE(s) << s.error().Message();
    server = std::move(*s);
    // Points SSL_CERT_FILE at the local server's CA file so the bridge's TLS connections to that
    // server verify.
    setenv("SSL_CERT_FILE", server->CAFile().c_str(), 1);
    ASSERT_TRUE(server->Call("POST", "/enrollments"));

    auto b = Bridge::New(dirs.stateDir(), dirs.published());
    ASSERT_TRUE(b);
    bridge = std::move(*b);
    ASSERT_TRUE(bridge->Listen(run.ctx));
    auto snap = bridge->Current();
    address = snap.URL.substr(7);
    port = static_cast<unsigned short>(std::stoi(address.substr(address.find(':') + 1)));
    session = snap.Session;
  }
  void TearDown() override {
    // The run context is cancelled before the bridge is destroyed, so the endpoint closes and the
    // invitation is withdrawn first.
    run.cancel();
    bridge.reset();
  }

  // Queues a signed remote_support command and returns its invitation.
  Offer invite(const Json& support = Json::object()) {
    // The server signs the command with a base64 JSON payload. Decoding it yields the same Offer
    // fields that the daemon would receive.
    auto q = server->Call("POST", "/commands", {{"action", "remote_support"}, {"support", support}});
    EXPECT_TRUE(q) << q.error().Message();
    auto raw = DecodeBase64Std((*q)["command"]["payload_b64"].get<std::string>());
    EXPECT_TRUE(raw);
    Offer o;
    EXPECT_TRUE(json::Unmarshal(std::string(raw->begin(), raw->end()), o));
    return o;
  }
  Status offer(const Offer& o) {
    // The appended slash checks that trimming still produces working upstream paths.
    return bridge->Offer(server->URL() + "/", o.SessionID, o.SessionToken, o.Technician, o.Mode,
                         o.ExpiresAt);
  }
  // Posts one app action over the real loopback endpoint, with the Host and session token taken
  // from SetUp. Every reply is checked for the credential, whatever its status.
  tc::Response step(const Offer& o, const std::string& action, const std::string& jpeg = "") {
    tc::Post p;
    p.host = address;
    p.path = "/support";
    p.session = session;
    p.body = AppBody(action, o.SessionID, jpeg);
    auto r = tc::Exchange(port, tc::Build(p));
    EXPECT_EQ(r.body.find(credential(o)), std::string::npos);
    return r;
  }
  static std::string credential(const Offer& o) { return o.SessionToken; }
  OJson technician(const std::string& method, const std::string& path, const Json& body = Json::object()) {
    auto r = server->Call(method, path, body);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : OJson();
  }
  // Returns "" when the body is not a JSON object, for example a plain-text error such as "consent
  // required\n".
  static std::string statusOf(const tc::Response& r) {
    auto j = json::Parse(r.body);
    return j && j->is_object() ? j->value("status", "") : "";
  }

  Dirs dirs;
  std::unique_ptr<devserver::Server> server;
  Context::Cancelable run = Context::Background().WithCancel();
  std::unique_ptr<Bridge> bridge;
  std::string address;
  std::string session;
  unsigned short port = 0;
};

// Walks the whole consent flow. A poll shows "requested", and frames are refused with 403 until
// both the person and the technician have agreed. After that, accept delivers the queued click and
// a frame of exactly kFrameLimit bytes gets through. Stopping withdraws the invitation, and any
// later poll gets 410.
TEST_F(DevserverRelayTest, ConsentThenStreamingThenStop) {
  Offer o = invite({{"confirm", "manual"}, {"mode", "control"}, {"technician", "Ann"}});
  ASSERT_TRUE(offer(o));
  EXPECT_EQ(ReadFile(dirs.published()).find(o.SessionToken), std::string::npos);

  auto r = step(o, "poll");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(statusOf(r), "requested");

  r = step(o, "frame", "AAAA");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "consent required\n");

  // The person accepts, but the technician has not confirmed yet.
  r = step(o, "accept");
  EXPECT_EQ(statusOf(r), "requested");
  EXPECT_EQ(step(o, "frame", "AAAA").status, 403);
  EXPECT_EQ(technician("GET", "/support/" + o.SessionID)["frames"], 0);

  technician("POST", "/support/" + o.SessionID + "/confirm");
  technician("POST", "/support/" + o.SessionID + "/events",
             {{"events", {{{"sequence", 1}, {"type", "click"}, {"x", 0.5}, {"y", 0.5}}}}});
  r = step(o, "accept");
  EXPECT_EQ(r.status, 200);
  auto answer = json::Parse(r.body);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["status"], "active");
  ASSERT_EQ((*answer)["events"].size(), 1u);
  EXPECT_EQ((*answer)["events"][0]["type"], "click");

  // This is the largest frame the relay allows, kFrameLimit.
  const std::string frame(550000, 'A');
  r = step(o, "frame", frame);
  EXPECT_EQ(r.status, 200) << r.body;
  OJson view = technician("GET", "/support/" + o.SessionID);
  EXPECT_EQ(view["frames"], 1);
  EXPECT_EQ(view["last_frame_bytes"], 550000);

  r = step(o, "stop");
  EXPECT_EQ(statusOf(r), "ended");
  EXPECT_FALSE(bridge->Current().Support);
  EXPECT_EQ(ReadFile(dirs.published()).find("support"), std::string::npos);
  r = step(o, "poll");
  EXPECT_EQ(r.status, 410);
  EXPECT_EQ(r.body, "session ended\n");
}

// The revoked status is passed on once, after which the invitation is gone and the next poll gets
// 410.
TEST_F(DevserverRelayTest, TechnicianEndingTheSessionIsPassedOn) {
  Offer o = invite();
  ASSERT_TRUE(offer(o));
  technician("POST", "/support/" + o.SessionID + "/status", {{"status", "revoked"}});
  auto r = step(o, "poll");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(statusOf(r), "revoked");
  EXPECT_EQ(step(o, "poll").status, 410);
}

// The bridge keeps only the first invitation, so polls naming the second session id get 410 while
// the first still works.
TEST_F(DevserverRelayTest, SecondInvitationWhileOneIsOpen) {
  Offer first = invite();
  Offer second = invite();
  ASSERT_TRUE(offer(first));
  Status s = offer(second);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "another support invitation is open");
  EXPECT_EQ(step(second, "poll").status, 410);
  EXPECT_EQ(step(first, "poll").status, 200);
}

// The server failures map onto three texts, each returned with status 502: a rejection or redirect
// reads "ended", a timeout or dropped connection reads "lost", and an unusable body reads "invalid
// response". Every failure also withdraws the invitation, which lets the next case's Offer
// succeed.
TEST_F(DevserverRelayTest, ServerFailuresAsTheAppSeesThem) {
  struct Case {
    const char* name;
    Json fault;  // empty: a wrong credential instead
    const char* text;
  };
  const Case cases[] = {
      {"wrong credential", Json(), "support connection ended"},
      {"401", {{"endpoint", "support"}, {"status", 401}, {"times", 1}}, "support connection ended"},
      {"redirect", {{"endpoint", "support"}, {"status", 302}, {"location", "https://elsewhere.test/"}, {"times", 1}},
       "support connection ended"},
      {"slower than 3 s", {{"endpoint", "support"}, {"delay_ms", 4500}, {"times", 1}}, "support connection lost"},
      {"dropped", {{"endpoint", "support"}, {"drop", true}, {"times", 1}}, "support connection lost"},
      {"login page", {{"endpoint", "support"}, {"html", true}, {"times", 1}}, "invalid response"},
      {"oversized answer", {{"endpoint", "support"}, {"oversize", true}, {"times", 1}}, "invalid response"},
  };
  for (const auto& c : cases) {
    Offer o = invite();
    Offer used = o;
    if (c.fault.is_null()) {
      // The bridge is given a made-up 64-byte token while the app still names the real session, so
      // the server rejects the credential.
      used.SessionToken = std::string(64, 'f');
    } else {
      // Each fault is set for one request only, and the faults are cleared again after the case.
      technician("POST", "/faults", c.fault);
    }
    ASSERT_TRUE(offer(used)) << c.name;
    auto r = step(o, "poll");
    EXPECT_EQ(r.status, 502) << c.name;
    EXPECT_EQ(r.body, std::string(c.text) + "\n") << c.name;
    // The relay withdrew the invitation after the failure.
    EXPECT_FALSE(bridge->Current().Support) << c.name;
    technician("POST", "/faults/clear");
  }
}

}  // namespace
}  // namespace tavrin::desktop
