#pragma once
// Test helpers for the wipe: a scripted process runner that records every run,
// and a fake machine root with the fake directory and account tools.

#include <climits>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/fakemac/fakemac.h"
#include "testing/testsupport.h"
#include "wipe/tools.h"

namespace tavrin::wipe::testutil {

struct Call {
  std::vector<std::string> argv;
  std::optional<std::string> stdinData;
  std::chrono::milliseconds timeout{0};
  std::optional<Context::Clock::time_point> deadline;
  std::string joined() const {
    std::string s;
    for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
    return s;
  }
};

inline proc::Result Exit(int code, std::string out = "", std::string err = "") {
  proc::Result r;
  r.out = std::move(out);
  r.err = std::move(err);
  r.exitCode = code;
  if (code != 0) r.error = Error("exit status " + std::to_string(code));
  return r;
}

inline proc::Result NotStarted(const std::string& path) {
  proc::Result r;
  r.error = Error::System(ENOENT, "fork/exec " + path);
  return r;
}

// Answers runs whose argument vector, joined with spaces, begins with a
// registered prefix (the latest registration wins); anything else "exits 127".
class ScriptedRunner {
 public:
  using Handler = std::function<proc::Result(const proc::Options&)>;

  void On(std::string prefix, Handler h) {
    std::lock_guard<std::mutex> g(s_->mu);
    s_->handlers.insert(s_->handlers.begin(), {std::move(prefix), std::move(h)});
  }
  void On(std::string prefix, proc::Result r) {
    On(std::move(prefix), [r](const proc::Options&) { return r; });
  }

  Runner runner() const {
    auto s = s_;
    return [s](const Context& ctx, const proc::Options& o) {
      Call c{o.argv, o.stdinData, o.timeout, ctx.Deadline()};
      Handler h;
      {
        std::lock_guard<std::mutex> g(s->mu);
        s->calls.push_back(c);
        for (const auto& [prefix, fn] : s->handlers) {
          if (c.joined().rfind(prefix, 0) == 0) {
            h = fn;
            break;
          }
        }
      }
      if (!h) return Exit(127, "", "not scripted: " + c.joined());
      return h(o);
    };
  }

  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> g(s_->mu);
    return s_->calls;
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<std::pair<std::string, Handler>> handlers;
    std::vector<Call> calls;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

// A fake machine root: the fake tools at their real paths, homes below
// <root>/Users, and Tools pointing there. The root is a canonical path so
// that resolving links in it changes nothing.
struct FakeMachine {
  ::tavrin::testing::TempDir dir;
  std::string root;
  std::unique_ptr<::tavrin::testing::FakeMac> mac;
  Tools tools;

  explicit FakeMachine(const nlohmann::json& machine) {
    char buf[PATH_MAX];
    root = ::realpath(dir.path().c_str(), buf) != nullptr ? std::string(buf) : dir.path();
    mac = std::make_unique<::tavrin::testing::FakeMac>(root, machine);
    tools = Tools::WithRoot(root);
  }
  std::string Path(const std::string& abs) const { return root + abs; }
  // Every tool run so far, as "tool arg arg ...".
  std::vector<std::string> Runs() const {
    std::vector<std::string> out;
    for (const auto& c : mac->Calls()) {
      std::string s = c.value("tool", "");
      for (const auto& a : c["args"]) s += " " + a.get<std::string>();
      out.push_back(s);
    }
    return out;
  }
};

}  // namespace tavrin::wipe::testutil
