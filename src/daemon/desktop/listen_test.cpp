// The relay over real loopback sockets: the endpoint is the shared loopback
// server (whose admission rules have their own tests); these show that
// /support is wired through it with the relay's limits and lifetime.

#include <netinet/in.h>
#include <sys/socket.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/loopback/testclient.h"
#include "desktop/bridge.h"
#include "desktop/testutil.h"

namespace tavrin::desktop {
namespace {

using namespace testutil;
namespace tc = loopback::testclient;
using tavrin::testing::FileMode;
using tavrin::testing::ReadFile;

// Moves each part into a test-client request description; the method defaults to POST and no extra
// headers are added unless given.
tc::Post makePost(std::string host, std::string path, std::string session, std::string body,
                  std::string method = "POST",
                  std::vector<std::pair<std::string, std::string>> extra = {}) {
  tc::Post p;
  p.host = std::move(host);
  p.path = std::move(path);
  p.session = std::move(session);
  p.body = std::move(body);
  p.method = std::move(method);
  p.extra = std::move(extra);
  return p;
}

// Each test builds a bridge over temporary directories, a fake clock and a fake upstream server,
// but starts listening only when it calls listen(), so it can arrange state first.
class ListenTest : public ::testing::Test {
 protected:
  // Also called a second time by a test after resetting the bridge, which builds a fresh bridge
  // over the same directories.
  void SetUp() override {
    auto b = Bridge::New(dirs.stateDir(), dirs.published(),
                         TestHooks(clock, server.Func()));
    ASSERT_TRUE(b);
    bridge = std::move(*b);
  }
  void listen() {
    ASSERT_TRUE(bridge->Listen(run.ctx));
    auto snap = bridge->Current();
    ASSERT_EQ(snap.URL.rfind("http://127.0.0.1:", 0), 0u) << snap.URL;
    address = snap.URL.substr(7);
    port = static_cast<unsigned short>(std::stoi(address.substr(address.find(':') + 1)));
    session = snap.Session;
  }
  // Sends one real request over loopback, using the relay's own address as the Host and its
  // session token, so it passes admission unless a test changes a part.
  tc::Response post(const std::string& body, const std::string& path = "/support",
                    const std::string& method = "POST") {
    return tc::Exchange(port, tc::Build(makePost(address, path, session, body, method)));
  }

  Dirs dirs;
  FakeClock clock;
  FakeServer server;
  // Cancelling this ends the run; the waiter thread started by Listen watches it to close the
  // endpoint and clear the invitation.
  Context::Cancelable run = Context::Background().WithCancel();
  std::unique_ptr<Bridge> bridge;
  std::string address;
  std::string session;
  unsigned short port = 0;
};

TEST_F(ListenTest, PublishesAddressTokenAndTheSavedNotice) {
  // The notice is saved under the state directory, so it outlives the bridge that is reset next.
  ASSERT_TRUE(bridge->NoteRestart("cmd-1", "Editor"));
  // A daemon restart: a new bridge reads the notice back and publishes it
  // once the relay listens.
  bridge.reset();
  ::unlink(dirs.published().c_str());
  SetUp();
  listen();
  // The session token is checked for length and for an alphabet of letters, digits, '-' and '_'
  // only.
  EXPECT_EQ(session.size(), 43u);
  EXPECT_EQ(session.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // The published file must be readable by other users, not only its owner.
  EXPECT_EQ(FileMode(dirs.published()), 0644u);
  // No support key appears because no invitation was offered; the restart notice read back from
  // disk is published as soon as the relay listens.
  EXPECT_EQ(ReadFile(dirs.published()),
            R"({"url":"http://)" + address + R"(","session":")" + session +
                R"(","restart":{"id":"cmd-1","application":"Editor","created_at":"2026-03-01T10:00:00Z"}})");
  // Listen fails once server_ is set, so a second call in the same run is refused.
  EXPECT_FALSE(bridge->Listen(run.ctx));  // once per run
}

TEST_F(ListenTest, SupportStepsGoThroughTheEndpoint) {
  listen();
  ASSERT_TRUE(bridge->Offer(kBase, kSessionID, kToken, "Ann", "control", kStart + 600));
  // Snapshot encoding clears the offer's token before publishing, while the relay's session token
  // is published.
  EXPECT_EQ(ReadFile(dirs.published()).find(kToken), std::string::npos);
  EXPECT_NE(ReadFile(dirs.published()).find(session), std::string::npos);

  // A frame before acceptance is refused by the relay's consent check, so the fake server sees no
  // call at all.
  auto r = post(AppBody("frame", kSessionID, "aW1n"));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "consent required\n");
  // Refusals carry no-store just like relayed answers.
  EXPECT_EQ(r.Header("cache-control"), "no-store");
  EXPECT_EQ(server.Count(), 0u);

  // Push queues one answer for the next upstream call, in order.
  server.Push(Answered(R"({"status":"active","events":[]})"));
  r = post(AppBody("accept"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "application/json");
  EXPECT_EQ(r.Header("cache-control"), "no-store");
  EXPECT_EQ(r.body, R"({"status":"active","events":[]})");

  server.Push(Answered(R"({"status":"active","events":[{"t":"key"}]})"));
  r = post(AppBody("frame", kSessionID, "aW1n"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"status":"active","events":[{"t":"key"}]})");
  // Only action and jpeg go upstream; the session id travels in the upstream URL instead.
  EXPECT_EQ(server.Last().body, R"({"action":"frame","jpeg":"aW1n"})");
  EXPECT_EQ(r.body.find(kToken), std::string::npos);
}

// Each case differs from an admitted request in one way, and every one gets the loopback server's
// generic "denied" rather than one of the relay's own texts, so none reaches HandleSupport.
TEST_F(ListenTest, AdmissionIsTheWrappers) {
  listen();
  ASSERT_TRUE(bridge->Offer(kBase, kSessionID, kToken, "Ann", "control", kStart + 600));
  struct Case {
    const char* name;
    tc::Post p;
  };
  const std::string body = AppBody("poll");
  const Case cases[] = {
      {"GET", makePost(address, "/support", session, body, "GET")},
      {"other path", makePost(address, "/unlock", session, body)},
      {"trailing slash", makePost(address, "/support/", session, body)},
      {"no token", makePost(address, "/support", "", body)},
      {"short token", makePost(address, "/support", session.substr(1), body)},
      {"localhost", makePost("localhost:" + std::to_string(port), "/support", session, body)},
      {"Origin", makePost(address, "/support", session, body, "POST", {{"Origin", "http://evil.test"}})},
  };
  for (const auto& c : cases) {
    auto r = tc::Exchange(port, tc::Build(c.p));
    EXPECT_EQ(r.status, 403) << c.name;
    EXPECT_EQ(r.body, "denied\n") << c.name;
    EXPECT_EQ(r.Header("cache-control"), "no-store") << c.name;
  }
  // No case produced an upstream call, and none disturbed the invitation.
  EXPECT_EQ(server.Count(), 0u);
  EXPECT_TRUE(bridge->Current().Support);
}

TEST_F(ListenTest, BodyLimit) {
  listen();
  ASSERT_TRUE(bridge->Offer(kBase, kSessionID, kToken, "Ann", "control", kStart + 600));
  server.Push(Answered(R"({"status":"active","events":[]})"));
  ASSERT_EQ(post(AppBody("accept")).status, 200);
  // The fallback answers any upstream call once the queue is empty.
  server.fallback = Answered(R"({"status":"active","events":[]})");

  // A body of exactly 560,000 bytes whose value fills it.
  const std::string head = R"({"action":"frame","session_id":")" + kSessionID + R"(","jpeg":")";
  const std::string tail = R"(","pad":")";
  const size_t jpegLen = 550000;
  // Worked size: the head, 550,000 'A's and the pad opening, then 'p's to 560,000 minus the two
  // closing bytes, so the JSON value ends on the last byte.
  std::string atLimit = head + std::string(jpegLen, 'A') + tail;
  atLimit += std::string(560000 - atLimit.size() - 2, 'p') + "\"}";
  ASSERT_EQ(atLimit.size(), 560000u);
  auto r = post(atLimit);
  EXPECT_EQ(r.status, 200) << r.body << r.error;
  // The session id and pad are dropped upstream, leaving only the 550,000 jpeg characters inside
  // the fixed frame envelope.
  EXPECT_EQ(server.Last().body.size(), jpegLen + std::string(R"({"action":"frame","jpeg":""})").size());

  std::string over = atLimit;
  // Inserting before the closing quote keeps the JSON valid, so only the size differs from the
  // accepted body.
  over.insert(over.size() - 2, "p");
  ASSERT_EQ(over.size(), 560001u);
  const size_t before = server.Count();
  r = post(over);
  // One byte over the limit gets the same 400 text as an undecodable body, nothing is sent
  // upstream and the invitation stays.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "invalid request\n");
  EXPECT_EQ(server.Count(), before);
  EXPECT_TRUE(bridge->Current().Support);
}

TEST_F(ListenTest, EndOfRunClosesTheEndpointAndWithdrawsTheInvitation) {
  listen();
  ASSERT_TRUE(bridge->Offer(kBase, kSessionID, kToken, "Ann", "control", kStart + 600));
  run.cancel();
  // The waiter thread does the closing, so the test polls with a generous deadline instead of
  // assuming it is immediate.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (bridge->Current().Support && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(bridge->Current().Support);
  // ClearSupport republished the snapshot without the support key.
  EXPECT_EQ(ReadFile(dirs.published()).find("support"), std::string::npos);
  // The listener is gone.
  auto r = post(AppBody("poll"));
  // A status of 0 means the client got no HTTP reply at all.
  EXPECT_EQ(r.status, 0);
}

TEST_F(ListenTest, DestroyingTheBridgeStopsServing) {
  listen();
  bridge.reset();
  // Once the bridge is destroyed, a request to its old port gets no reply.
  EXPECT_EQ(post(AppBody("poll")).status, 0);
}

// The real support client: a server that accepts the connection but never
// answers is given up on after three seconds, and the session is dropped.
TEST(ListenRealUpstream, SilentServerHitsTheTimeLimit) {
  // A plain TCP listener that is never accepted from: the kernel completes the connection but
  // nothing is ever written back.
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lfd, 0);
  UniqueFd listener(lfd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays zero, so bind picks a free port, which getsockname reads back below.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string base = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  Dirs dirs;
  // Without test hooks the bridge uses its real upstream client and clock, so the invitation's
  // expiry is taken from the real time.
  auto b = Bridge::New(dirs.stateDir(), dirs.published());
  ASSERT_TRUE(b);
  const int64_t now = UnixSeconds(Now());
  ASSERT_TRUE((*b)->Offer(base, kSessionID, kToken, "Ann", "view", now + 600));
  // Called directly rather than through loopback, since only the upstream time limit is under
  // test.
  auto r = (*b)->HandleSupport(Context::Background(),
                               SupportRequest(AppBody("poll")));
  ASSERT_TRUE(r);
  // The answer head was never seen, so acceptHead never ran and the relay reports the connection
  // as lost, not ended.
  EXPECT_EQ(r->status, 502);
  EXPECT_EQ(r->body, "support connection lost\n");
  // The failed relay dropped the invitation through clearIfCurrent.
  EXPECT_FALSE((*b)->Current().Support);
}

}  // namespace
}  // namespace tavrin::desktop
