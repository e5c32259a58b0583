// The daemon's two loopback endpoints (the lock bridge with /unlock and
// /presence, and the support relay with /support) under hostile local
// clients: headers and bodies sent byte by byte, oversized bodies, missing and
// wrong session tokens, Host and Origin tricks of the kind a web page or a
// DNS-rebinding attack would play, and hundreds of connections at once. The
// desktop app, reading the endpoints and tokens from the published files as
// it does, keeps being served all the while; a managed lock engaged by a
// signed command keeps its PIN back-off and opens with the right PIN; and
// the daemon's memory stays flat.
#include <signal.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/json.h"
#include "base/loopback/testclient.h"
#include "base/timefmt.h"
#include "testing/fakemac/fakemac.h"
#include "testing/testsupport.h"
#include "tests/e2e/device.h"
#include "tests/e2e/harness.h"
#include "tools/devserver/devserver.h"

namespace tavrin::reliability {
namespace {

using namespace std::chrono_literals;
using e2e::Bin;
using e2e::Process;
using e2e::RunProgram;
using e2e::WaitFor;
namespace tc = loopback::testclient;

constexpr const char* kPIN = "246810";
constexpr const char* kLockID = "00000000-0000-4000-8000-000000000001";

// Where the desktop app reaches one endpoint: the published base URL's port
// and the session token, read from the published file as the app reads them.
struct Endpoint {
  unsigned short port = 0;
  std::string session;
  std::string host() const { return fmt::format("127.0.0.1:{}", port); }
};

std::optional<Endpoint> endpointFrom(const std::string& publishedFile) {
  auto j = json::Parse(testing::ReadFile(publishedFile));
  if (!j || !j->is_object()) return std::nullopt;
  std::string url = j->value("url", ""), session = j->value("session", "");
  const std::string prefix = "http://127.0.0.1:";
  if (!url.starts_with(prefix) || session.empty()) return std::nullopt;
  Endpoint e;
  e.port = static_cast<unsigned short>(std::stoi(url.substr(prefix.size())));
  e.session = session;
  return e;
}

// A repeated request of the app (presence, poll): closed unanswered, it is
// sent again at the next ticks, up to three times in all.
tc::Response appRetrying(const std::function<tc::Response()>& send) {
  tc::Response r = send();
  for (int again = 0; again < 2 && r.status == 0; ++again) {
    std::this_thread::sleep_for(100ms);
    r = send();
  }
  return r;
}

// One request of the desktop app: POST of one compact JSON object with
// "Content-Type: application/json" and the session header, a 4-second limit,
// success only with status 200.
tc::Response appPost(const Endpoint& e, const std::string& path, const json::Json& body) {
  tc::Post p;
  p.host = e.host();
  p.path = path;
  p.session = e.session;
  p.body = json::DumpCompact(body);
  const auto start = std::chrono::steady_clock::now();
  UniqueFd fd = tc::Connect(e.port, 4s);
  tc::Response r;
  if (!fd) {
    r.error = "connect failed";
    return r;
  }
  if (!tc::SendAll(fd.get(), tc::Build(p))) {
    r.error = "send failed";
    return r;
  }
  r = tc::ReadResponse(fd.get());
  if (std::chrono::steady_clock::now() - start > 4s) {
    r.status = 0;
    r.error = "took longer than 4 seconds";
  }
  return r;
}

// The daemon's resident memory in KiB, from /proc/<pid>/status.
long residentKiB(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

class Hostile : public ::testing::Test {
 protected:
  testing::TempDir dir;
  e2e::FakeDevice dev;
  testing::FakeMac* mac = nullptr;
  devserver::Server* server = nullptr;
  std::unique_ptr<Process> daemon;
  std::string published, state, sessionID;
  Endpoint lock, relay;

  // An armed daemon whose first check-in engages a managed lock and opens a
  // support invitation; both endpoints published.
  void SetUp() override {
    auto started = e2e::FakeDevice::Start(dir.path());
    ASSERT_TRUE(started.has_value()) << started.error().Message();
    dev = std::move(*started);
    mac = dev.mac.get();
    server = dev.server.get();
    published = dev.support;
    state = dev.state;
    auto r = dev.Enroll(dir / "enroll.json");
    ASSERT_EQ(r.status, 0) << r.err;
    // The lock first: engaging it withdraws any invitation.
    server->Call("POST", "/commands",
                 {{"action", "managed_lock"},
                  {"command_uuid", kLockID},
                  {"payload", {{"pin", kPIN}, {"message", "Call IT"}}}})
        .value();
    auto support = server->Call("POST", "/commands", {{"action", "remote_support"}}).value();
    sessionID = support["session_id"];

    // With the 256 descriptors that a launch daemon gets by default, so that
    // a flood of connections meets the limit it would meet on a Mac.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = std::min<rlim_t>(256, saved.rlim_max);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    daemon = std::make_unique<Process>(
        std::vector<std::string>{Bin("tavrin-device-helper"), "-arm", "-state-dir", state}, env(),
        dir / "daemon.log");
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(WaitFor(
        [&] {
          auto l = json::Parse(testing::ReadFile(published + "/agent-lock.json"));
          auto d = json::Parse(testing::ReadFile(published + "/agent-desktop.json"));
          return l && l->value("locked", false) && d && d->contains("support");
        },
        60s))
        << daemon->Output();
    auto l = endpointFrom(published + "/agent-lock.json");
    auto d = endpointFrom(published + "/agent-desktop.json");
    ASSERT_TRUE(l && d);
    lock = *l;
    relay = *d;
    ASSERT_NE(lock.port, relay.port);
  }

  void TearDown() override {
    if (daemon) {
      EXPECT_EQ(daemon->Stop(SIGTERM), 0) << daemon->Output();
    }
  }

  std::map<std::string, std::string> env() { return dev.Env(); }

  json::Json lockRecord() {
    auto j = json::Parse(testing::ReadFile(state + "/managed-lock.json"));
    return j ? *j : json::Json::object();
  }
  bool published_locked() {
    auto j = json::Parse(testing::ReadFile(published + "/agent-lock.json"));
    return j && j->value("locked", false);
  }

  // The app's requests.
  // Presence reports and support polls are repeated by the app on its next
  // tick; under a flood the endpoint may close a connection it has not read
  // yet instead of letting it push out a request that already arrived, and
  // the tick after that must get through. PINs are never resent.
  tc::Response presence() {
    return appRetrying([&] { return appPost(lock, "/presence", {{"command_uuid", kLockID}}); });
  }
  tc::Response unlock(const std::string& pin) { return appPost(lock, "/unlock", {{"pin", pin}}); }
  tc::Response poll() {
    return appRetrying(
        [&] { return appPost(relay, "/support", {{"action", "poll"}, {"session_id", sessionID}}); });
  }
  // What the server's support service saw of the session.
  size_t relayedActions() {
    auto s = server->Call("GET", "/support/" + sessionID).value();
    return s["actions"].size();
  }
};

// A request that a hostile local process sends: raw bytes for one endpoint.
struct Trick {
  std::string name;
  std::function<std::string(const Endpoint&, const std::string& path, const std::string& body)>
      build;
};

std::vector<Trick> tricks() {
  auto post = [](const Endpoint& e, const std::string& path, const std::string& body,
                 std::function<void(tc::Post&)> change) {
    tc::Post p;
    p.host = e.host();
    p.path = path;
    p.session = e.session;
    p.body = body;
    change(p);
    return tc::Build(p);
  };
  auto with = [post](std::function<void(tc::Post&, const Endpoint&)> change) {
    return [post, change](const Endpoint& e, const std::string& path, const std::string& body) {
      return post(e, path, body, [&](tc::Post& p) { change(p, e); });
    };
  };
  auto otherToken = [](std::string s) {
    s[0] = s[0] == 'A' ? 'B' : 'A';
    return s;
  };
  return {
      {"no session token", with([](tc::Post& p, const Endpoint&) { p.session.clear(); })},
      {"wrong session token",
       with([otherToken](tc::Post& p, const Endpoint&) { p.session = otherToken(p.session); })},
      {"token one character short",
       with([](tc::Post& p, const Endpoint&) { p.session.pop_back(); })},
      {"token one character long", with([](tc::Post& p, const Endpoint&) { p.session += "A"; })},
      {"token of the other endpoint", nullptr},  // filled in by the test
      {"Host evil.example", with([](tc::Post& p, const Endpoint&) { p.host = "evil.example"; })},
      {"Host rebound to our port",
       with([](tc::Post& p, const Endpoint& e) { p.host = fmt::format("evil.example:{}", e.port); })},
      {"Host localhost",
       with([](tc::Post& p, const Endpoint& e) { p.host = fmt::format("localhost:{}", e.port); })},
      {"Host without port", with([](tc::Post& p, const Endpoint&) { p.host = "127.0.0.1"; })},
      {"Host with a trailing dot",
       with([](tc::Post& p, const Endpoint& e) { p.host = fmt::format("127.0.0.1.:{}", e.port); })},
      {"Host with a zero-padded port",
       with([](tc::Post& p, const Endpoint& e) { p.host = fmt::format("127.0.0.1:0{}", e.port); })},
      {"no Host", with([](tc::Post& p, const Endpoint&) { p.host.clear(); })},
      {"a second Host",
       with([](tc::Post& p, const Endpoint&) { p.extra.emplace_back("Host", "evil.example"); })},
      {"Origin evil.example",
       with([](tc::Post& p, const Endpoint&) { p.extra.emplace_back("Origin", "http://evil.example"); })},
      {"Origin null", with([](tc::Post& p, const Endpoint&) { p.extra.emplace_back("Origin", "null"); })},
      {"Origin of the endpoint itself",
       with([](tc::Post& p, const Endpoint& e) {
         p.extra.emplace_back("Origin", fmt::format("http://127.0.0.1:{}", e.port));
       })},
      {"an empty and a real Origin",
       with([](tc::Post& p, const Endpoint&) {
         p.extra.emplace_back("Origin", "");
         p.extra.emplace_back("Origin", "http://evil.example");
       })},
      {"GET", with([](tc::Post& p, const Endpoint&) { p.method = "GET"; })},
      {"lower-case post", with([](tc::Post& p, const Endpoint&) { p.method = "post"; })},
      {"OPTIONS preflight",
       with([](tc::Post& p, const Endpoint&) {
         p.method = "OPTIONS";
         p.session.clear();
         p.extra.emplace_back("Origin", "http://evil.example");
         p.extra.emplace_back("Access-Control-Request-Method", "POST");
       })},
  };
}

TEST_F(Hostile, TricksAreDeniedOnBothEndpointsAndChangeNothing) {
  const std::string wrongPIN = R"({"pin":"135790"})";
  const std::string pollBody =
      json::DumpCompact(json::Json{{"action", "poll"}, {"session_id", sessionID}});
  struct Target {
    const char* name;
    Endpoint* e;
    Endpoint* other;
    std::string path, body;
  };
  std::vector<Target> targets = {{"lock bridge", &lock, &relay, "/unlock", wrongPIN},
                                 {"lock bridge", &lock, &relay, "/presence",
                                  json::DumpCompact(json::Json{{"command_uuid", kLockID}})},
                                 {"support relay", &relay, &lock, "/support", pollBody}};
  for (const auto& t : targets) {
    for (const auto& trick : tricks()) {
      SCOPED_TRACE(fmt::format("{} {}: {}", t.name, t.path, trick.name));
      std::string raw;
      if (trick.build) {
        raw = trick.build(*t.e, t.path, t.body);
      } else {
        tc::Post p;
        p.host = t.e->host();
        p.path = t.path;
        p.session = t.other->session;
        p.body = t.body;
        raw = tc::Build(p);
      }
      auto r = tc::Exchange(t.e->port, raw);
      EXPECT_EQ(r.status, 403) << r.error;
      EXPECT_EQ(r.body, "denied\n");
      EXPECT_EQ(r.Header("cache-control"), "no-store");
      EXPECT_EQ(r.Header("access-control-allow-origin"), "");
    }
  }

  // Bodies past the limits, with the right token: refused as unreadable,
  // whatever the framing; header blocks past 4096 bytes: refused unread.
  struct Big {
    Endpoint* e;
    std::string path, body;
    bool chunked;
    int status;
    std::string reply;
  };
  const std::string hugePIN = R"({"pin":")" + std::string(300, '1') + R"("})";
  const std::string hugeFrame = json::DumpCompact(
      json::Json{{"action", "frame"}, {"session_id", sessionID}, {"jpeg", std::string(600000, 'A')}});
  std::vector<Big> bigs = {
      {&lock, "/unlock", hugePIN, false, 400, "invalid PIN\n"},
      {&lock, "/unlock", hugePIN, true, 400, "invalid PIN\n"},
      {&lock, "/presence", std::string(20000, ' ') + "{}", false, 400, "invalid presence\n"},
      {&relay, "/support", hugeFrame, false, 400, "invalid request\n"},
      {&relay, "/support", hugeFrame, true, 400, "invalid request\n"},
  };
  for (const auto& b : bigs) {
    SCOPED_TRACE(fmt::format("{} bytes to {}{}", b.body.size(), b.path, b.chunked ? ", chunked" : ""));
    tc::Post p;
    p.host = b.e->host();
    p.path = b.path;
    p.session = b.e->session;
    p.body = b.body;
    p.chunked = b.chunked;
    auto r = tc::Exchange(b.e->port, tc::Build(p));
    EXPECT_EQ(r.status, b.status) << r.error;
    EXPECT_EQ(r.body, b.reply);
  }
  for (Endpoint* e : {&lock, &relay}) {
    tc::Post p;
    p.host = e->host();
    p.path = e == &lock ? "/presence" : "/support";
    p.session = e->session;
    p.extra.emplace_back("X-Padding", std::string(5000, 'p'));
    auto r = tc::Exchange(e->port, tc::Build(p));
    EXPECT_EQ(r.status, 431) << r.error;
  }

  // Nothing got through: no PIN attempt was counted, the lock holds, and the
  // support service never heard of any of it.
  EXPECT_FALSE(lockRecord().contains("failures")) << lockRecord().dump();
  EXPECT_TRUE(published_locked());
  EXPECT_EQ(relayedActions(), 0u);

  // The app itself is served.
  EXPECT_EQ(presence().status, 200);
  auto polled = poll();
  EXPECT_EQ(polled.status, 200) << polled.error;
  EXPECT_EQ(relayedActions(), 1u);
}

// Keeps `count` connections open to one endpoint, each sending its request a
// byte at a time: half of them their header (no token needed for that), half
// a body after a complete, admitted header (any local user can read the
// token from the published file). The server drops them at its read limits;
// each dropped one is opened again at once.
void holdSlowConnections(const Endpoint& e, const std::string& path, size_t count,
                         const std::atomic<bool>& stop, std::atomic<long>& opened) {
  struct Slow {
    UniqueFd fd;
    std::string data;
    size_t sent = 0;
  };
  auto fresh = [&](size_t i) {
    Slow s;
    s.fd = tc::Connect(e.port, 1s);
    if (i % 2 == 0) {
      s.data = fmt::format("POST {} HTTP/1.1\r\nHost: {}\r\n", path, e.host()) +
               std::string(3000, 'x');  // never finishes its header block
    } else {
      tc::Post p;
      p.host = e.host();
      p.path = path;
      p.session = e.session;
      p.body = std::string(200, ' ') + "{}";
      std::string raw = tc::Build(p);
      size_t headerEnd = raw.find("\r\n\r\n") + 4;
      if (s.fd) tc::SendAll(s.fd.get(), raw.substr(0, headerEnd));
      s.data = raw.substr(headerEnd);
    }
    if (s.fd) opened++;
    return s;
  };
  std::vector<Slow> conns;
  for (size_t i = 0; i < count; ++i) conns.push_back(fresh(i));
  while (!stop) {
    for (size_t i = 0; i < conns.size() && !stop; ++i) {
      Slow& s = conns[i];
      bool alive = s.fd && s.sent < s.data.size() &&
                   ::send(s.fd.get(), s.data.data() + s.sent, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1;
      if (alive) {
        ++s.sent;
      } else {
        conns[i] = fresh(i);
      }
    }
    std::this_thread::sleep_for(200ms);
  }
}

// Sends refused requests one after another: tricks, oversized bodies with and
// without the token, and opens bursts of `wave` connections at once.
// Answers that are neither a refusal nor a dropped connection, for the
// failure message.
struct Unexpected {
  std::mutex mu;
  std::vector<std::string> seen;  // guarded by mu; the first few only
  void note(const std::string& what, const tc::Response& r) {
    std::lock_guard lk(mu);
    if (seen.size() < 10) seen.push_back(fmt::format("{}: status {} {}", what, r.status, r.error));
  }
};

void spam(const Endpoint& e, const std::string& path, const std::string& body, size_t wave,
          const std::atomic<bool>& stop, std::atomic<long>& refused, std::atomic<long>& unexpected,
          Unexpected& log) {
  auto ts = tricks();
  const std::string big(4 << 20, 'x');
  for (size_t round = 0; !stop; ++round) {
    // A trick. It is refused, or, when the endpoint is full of slow
    // connections, closed unanswered to make room: never served.
    const Trick& t = ts[round % ts.size()];
    if (t.build) {
      auto r = tc::Exchange(e.port, t.build(e, path, body));
      if (r.status == 403 || r.status == 0) {
        refused++;
      } else {
        unexpected++;
        log.note(path + " trick " + t.name, r);
      }
    }
    // An oversized body, declared and actually sent, with and without token.
    if (round % 4 == 0) {
      tc::Post p;
      p.host = e.host();
      p.path = path;
      p.session = round % 8 == 0 ? e.session : "";
      p.body = big;
      auto r = tc::Exchange(e.port, tc::Build(p));
      // The server may close before the client is done sending, and then
      // the reset can overtake its answer.
      if (r.status == 400 || r.status == 403 || r.status == 0) {
        refused++;
      } else {
        unexpected++;
        log.note(path + " oversized body", r);
      }
    }
    // A wave of connections that all send a refused request at once: more
    // than the endpoint keeps open, so some are closed unanswered.
    if (round % 50 == 0) {
      std::vector<UniqueFd> fds;
      for (size_t i = 0; i < wave; ++i) {
        UniqueFd fd = tc::Connect(e.port, 5s);
        if (fd) fds.push_back(std::move(fd));
      }
      const std::string raw = ts[0].build(e, path, body);
      for (auto& fd : fds) tc::SendAll(fd.get(), raw);
      for (auto& fd : fds) {
        const tc::Response r = tc::ReadResponse(fd.get());
        if (r.status == 403 || r.status == 0) {
          refused++;
        } else {
          unexpected++;
          log.note(path + " wave", r);
        }
      }
    }
    std::this_thread::sleep_for(5ms);
  }
}

TEST_F(Hostile, TheAppIsServedThroughASustainedBurstAndMemoryStaysFlat) {
  std::atomic<bool> stop{false};
  std::atomic<long> opened{0}, refused{0}, unexpected{0};
  Unexpected unexpectedLog;
  auto burst = [&](std::chrono::seconds length) {
    stop = false;
    std::vector<std::thread> attackers;
    const std::string pollBody =
        json::DumpCompact(json::Json{{"action", "poll"}, {"session_id", sessionID}});
    attackers.emplace_back([&] { holdSlowConnections(lock, "/unlock", 200, stop, opened); });
    attackers.emplace_back([&] { holdSlowConnections(relay, "/support", 200, stop, opened); });
    attackers.emplace_back([&] {
      spam(lock, "/unlock", R"({"pin":"135790"})", 200, stop, refused, unexpected, unexpectedLog);
    });
    attackers.emplace_back(
        [&, pollBody] { spam(relay, "/support", pollBody, 200, stop, refused, unexpected, unexpectedLog); });
    return [&stop, attackers = std::move(attackers), length]() mutable {
      std::this_thread::sleep_for(length);
      stop = true;
      for (auto& t : attackers) t.join();
    };
  };

  // A short burst first, so that the daemon's allocator has grown to its
  // working size before the first sample.
  burst(5s)();
  std::this_thread::sleep_for(4s);  // every slow connection has been dropped
  const long before = residentKiB(daemon->pid());
  ASSERT_GT(before, 0);

  auto finish = burst(40s);
  // Meanwhile the app: the lock screen reports itself every half second and
  // takes PINs; the support panel polls the relay every half second.
  std::vector<std::string> failures;
  std::mutex failuresMu;
  auto fail = [&](const std::string& what) {
    std::lock_guard lk(failuresMu);
    failures.push_back(what);
  };
  std::atomic<bool> panelStop{false};
  std::atomic<int> polls{0};
  std::thread panel([&] {
    while (!panelStop) {
      auto r = poll();
      if (r.status != 200) fail(fmt::format("poll: {} {} {}", r.status, r.body, r.error));
      polls++;
      std::this_thread::sleep_for(500ms);
    }
  });

  int presences = 0;
  auto reportFor = [&](std::chrono::milliseconds span) {
    auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
      auto r = presence();
      if (r.status != 200) fail(fmt::format("presence: {} {} {}", r.status, r.body, r.error));
      ++presences;
      std::this_thread::sleep_for(500ms);
    }
  };
  auto failuresOnRecord = [&] { return lockRecord().value("failures", 0); };
  // How long the record says the next attempt has to wait.
  auto waitOnRecord = [&] {
    auto at = ParseRFC3339(lockRecord().value("retry_after", ""));
    return at ? std::chrono::duration_cast<std::chrono::milliseconds>(*at - Now())
              : std::chrono::milliseconds(-1);
  };
  reportFor(8s);

  // Wrong PINs are refused and counted once each, with waits of 2 and then
  // 4 seconds; the right PIN during a wait is refused without counting.
  for (int n = 1; n <= 2; ++n) {
    SCOPED_TRACE(fmt::format("wrong attempt {}", n));
    // The wait runs from the refusal, which falls between sending the PIN
    // and the answer; measured against those two moments the check holds
    // however long a loaded machine takes to answer.
    const auto sent = Now();
    auto r = unlock(n == 1 ? "135790" : "000000");
    const auto answered = Now();
    EXPECT_EQ(r.status, 429) << r.error;
    EXPECT_EQ(r.body, "PIN not accepted. Wait and try again.\n");
    EXPECT_EQ(failuresOnRecord(), n);
    const auto retryAfter = ParseRFC3339(lockRecord().value("retry_after", ""));
    ASSERT_TRUE(retryAfter.has_value());
    EXPECT_GE(*retryAfter - sent, std::chrono::seconds(1 << n));
    EXPECT_LE(*retryAfter - answered, std::chrono::seconds(1 << n));
    r = unlock(kPIN);
    EXPECT_EQ(r.status, 429) << r.error;
    EXPECT_EQ(failuresOnRecord(), n);
    EXPECT_TRUE(published_locked());
    reportFor(waitOnRecord() + 500ms);
  }
  // The right PIN after the wait opens the lock.
  auto r = unlock(kPIN);
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, R"({"ok":true})");
  EXPECT_TRUE(WaitFor([&] { return !published_locked(); }, 5s));
  EXPECT_FALSE(lockRecord().value("locked", true));
  EXPECT_FALSE(lockRecord().contains("failures"));
  // The lock screen, late to notice, gets a success too.
  EXPECT_EQ(unlock(kPIN).status, 200);

  finish();
  panelStop = true;
  panel.join();
  std::this_thread::sleep_for(4s);
  const long after = residentKiB(daemon->pid());

  EXPECT_TRUE(failures.empty()) << fmt::format("{}", fmt::join(failures, "\n"));
  EXPECT_GT(presences, 20);
  EXPECT_GT(polls.load(), 40);
  EXPECT_GT(opened.load(), 1000) << "the slow connections were dropped and opened again";
  EXPECT_GT(refused.load(), 1000);
  EXPECT_EQ(unexpected.load(), 0) << fmt::format("{}", fmt::join(unexpectedLog.seen, "\n"));
  EXPECT_TRUE(daemon->Running());
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps freed memory in quarantine (hundreds of MiB), so
  // resident memory says nothing here; its leak checker stands in for the
  // bound in that build.
  (void)after;
#else
  EXPECT_LT(after - before, 16 * 1024) << "VmRSS before " << before << " KiB, after " << after
                                       << " KiB";
#endif
  RecordProperty("rss_before_kib", std::to_string(before));
  RecordProperty("rss_after_kib", std::to_string(after));
  RecordProperty("slow_connections_opened", std::to_string(opened.load()));
  RecordProperty("hostile_requests_refused", std::to_string(refused.load()));
  RecordProperty("slow_connections_opened", std::to_string(opened.load()));
  RecordProperty("hostile_requests_refused", std::to_string(refused.load()));
  // The loop carried on beside it all.
  auto s = json::Parse(testing::ReadFile(published + "/agent-status.json"));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((*s)["phase"], "connected");
}

}  // namespace
}  // namespace tavrin::reliability
