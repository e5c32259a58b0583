/*
 * Exercises the loopback bridge end to end. Each test opens a Manager from the shared lock
 * fixture, calls Listen on a cancelable context, reads the URL and session token back from the
 * published file, and sends raw HTTP requests through the test client. The tests check which
 * requests the server rejects before any handler runs, how /unlock and /presence bodies map to
 * status codes and failure counts, that concurrent network attempts cost one derivation, and that
 * cancelling the context stops serving. TearDown cancels the run before it destroys the Manager.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "base/loopback/testclient.h"
#include "managedlock/manager.h"
#include "managedlock/testfixture.h"

namespace tavrin::managedlock {
namespace {

using namespace std::chrono_literals;
using testfixture::kLockID;
namespace tc = loopback::testclient;

class BridgeTest : public testfixture::LockTest {
 protected:
  // Must run before post: it fills url, session, host and port from the published record, not from
  // the Manager.
  void listen() {
    m = open();
    ASSERT_TRUE(m);
    auto st = m->Listen(run.ctx);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    auto pub = published();
    url = pub["url"].get<std::string>();
    session = pub["session"].get<std::string>();
    // Anchoring the prefix at position 0 is what makes the fixed offsets below valid.
    ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
    host = url.substr(7);
    port = static_cast<unsigned short>(std::stoi(host.substr(10)));
  }

  void TearDown() override {
    // Cancelling first ends serving through the context; the reset then runs the Manager
    // destructor, which closes the server whose handlers point at it.
    run.cancel();
    m.reset();
  }

  // Sends a request that passes every bridge check (loopback Host, session token), so a test only
  // varies the path or the body.
  tc::Response post(const std::string& path, const std::string& body) {
    tc::Post p;
    p.host = host;
    p.path = path;
    p.session = session;
    p.body = body;
    return tc::Exchange(port, tc::Build(p));
  }

  // The context handed to Listen; the bridge serves until it is cancelled.
  Context::Cancelable run = Context::Background().WithCancel();
  std::unique_ptr<Manager> m;
  std::string url, session, host;
  unsigned short port = 0;
};

TEST_F(BridgeTest, ListenPublishesAddressAndToken) {
  listen();
  EXPECT_EQ(session.size(), 43u);
  EXPECT_EQ(testing::FileMode(publicPath), 0644u);
  auto snap = m->Snapshot();
  EXPECT_EQ(snap.URL, url);
  EXPECT_EQ(snap.Session, session);
  EXPECT_EQ(testing::ReadFile(publicPath),
            fmt::format(R"({{"locked":false,"command_uuid":"","changed_at":"0001-01-01T00:00:00Z",)"
                        R"("ui_active":false,"url":"{}","session":"{}"}})",
                        url, session));
  // The record is never where the token is stored.
  ASSERT_TRUE(m->Engage(kLockID, "123456", "").has_value());
  EXPECT_EQ(testing::ReadFile(statePath()).find(session), std::string::npos);
  // Listen refuses while server is set; the first listener keeps serving.
  EXPECT_FALSE(m->Listen(run.ctx).has_value());
}

TEST_F(BridgeTest, ListenFailsWhenItCannotPublish) {
  // The parent directory does not exist, so the atomic write in publish fails inside Listen.
  publicPath = dir / "missing/agent-lock.json";
  m = open();
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->Listen(run.ctx).has_value());
  // Listen clears url and session when publishing fails, so the snapshot never advertises an
  // address with no listener behind it.
  EXPECT_TRUE(m->Snapshot().URL.empty());
  EXPECT_TRUE(m->Snapshot().Session.empty());
}

TEST_F(BridgeTest, HostileRequestsNeverReachThePIN) {
  listen();
  ASSERT_TRUE(m->Engage(kLockID, "123456", "").has_value());
  // Counted after Engage, so its own derivation is not part of the check.
  int before = derivations.load();
  const std::string body = R"({"pin":"123456"})";
  struct Case {
    std::string name;
    std::function<void(tc::Post&)> change;
    int status;
    std::string reply;
  };
  // Each case breaks one thing in an otherwise valid request: the method, the Host, an Origin
  // header, the token or the path. The replies show that the token is checked before routing: an
  // unknown path with a token gives 404, the same path without one gives 403.
  std::vector<Case> cases = {
      {"GET", [](tc::Post& p) { p.method = "GET"; }, 403, "denied\n"},
      {"Host localhost", [&](tc::Post& p) { p.host = "localhost:" + std::to_string(port); }, 403,
       "denied\n"},
      {"Origin",
       [](tc::Post& p) {
         p.extra.push_back({"Origin", "https://example.org"});
       },
       403, "denied\n"},
      {"token one short", [](tc::Post& p) { p.session.pop_back(); }, 403, "denied\n"},
      {"token wrong", [](tc::Post& p) { p.session = std::string(43, 'A'); }, 403, "denied\n"},
      {"token missing", [](tc::Post& p) { p.session.clear(); }, 403, "denied\n"},
      {"trailing slash", [](tc::Post& p) { p.path = "/unlock/"; }, 404, "404 page not found\n"},
      {"other path", [](tc::Post& p) { p.path = "/lock"; }, 404, "404 page not found\n"},
      {"other path, no token",
       [](tc::Post& p) {
         p.path = "/lock";
         p.session.clear();
       },
       403, "denied\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tc::Post p;
    p.host = host;
    p.path = "/unlock";
    p.session = session;
    p.body = body;
    c.change(p);
    tc::Response r = tc::Exchange(port, tc::Build(p));
    ASSERT_EQ(r.status, c.status) << r.error;
    EXPECT_EQ(r.body, c.reply);
    // no-store is expected on rejections as well as on handler replies.
    EXPECT_EQ(r.Header("cache-control"), "no-store");
  }
  // The lock is still engaged and no derivation ran, so none of these requests reached TryPIN.
  EXPECT_TRUE(m->Snapshot().Locked);
  EXPECT_EQ(derivations.load(), before);
}

TEST_F(BridgeTest, UnlockBodies) {
  listen();
  ASSERT_TRUE(m->Engage(kLockID, "123456", "").has_value());
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string reply;
    int failuresAfter;
  };
  // A 257-byte body whose JSON value ends early still decodes.
  std::string longTail = R"({"pin":"999999"})";
  // Pads to exactly 257 bytes, one over the 256-byte body limit set in Listen, while the JSON
  // value closes well inside the limit.
  longTail += std::string(257 - longTail.size(), ' ');
  // A value that does not end within the first 256 bytes does not.
  std::string cutValue = R"({"pin":"999999","pad":")" + std::string(240, 'p') + "\"}";
  // The first five bodies fail decoding or the length check in handleUnlock, so Failures stays 0
  // and nothing is derived. The wrong 12-digit PIN is the first real failure and starts a 2-second
  // wait, so the next, correct PIN is refused with Failures still 1.
  std::vector<Case> cases = {
      {"13 digits", R"({"pin":"1234567890123"})", 400, "invalid PIN\n", 0},
      {"number", R"({"pin":123456})", 400, "invalid PIN\n", 0},
      {"not JSON", "pin=123456", 400, "invalid PIN\n", 0},
      {"array", "[]", 400, "invalid PIN\n", 0},
      {"cut at 256 bytes", cutValue, 400, "invalid PIN\n", 0},
      {"wrong 12 digits", R"({"pin":"123456789012"})", 429,
       "PIN not accepted. Wait and try again.\n", 1},
      {"during the wait", R"({"pin":"123456"})", 429, "PIN not accepted. Wait and try again.\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tc::Response r = post("/unlock", c.body);
    ASSERT_EQ(r.status, c.status) << r.error;
    EXPECT_EQ(r.body, c.reply);
    EXPECT_EQ(r.Header("cache-control"), "no-store");
    EXPECT_EQ(m->CurrentState().Failures, c.failuresAfter);
  }
  // Once the 2-second wait is over, the padded body decodes; its wrong PIN makes Failures 2 and
  // the wait 4 seconds.
  advance(2s);
  tc::Response tail = post("/unlock", longTail);
  EXPECT_EQ(tail.status, 429) << tail.error;
  EXPECT_EQ(m->CurrentState().Failures, 2);

  advance(4s);
  // The extra field is ignored by the field reader; the right PIN after the 4-second wait unlocks.
  tc::Response ok = post("/unlock", R"({"pin":"123456","extra":true})");
  ASSERT_EQ(ok.status, 200) << ok.error;
  EXPECT_EQ(ok.body, R"({"ok":true})");
  EXPECT_EQ(ok.Header("content-type"), "application/json");
  EXPECT_EQ(ok.Header("cache-control"), "no-store");
  EXPECT_FALSE(published()["locked"].get<bool>());
  // A lock screen that is late to notice still gets its success.
  EXPECT_EQ(post("/unlock", R"({"pin":"000000"})").status, 200);
}

TEST_F(BridgeTest, PresenceMakesTheUIActiveForFifteenSeconds) {
  listen();
  ASSERT_TRUE(m->Engage(kLockID, "123456", "").has_value());
  EXPECT_FALSE(m->Snapshot().UIActive);

  struct Case {
    std::string body;
    int status;
    std::string reply;
  };
  // An unknown id and a missing id (read as empty) both fail the match with state.CommandUUID and
  // give 409; a non-string id or a body that is not JSON gives 400.
  for (const Case& c : std::vector<Case>{
           {R"({"command_uuid":"another"})", 409, "stale presence\n"},
           {R"({})", 409, "stale presence\n"},
           {R"({"command_uuid":7})", 400, "invalid presence\n"},
           {"nonsense", 400, "invalid presence\n"},
       }) {
    SCOPED_TRACE(c.body);
    tc::Response r = post("/presence", c.body);
    EXPECT_EQ(r.status, c.status) << r.error;
    EXPECT_EQ(r.body, c.reply);
  }
  EXPECT_FALSE(m->Snapshot().UIActive);

  tc::Response r = post("/presence", R"({"command_uuid":")" + kLockID + "\"}");
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, R"({"ok":true})");
  EXPECT_TRUE(m->Snapshot().UIActive);
  // A report does not publish by itself; the next publication carries it.
  EXPECT_FALSE(published()["ui_active"].get<bool>());
  ASSERT_TRUE(m->Refresh().has_value());
  EXPECT_TRUE(published()["ui_active"].get<bool>());

  // UIActive needs clock() - lastPresence to be strictly under 15 seconds, so it still holds one
  // nanosecond before that and ends exactly at 15 seconds.
  advance(15s - 1ns);
  EXPECT_TRUE(m->Snapshot().UIActive);
  advance(1ns);
  EXPECT_FALSE(m->Snapshot().UIActive);

  // A new lock starts without presence.
  ASSERT_EQ(post("/presence", R"({"command_uuid":")" + kLockID + "\"}").status, 200);
  // Engage resets lastPresence, so the new lock starts inactive although a report for the old one
  // has just arrived.
  ASSERT_TRUE(m->Engage("second", "123456", "").has_value());
  EXPECT_FALSE(m->Snapshot().UIActive);

  ASSERT_TRUE(m->Release("second").has_value());
  // After Release the state is unlocked, and handlePresence refuses every id while unlocked, even
  // the lock's own.
  tc::Response unlocked = post("/presence", R"({"command_uuid":"second"})");
  EXPECT_EQ(unlocked.status, 409);
  EXPECT_EQ(unlocked.body, "stale presence\n");
}

TEST_F(BridgeTest, ConcurrentAttemptsOverTheNetworkCountOnce) {
  listen();
  ASSERT_TRUE(m->Engage(kLockID, "123456", "").has_value());
  int before = derivations.load();
  std::vector<std::thread> clients;
  std::atomic<int> refused{0};
  // The fixture clock does not move, so the first wrong attempt sets a wait that every later one
  // hits: all 12 get 429, yet there is one failure and one derivation.
  for (int i = 0; i < 12; ++i) {
    clients.emplace_back([&] {
      if (post("/unlock", R"({"pin":"000000"})").status == 429) refused++;
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(refused.load(), 12);
  EXPECT_EQ(m->CurrentState().Failures, 1);
  EXPECT_EQ(derivations.load() - before, 1);
}

TEST_F(BridgeTest, EndOfRunStopsServing) {
  listen();
  // Nothing is engaged, so TryPIN succeeds at once and the reply is 200.
  ASSERT_EQ(post("/unlock", R"({"pin":"000000"})").status, 200);
  run.cancel();
  // Once the run ends, nobody answers at that address.
  bool gone = false;
  // Polls up to 500 times, 10 ms apart; status 0 is what the client reports when nobody answers.
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = post("/unlock", R"({"pin":"000000"})").status == 0;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace tavrin::managedlock
