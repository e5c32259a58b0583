/*
 * Exercises the loopback server over real sockets through the testclient helpers. The ServerTest
 * fixture opens a server, registers an echo handler and two failing ones, and serves under a
 * cancelable run context that TearDown ends before closing. Most tests build a request that passes
 * admission with post(), change one thing, and check the status, body, headers and whether the
 * server closed the connection. The echo handler counts its calls and records what it received, so
 * a test can show that a refused or stalled request never reached it. Timing tests shorten
 * deadlines in Options and fill workers or connection slots with blocked handlers and stalled
 * clients.
 */
#include "base/loopback/server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/loopback/testclient.h"

namespace tavrin::loopback {
namespace {

namespace tc = testclient;
using namespace std::chrono_literals;

// A server with an echo handler that reports what it was given.
class ServerTest : public ::testing::Test {
 protected:
  // Every handler is registered here before Serve, since Handle is allowed only then.
  void start(Options opts = {}) {
    auto s = Server::Open(std::move(opts));
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    srv = std::move(*s);
    srv->Handle("/echo", [this](const Context&, const Request& r) -> Result<Reply> {
      // Atomic because the handler runs on a pool thread while the test thread reads the count.
      calls++;
      {
        // mu guards lastBody and lastTruncated, which BodyIsCappedOnDecodedBytes reads under the
        // same lock.
        std::lock_guard lk(mu);
        lastBody = r.body;
        lastTruncated = r.truncated;
      }
      // With the default body this gives {"n":16,"truncated":false}.
      return Reply::JSON(fmt::format(R"({{"n":{},"truncated":{}}})", r.body.size(), r.truncated));
    });
    srv->Handle("/fail", [](const Context&, const Request&) -> Result<Reply> {
      // This text must never reach the client; HandlerFailuresArePlain500 checks that the body
      // holds no "secret".
      return Fail("secret internal detail");
    });
    srv->Handle("/throw", [](const Context&, const Request&) -> Result<Reply> {
      throw std::runtime_error("secret internal detail");
    });
    ASSERT_TRUE(srv->Serve(run.ctx).has_value());
  }

  void TearDown() override {
    // Cancelling first ends serving through the context; Close then waits for running handlers,
    // and being idempotent it is harmless after a test has already closed.
    run.cancel();
    if (srv) srv->Close();
  }

  // A request that meets every admission rule: POST, Host equal to Address(), the session token,
  // no Origin.
  tc::Post post(std::string path = "/echo", std::string body = R"({"pin":"123456"})") {
    tc::Post p;
    p.host = srv->Address();
    p.path = std::move(path);
    p.session = srv->Session();
    p.body = std::move(body);
    return p;
  }

  // Every reply, whatever it says, must carry these.
  static void expectCommonHeaders(const tc::Response& r) {
    EXPECT_EQ(r.Header("cache-control"), "no-store");
    for (const auto& name : r.headerNames) {
      std::string lower = name;
      // Names are lowercased before comparing, since HTTP field names are case-insensitive.
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // rfind at position 0 is a prefix test: any name beginning "access-control-" fails.
      EXPECT_NE(lower.rfind("access-control-", 0), 0u) << name;
    }
  }

  // Serve watches run.ctx; cancelling it closes the listener and every connection.
  Context::Cancelable run = Context::Background().WithCancel();
  std::unique_ptr<Server> srv;
  std::atomic<int> calls{0};
  std::mutex mu;
  std::string lastBody;
  bool lastTruncated = false;
};

TEST_F(ServerTest, SessionTokenAndAddress) {
  start();
  // 32 bytes are 256 bits; at 6 bits per unpadded Base64 character that is 42.67, rounded up to
  // 43.
  EXPECT_EQ(srv->Session().size(), 43u);
  EXPECT_EQ(srv->Session().find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(srv->Address(), fmt::format("127.0.0.1:{}", srv->Port()));
  EXPECT_EQ(srv->URL(), "http://" + srv->Address());
  // A second server draws its own token, so two runs never share one.
  auto other = Server::Open({});
  ASSERT_TRUE(other.has_value());
  EXPECT_NE((*other)->Session(), srv->Session());
}

TEST_F(ServerTest, HostileRequestsAreRefusedBeforeTheHandler) {
  start();
  struct Case {
    std::string name;
    std::function<void(tc::Post&)> change;
    int status;
    std::string body;
  };
  const std::string port = std::to_string(srv->Port());
  // Each case changes one thing in an otherwise admitted request; all are refused before routing,
  // except the path cases, which get 404.
  std::vector<Case> cases = {
      {"GET", [](tc::Post& p) { p.method = "GET"; }, 403, "denied\n"},
      {"PUT", [](tc::Post& p) { p.method = "PUT"; }, 403, "denied\n"},
      {"OPTIONS preflight",
       [](tc::Post& p) {
         p.method = "OPTIONS";
         p.extra.push_back({"Origin", "http://evil.example"});
       },
       403, "denied\n"},
      {"host localhost", [&](tc::Post& p) { p.host = "localhost:" + port; }, 403, "denied\n"},
      {"host without port", [](tc::Post& p) { p.host = "127.0.0.1"; }, 403, "denied\n"},
      {"host other port", [](tc::Post& p) { p.host = "127.0.0.1:1"; }, 403, "denied\n"},
      {"host spelled differently", [&](tc::Post& p) { p.host = "127.000.000.001:" + port; }, 403,
       "denied\n"},
      {"host missing", [](tc::Post& p) { p.host.clear(); }, 403, "denied\n"},
      {"host twice",
       [&](tc::Post& p) {
         // A second Host with the correct value is still refused, since exactly one Host field is
         // required.
         p.extra.push_back({"Host", p.host});
       },
       403, "denied\n"},
      {"origin of a web page",
       [](tc::Post& p) {
         p.extra.push_back({"Origin", "http://evil.example"});
       },
       403, "denied\n"},
      {"origin null",
       [](tc::Post& p) {
         p.extra.push_back({"Origin", "null"});
       },
       403, "denied\n"},
      {"origin empty then set",
       [](tc::Post& p) {
         // A lone empty Origin is admitted (see AdmittedRequestsReachTheHandler), but any
         // non-empty one among several refuses the request.
         p.extra.push_back({"Origin", ""});
         p.extra.push_back({"Origin", "http://evil.example"});
       },
       403, "denied\n"},
      {"token missing", [](tc::Post& p) { p.session.clear(); }, 403, "denied\n"},
      {"token one short", [](tc::Post& p) { p.session.pop_back(); }, 403, "denied\n"},
      {"token one long", [](tc::Post& p) { p.session += "A"; }, 403, "denied\n"},
      {"token wrong, right length",
       [](tc::Post& p) { p.session[0] = p.session[0] == 'A' ? 'B' : 'A'; }, 403, "denied\n"},
      {"token in another field",
       [](tc::Post& p) {
         // The name is one letter short of kSessionHeader; the right value under any other name
         // does not count.
         p.extra.push_back({"X-Tavrin-Sessio", p.session});
         p.session.clear();
       },
       403, "denied\n"},
      {"unknown path", [](tc::Post& p) { p.path = "/other"; }, 404, "404 page not found\n"},
      {"trailing slash", [](tc::Post& p) { p.path = "/echo/"; }, 404, "404 page not found\n"},
      {"other case", [](tc::Post& p) { p.path = "/ECHO"; }, 404, "404 page not found\n"},
      {"percent-encoded", [](tc::Post& p) { p.path = "/ech%6f"; }, 404, "404 page not found\n"},
      {"unknown path without token",
       [](tc::Post& p) {
         p.path = "/other";
         p.session.clear();
       },
       403, "denied\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tc::Post p = post();
    c.change(p);
    tc::Response r = tc::Exchange(srv->Port(), tc::Build(p));
    ASSERT_EQ(r.status, c.status) << r.error;
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
    // Refusals and 404s alike close the connection.
    EXPECT_TRUE(r.closed);
    expectCommonHeaders(r);
  }
  // Zero calls shows that none of these requests reached the echo handler.
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(ServerTest, AdmittedRequestsReachTheHandler) {
  start();
  struct Case {
    std::string name;
    std::function<void(tc::Post&)> change;
  };
  std::vector<Case> cases = {
      {"plain", [](tc::Post&) {}},
      {"empty origin",
       [](tc::Post& p) {
         p.extra.push_back({"Origin", ""});
       }},
      {"query ignored", [](tc::Post& p) { p.path = "/echo?x=1"; }},
      {"field names in any case",
       [](tc::Post& p) {
         // The token goes under a lowercase name; clearing p.session drops the default field, as
         // the "token missing" case shows.
         p.extra.push_back({"x-tavrin-session", p.session});
         p.session.clear();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tc::Post p = post();
    c.change(p);
    tc::Response r = tc::Exchange(srv->Port(), tc::Build(p));
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.Header("content-type"), "application/json");
    EXPECT_EQ(r.body, R"({"n":16,"truncated":false})");
    expectCommonHeaders(r);
  }
  EXPECT_EQ(calls.load(), int(cases.size()));
}

TEST_F(ServerTest, BodyIsCappedOnDecodedBytes) {
  start();
  struct Case {
    std::string name;
    size_t size;
    bool chunked;
    size_t seen;
    bool truncated;
  };
  std::vector<Case> cases = {
      {"256 declared", 256, false, 256, false},    {"257 declared", 257, false, 256, true},
      {"256 chunked", 256, true, 256, false},      {"257 chunked", 257, true, 256, true},
      {"100000 chunked", 100000, true, 256, true}, {"empty", 0, false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body(c.size, 'x');
    // Cycling letters make a body cut at the wrong offset or out of order fail the substr
    // comparison.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    tc::Post p = post("/echo", body);
    p.chunked = c.chunked;
    tc::Response r = tc::Exchange(srv->Port(), tc::Build(p));
    ASSERT_EQ(r.status, 200) << r.error;
    // Locked because the handler wrote these fields on a worker thread.
    std::lock_guard lk(mu);
    EXPECT_EQ(lastBody, body.substr(0, c.seen));
    EXPECT_EQ(lastTruncated, c.truncated);
    // A connection whose body was not read to its end is not used again.
    if (c.truncated) {
      EXPECT_TRUE(r.closed);
    }
  }
}

TEST_F(ServerTest, HugeDeclaredLengthIsNotAwaited) {
  start();
  // The client claims a gigabyte but sends only a little more than the cap:
  // the reply comes from the first 256 bytes, without waiting for the rest.
  std::string raw = fmt::format(
      "POST /echo HTTP/1.1\r\nHost: {}\r\nX-Tavrin-Session: {}\r\nContent-Length: "
      "1000000000\r\n\r\n",
      srv->Address(), srv->Session());
  // 300 bytes pass the 256-byte cap, so the reply must come although nearly all of the declared
  // length never arrives.
  raw += std::string(300, 'y');
  auto fd = tc::Connect(srv->Port());
  ASSERT_TRUE(fd);
  ASSERT_TRUE(tc::SendAll(fd.get(), raw));
  tc::Response r = tc::ReadResponse(fd.get());
  ASSERT_EQ(r.status, 200) << r.error;
  // Truncated is true: the declared length exceeds what was read.
  EXPECT_EQ(r.body, R"({"n":256,"truncated":true})");
  EXPECT_TRUE(r.closed);
}

TEST_F(ServerTest, OversizedHeadersGet431) {
  start();
  tc::Post p = post();
  // A 4096-byte value alone exceeds headerLimit 4096 once the start line and other fields are
  // added.
  p.extra.push_back({"X-Filler", std::string(4096, 'f')});
  tc::Response r = tc::Exchange(srv->Port(), tc::Build(p));
  ASSERT_EQ(r.status, 431) << r.error;
  EXPECT_TRUE(r.closed);
  expectCommonHeaders(r);
  EXPECT_EQ(calls.load(), 0);

  // Just inside the limit is fine.
  tc::Post q = post();
  // base is what Build writes before the body; subtracting 14 more leaves room for the new field's
  // name, separator and line end, keeping the total within headerLimit.
  size_t base = tc::Build(q).size() - q.body.size();
  q.extra.push_back({"X-Filler", std::string(4096 - base - 14, 'f')});
  tc::Response ok = tc::Exchange(srv->Port(), tc::Build(q));
  EXPECT_EQ(ok.status, 200) << ok.error;
}

TEST_F(ServerTest, MalformedRequestGets400) {
  start();
  // An unknown HTTP version and a field line holding one control byte; the request must get 400
  // without reaching a handler.
  tc::Response r = tc::Exchange(srv->Port(), "POST /echo HTTP/9.9\r\n\x01\r\n\r\n");
  ASSERT_EQ(r.status, 400) << r.error;
  expectCommonHeaders(r);
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(ServerTest, HandlerFailuresArePlain500) {
  start();
  for (const char* path : {"/fail", "/throw"}) {
    SCOPED_TRACE(path);
    tc::Response r = tc::Exchange(srv->Port(), tc::Build(post(path)));
    ASSERT_EQ(r.status, 500) << r.error;
    // Both the returned error and the thrown exception give the same fixed text with a line feed.
    EXPECT_EQ(r.body, "Internal Server Error\n");
    EXPECT_EQ(r.body.find("secret"), std::string::npos);
    expectCommonHeaders(r);
  }
}

TEST_F(ServerTest, KeepAliveServesSeveralRequests) {
  start();
  auto fd = tc::Connect(srv->Port());
  ASSERT_TRUE(fd);
  // Each reply leaves the connection open, so the next request goes over the same socket.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(tc::SendAll(fd.get(), tc::Build(post())));
    tc::Response r = tc::ReadResponse(fd.get());
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_FALSE(r.closed);
  }
  EXPECT_EQ(calls.load(), 3);
}

TEST_F(ServerTest, ExpectContinueIsAnswered) {
  start();
  std::string body = R"({"pin":"123456"})";
  std::string head = fmt::format(
      "POST /echo HTTP/1.1\r\nHost: {}\r\nX-Tavrin-Session: {}\r\nExpect: 100-continue\r\n"
      "Content-Length: {}\r\n\r\n",
      srv->Address(), srv->Session(), body.size());
  auto fd = tc::Connect(srv->Port());
  ASSERT_TRUE(fd);
  ASSERT_TRUE(tc::SendAll(fd.get(), head));
  // The body is sent only after the interim 100 arrives, as a client honouring Expect would.
  tc::Response interim = tc::ReadResponse(fd.get());
  ASSERT_EQ(interim.status, 100) << interim.error;
  ASSERT_TRUE(tc::SendAll(fd.get(), body));
  tc::Response r = tc::ReadResponse(fd.get());
  EXPECT_EQ(r.status, 200) << r.error;
}

// Waits until the server has closed fd (read gives end of file or a reset).
bool closedByServer(int fd) {
  char buf[256];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    // A server closing with unread data may reset rather than send end of file, so a reset counts
    // as closed.
    if (n < 0) return errno == ECONNRESET;  // a receive timeout is a failure
  }
}

TEST_F(ServerTest, SlowClientsAreCutWithoutHoldingOthers) {
  Options o;
  // Short deadlines: the header within 300 ms, the whole request within 600 ms.
  o.readHeaderTimeout = 300ms;
  o.readTimeout = 600ms;
  o.workers = 1;
  start(o);
  std::string full = tc::Build(post());

  // One byte at a time for the headers: cut at the header deadline.
  auto slowHeaders = tc::Connect(srv->Port());
  ASSERT_TRUE(slowHeaders);
  // Headers in time, then a trickling body: cut at the whole-request deadline.
  auto slowBody = tc::Connect(srv->Port());
  ASSERT_TRUE(slowBody);
  // Leaving out the last 10 of the 16 body bytes completes the header but never the body, so only
  // readTimeout can cut it.
  ASSERT_TRUE(tc::SendAll(slowBody.get(), full.substr(0, full.size() - 10)));
  // Connected but silent.
  auto silent = tc::Connect(srv->Port());
  ASSERT_TRUE(silent);

  std::atomic<bool> trickling{true};
  // At one byte per 100 ms only about three bytes arrive before the 300 ms header deadline, far
  // short of a header.
  std::thread trickle([&] {
    for (size_t i = 0; i < full.size() && trickling; ++i) {
      if (!tc::SendAll(slowHeaders.get(), full.substr(i, 1))) break;
      std::this_thread::sleep_for(100ms);
    }
  });
  // Meanwhile a well-behaved client is served, on the single worker.
  for (int i = 0; i < 3; ++i) {
    tc::Response r = tc::Exchange(srv->Port(), full);
    EXPECT_EQ(r.status, 200) << r.error;
  }
  EXPECT_TRUE(closedByServer(slowHeaders.get()));
  EXPECT_TRUE(closedByServer(slowBody.get()));
  EXPECT_TRUE(closedByServer(silent.get()));
  trickling = false;
  trickle.join();
  // Exactly 3: none of the slow or silent connections reached the handler.
  EXPECT_EQ(calls.load(), 3);
}

TEST_F(ServerTest, SlowHandlerDoesNotDelayOtherRequests) {
  Options o;
  // Two workers: one stays blocked in /slow while the other serves /fast.
  o.workers = 2;
  // Opened directly rather than through start() so these handlers can be registered before Serve.
  auto s = Server::Open(o);
  ASSERT_TRUE(s.has_value());
  srv = std::move(*s);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> slowEntered{false};
  srv->Handle("/slow", [&](const Context&, const Request&) -> Result<Reply> {
    slowEntered = true;
    released.wait();
    return Reply::JSON("{}");
  });
  srv->Handle("/fast",
              [](const Context&, const Request&) -> Result<Reply> { return Reply::JSON("{}"); });
  ASSERT_TRUE(srv->Serve(run.ctx).has_value());

  auto slowFd = tc::Connect(srv->Port());
  ASSERT_TRUE(tc::SendAll(slowFd.get(), tc::Build(post("/slow"))));
  while (!slowEntered) std::this_thread::sleep_for(5ms);
  // The slow handler is still blocked, yet this one is answered.
  tc::Response fast = tc::Exchange(srv->Port(), tc::Build(post("/fast")));
  EXPECT_EQ(fast.status, 200) << fast.error;
  // Releasing lets the blocked handler return, so slowFd gets its reply and Close in TearDown has
  // no handler left waiting.
  release.set_value();
  EXPECT_EQ(tc::ReadResponse(slowFd.get()).status, 200);
}

TEST_F(ServerTest, ManyHostileConnectionsDoNotStopService) {
  start();
  std::vector<UniqueFd> hostile;
  // 64 equals the default maxConnections, so the hostile connections alone fill every slot.
  for (int i = 0; i < 64; ++i) {
    auto fd = tc::Connect(srv->Port());
    ASSERT_TRUE(fd);
    // Half send partial headers and stall, half send garbage.
    tc::SendAll(fd.get(),
                i % 2 == 0 ? "POST /echo HTTP/1.1\r\nHost: " : "\x16\x03\x01garbage\r\n\r\n");
    hostile.push_back(std::move(fd));
  }
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        // 8 threads times 10 gives 80 requests; all must get 200, so newcomers must take the place
        // of the hostile connections.
        if (tc::Exchange(srv->Port(), tc::Build(post())).status == 200) ok++;
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(ok.load(), 80);
}

TEST_F(ServerTest, ConnectionsAreCappedAndTheLongestWaitingMakeRoom) {
  Options o;
  // With a cap of 8 and 20 connections, the 12 that waited longest must be closed.
  o.maxConnections = 8;
  // Far beyond the test: only the cap can close these connections.
  o.readHeaderTimeout = 60s;
  o.readTimeout = 60s;
  start(o);
  std::vector<UniqueFd> slow;
  for (int i = 0; i < 20; ++i) {
    auto fd = tc::Connect(srv->Port(), 10s);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(tc::SendAll(fd.get(), "POST /echo HTTP/1.1\r\nHost: "));
    slow.push_back(std::move(fd));
    // One at a time, so that the order of waiting is the order of connecting.
    std::this_thread::sleep_for(20ms);
  }
  // The twelve that waited longest were closed to make room for the rest.
  for (int i = 0; i < 12; ++i) EXPECT_TRUE(closedByServer(slow[i].get())) << i;
  // A client that sends its request at once is served, pushing out one more.
  tc::Response r = tc::Exchange(srv->Port(), tc::Build(post()));
  EXPECT_EQ(r.status, 200) << r.error;
  // The served client took a slot, pushing out slow[12], which was then the longest-waiting
  // connection.
  EXPECT_TRUE(closedByServer(slow[12].get()));
  // The newest slow ones are still open: their requests can still complete.
  std::string rest = srv->Address() + "\r\nX-Tavrin-Session: " + srv->Session() +
                     "\r\nContent-Length: 2\r\n\r\n{}";
  // Completes the request begun with "Host: ": a connection that kept its slot keeps its parse
  // state and is served normally.
  ASSERT_TRUE(tc::SendAll(slow[19].get(), rest));
  EXPECT_EQ(tc::ReadResponse(slow[19].get()).status, 200);
}

TEST_F(ServerTest, AtTheCapWithEveryConnectionServedANewOneIsClosed) {
  Options o;
  o.maxConnections = 2;
  // A cap of 2 and two workers: once both handlers block, every connection is being served and
  // none can be given up.
  o.workers = 2;
  auto s = Server::Open(o);
  ASSERT_TRUE(s.has_value());
  srv = std::move(*s);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> entered{0};
  srv->Handle("/slow", [&](const Context&, const Request&) -> Result<Reply> {
    entered++;
    released.wait();
    return Reply::JSON("{}");
  });
  ASSERT_TRUE(srv->Serve(run.ctx).has_value());
  std::vector<UniqueFd> busy;
  for (int i = 0; i < 2; ++i) {
    busy.push_back(tc::Connect(srv->Port()));
    ASSERT_TRUE(tc::SendAll(busy.back().get(), tc::Build(post("/slow"))));
  }
  while (entered < 2) std::this_thread::sleep_for(5ms);
  // Both are being served and cannot be given up for a newcomer.
  tc::Response refused = tc::Exchange(srv->Port(), tc::Build(post("/slow")));
  // Status 0 means no reply at all: the newcomer was closed rather than queued.
  EXPECT_EQ(refused.status, 0);
  // Still 2: the handler never saw the third request.
  EXPECT_EQ(entered.load(), 2);
  // Releasing the handlers lets both held connections get their replies.
  release.set_value();
  for (auto& fd : busy) EXPECT_EQ(tc::ReadResponse(fd.get()).status, 200);
}

TEST_F(ServerTest, EndOfRunContextDropsConnections) {
  start();
  auto idle = tc::Connect(srv->Port());
  ASSERT_TRUE(idle);
  ASSERT_TRUE(tc::SendAll(idle.get(), "POST /echo HTTP/1.1\r\n"));
  // Cancelling the context alone, without Close, ends serving.
  run.cancel();
  EXPECT_TRUE(closedByServer(idle.get()));
  // The listener is gone too: a new client cannot get an answer.
  tc::Response r = tc::Exchange(srv->Port(), tc::Build(post()));
  // Status 0: the listener is closed, so no answer comes.
  EXPECT_EQ(r.status, 0);
  // Close after the context has ended still waits for handlers; TearDown calls it again, which
  // idempotence allows.
  srv->Close();
}

TEST_F(ServerTest, CloseWithoutServe) {
  auto s = Server::Open({});
  ASSERT_TRUE(s.has_value());
  (*s)->Close();
  (*s)->Close();
  // Serve fails on a closed server, so a server cannot be started after Close.
  EXPECT_FALSE((*s)->Serve(run.ctx).has_value());
}

}  // namespace
}  // namespace tavrin::loopback
