#pragma once
// Test fixtures for the support bridge: a settable clock and a scripted
// stand-in for the server's support service that records what was sent.

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/bridge.h"
#include "testing/testsupport.h"

namespace tavrin::desktop::testutil {

// 2026-03-01T10:00:00Z, a fixed "now" for every test.
inline constexpr int64_t kStart = 1772359200;
inline const std::string kSessionID = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline const std::string kOtherSessionID = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";
inline const std::string kToken(64, 'k');  // the credential: 64 bytes
inline const std::string kBase = "https://mdm.example.test";

class FakeClock {
 public:
  Time Now() const { return FromUnix(0, ns_.load()); }
  void SetUnix(int64_t sec) { ns_.store(sec * 1000000000); }
  void Advance(std::chrono::nanoseconds d) { ns_.fetch_add(d.count()); }
  std::function<Time()> Func() {
    return [this] { return Now(); };
  }

 private:
  std::atomic<int64_t> ns_{kStart * 1000000000};
};

// What the relay sent upstream, captured from one exchange.
struct Sent {
  std::string method;
  std::string url;
  std::vector<std::string> headers;
  std::string body;
  std::chrono::milliseconds timeout{0};
  uint64_t bodyLimit = 0;
};

// One scripted outcome of an upstream exchange.
struct Step {
  int status = 200;
  std::string body = R"({"status":"requested","events":[]})";
  // When set, the exchange fails with this error; `afterHead` decides whether
  // the head (status) was seen first.
  std::optional<Error> fail;
  bool afterHead = false;
  // Runs while the exchange is "in flight" (before the answer is returned).
  std::function<void()> during;
};

inline Step Answered(std::string body) {
  Step s;
  s.body = std::move(body);
  return s;
}
inline Step Refused(int status) {
  Step s;
  s.status = status;
  s.body = "nope";
  return s;
}
inline Step Failed(Error e, bool afterHead = false) {
  Step s;
  s.fail = std::move(e);
  s.afterHead = afterHead;
  return s;
}
inline Step During(Step s, std::function<void()> f) {
  s.during = std::move(f);
  return s;
}

inline Hooks TestHooks(FakeClock& clock, Upstream upstream = {}) {
  Hooks h;
  h.now = clock.Func();
  h.upstream = std::move(upstream);
  return h;
}

// A request as the loopback server hands it to the handler.
inline loopback::Request SupportRequest(std::string body, bool truncated = false) {
  loopback::Request r;
  r.path = "/support";
  r.body = std::move(body);
  r.truncated = truncated;
  return r;
}

// Plays the server: answers from a script (the default answer when it runs
// out) and behaves like the transport with respect to acceptHead and the
// body limit.
class FakeServer {
 public:
  Upstream Func() {
    return [this](const Context&, const api::Exchange& ex) -> Result<api::Answer> {
      Step step;
      {
        std::lock_guard lk(mu);
        sent.push_back(Sent{ex.method, ex.url, ex.headers, ex.body ? *ex.body : std::string(),
                            ex.timeout, ex.bodyLimit});
        if (!script.empty()) {
          step = std::move(script.front());
          script.pop_front();
        } else {
          step = fallback;
        }
      }
      if (step.during) step.during();
      if (step.fail) {
        if (step.afterHead && ex.acceptHead) ex.acceptHead(step.status);
        return Fail(*step.fail);
      }
      api::Answer a;
      a.status = step.status;
      if (ex.acceptHead && !ex.acceptHead(step.status)) return a;
      a.body = step.body.substr(0, ex.bodyLimit);
      return a;
    };
  }
  void Push(Step s) {
    std::lock_guard lk(mu);
    script.push_back(std::move(s));
  }
  size_t Count() {
    std::lock_guard lk(mu);
    return sent.size();
  }
  Sent Last() {
    std::lock_guard lk(mu);
    return sent.empty() ? Sent{} : sent.back();
  }

  std::mutex mu;
  std::deque<Step> script;
  std::vector<Sent> sent;
  Step fallback;
};

// A temporary state directory with the published file beside it.
struct Dirs {
  tavrin::testing::TempDir tmp;
  std::string stateDir() const { return tmp.path(); }
  std::string published() const { return tmp / "agent-desktop.json"; }
  std::string notice() const { return tmp / "restart-notice.json"; }
};

inline std::string AppBody(const std::string& action, const std::string& session = kSessionID,
                           const std::string& jpeg = "") {
  json::OJson j = json::OJson::object();
  j["action"] = action;
  j["session_id"] = session;
  if (!jpeg.empty()) j["jpeg"] = jpeg;
  return json::DumpCompact(j);
}

}  // namespace tavrin::desktop::testutil
