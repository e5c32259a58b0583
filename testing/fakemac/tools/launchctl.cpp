// launchctl: the subcommands the daemon and its tests use, answering like the
// real tool:
//   kickstart [-k] [-p] [-s] gui/<uid>/<label>   start a user agent
//   print <domain> | <domain>/<label>            describe a domain or service
//   bootout <domain>[/<label>]                    end a session or service
//   bootstrap <domain> <plist>                    load an agent from a plist
//   asuser <uid> <program> [args ...]             run a program in that
//                                                 user's context
// Domains: "system", "user/<uid>" for every account of the machine, and
// "gui/<uid>" only for the console user (a GUI login exists only there).
// Machine schema, all optional:
//   "launchd": {"agents": ["co.velmaro.agent.ui", ...],  installed per-user
//                   agent labels (absent: just co.velmaro.agent.ui)
//               "running": ["gui/501/co.velmaro.agent.ui", ...],  started
//                   services (kickstart adds, bootout removes)
//               "booted_out": [502, ...]}  UIDs whose sessions were ended
// asuser really runs the program (its exit status is launchctl's), but only
// a program inside the fake machine root: a test must never reach a real tool
// of this computer.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/fakemac/tool.h"
#include "testing/fakemac/tools/accounts.h"

namespace {

using tavrin::fakemac::Invocation;
using Json = nlohmann::json;
namespace acc = tavrin::fakemac::accounts;

constexpr const char* kDefaultAgent = "co.velmaro.agent.ui";

int usage(Invocation& inv, const std::string& first = "") {
  inv.err = first + "Usage: launchctl <subcommand> ... | help [subcommand]\n";
  return 1;
}

bool isNumber(const std::string& s) {
  return !s.empty() && s.size() < 10 && s.find_first_not_of("0123456789") == std::string::npos;
}

Json& launchd(Json& m) {
  if (!m.contains("launchd") || !m["launchd"].is_object()) m["launchd"] = Json::object();
  return m["launchd"];
}

std::vector<std::string> agents(Json& m) {
  Json& l = launchd(m);
  if (!l.contains("agents") || !l["agents"].is_array()) return {kDefaultAgent};
  std::vector<std::string> out;
  for (const auto& a : l["agents"]) {
    if (a.is_string()) out.push_back(a.get<std::string>());
  }
  return out;
}

Json& listOf(Json& m, const char* key) {
  Json& l = launchd(m);
  if (!l.contains(key) || !l[key].is_array()) l[key] = Json::array();
  return l[key];
}

bool hasAccountUID(Json& m, long long uid) {
  for (auto& u : acc::usersOf(m)) {
    if (acc::uidValue(u) == uid) return true;
  }
  return false;
}

long long consoleUID(Json& m) {
  Json* u = acc::findUser(m, m.value("console_user", ""));
  return u == nullptr ? -1 : acc::uidValue(*u);
}

// "gui/501/label" -> type "gui", uid 501, label. False when malformed.
struct Target {
  std::string type;  // system, user, gui
  long long uid = -1;
  std::string label;
  std::string domain() const { return type == "system" ? type : type + "/" + std::to_string(uid); }
  std::string text() const { return label.empty() ? domain() : domain() + "/" + label; }
};

bool parseTarget(const std::string& s, Target& t) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t slash = s.find('/', start);
    parts.push_back(
        s.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (parts.empty()) return false;
  t.type = parts[0];
  size_t next = 1;
  if (t.type == "gui" || t.type == "user") {
    if (parts.size() < 2 || !isNumber(parts[1])) return false;
    t.uid = std::stoll(parts[1]);
    next = 2;
  } else if (t.type != "system") {
    return false;
  }
  if (parts.size() > next + 1) return false;
  if (parts.size() == next + 1) {
    if (parts[next].empty()) return false;
    t.label = parts[next];
  }
  return true;
}

bool domainExists(Json& m, const Target& t) {
  if (t.type == "system") return true;
  if (t.type == "user") return hasAccountUID(m, t.uid);
  return t.uid == consoleUID(m);  // gui: only where someone is logged in at the screen
}

bool serviceExists(Json& m, const Target& t) {
  if (!domainExists(m, t) || t.type == "system") return false;
  auto a = agents(m);
  return std::find(a.begin(), a.end(), t.label) != a.end();
}

int noService(Invocation& inv, const Target& t) {
  std::string who = t.type == "system" ? "system" : "user " + t.type + ": " + std::to_string(t.uid);
  inv.err = "Could not find service \"" + t.label + "\" in domain for " + who + "\n";
  return 113;
}

bool isRunning(Json& m, const std::string& target) {
  for (const auto& r : listOf(m, "running")) {
    if (r == target) return true;
  }
  return false;
}

int kickstart(Invocation& inv) {
  bool printPid = false;
  std::vector<std::string> rest;
  for (size_t i = 1; i < inv.args.size(); ++i) {
    const std::string& a = inv.args[i];
    if (a == "-k" || a == "-s") continue;
    if (a == "-p") {
      printPid = true;
      continue;
    }
    rest.push_back(a);
  }
  if (rest.size() != 1) return usage(inv);
  Target t;
  if (!parseTarget(rest[0], t) || t.label.empty())
    return usage(inv, "Unrecognized target specifier.\n");
  if (!serviceExists(inv.machine, t)) return noService(inv, t);
  if (!isRunning(inv.machine, t.text())) {
    listOf(inv.machine, "running").push_back(t.text());
    inv.machineChanged = true;
  }
  if (printPid) inv.out = std::to_string(1000 + listOf(inv.machine, "running").size()) + "\n";
  return 0;
}

int print(Invocation& inv) {
  if (inv.args.size() != 2) return usage(inv);
  Target t;
  if (!parseTarget(inv.args[1], t)) return usage(inv, "Unrecognized target specifier.\n");
  Json& m = inv.machine;
  if (t.label.empty()) {
    if (!domainExists(m, t)) {
      inv.err = "Could not find domain for " + t.domain() + "\n";
      return 113;
    }
    std::string out = t.domain() + " = {\n\ttype = " + t.type + "\n";
    if (t.type != "system") out += "\thandle = " + std::to_string(t.uid) + "\n";
    out += "\tservices = {\n";
    if (t.type != "system") {
      for (const auto& label : agents(m)) {
        std::string full = t.domain() + "/" + label;
        out += std::string("\t\t") + (isRunning(m, full) ? "1000" : "0") + "\t0\t" + label + "\n";
      }
    }
    out += "\t}\n}\n";
    inv.out = out;
    return 0;
  }
  if (!serviceExists(m, t)) return noService(inv, t);
  bool running = isRunning(m, t.text());
  std::string out = t.text() + " = {\n\tactive count = " + (running ? "1" : "0") +
                    "\n\tpath = /Library/LaunchAgents/" + t.label +
                    ".plist\n\ttype = LaunchAgent\n"
                    "\tstate = " +
                    (running ? "running" : "not running") + "\n\n\tprogram = " +
                    "/Applications/Tavrin Agent.app/Contents/MacOS/Tavrin Agent\n";
  if (running) out += "\tpid = 1001\n";
  out += "}\n";
  inv.out = out;
  return 0;
}

int bootout(Invocation& inv) {
  if (inv.args.size() != 2) return usage(inv);
  Target t;
  if (!parseTarget(inv.args[1], t) || t.type == "system")
    return usage(inv, "Unrecognized target specifier.\n");
  Json& m = inv.machine;
  if (!domainExists(m, t) || (!t.label.empty() && !serviceExists(m, t))) {
    inv.err = "Boot-out failed: 3: No such process\n";
    return 3;
  }
  // Ending a session (or a service) stops what runs in it.
  Json kept = Json::array();
  std::string prefix = t.label.empty() ? "/" + std::to_string(t.uid) + "/" : "";
  for (const auto& r : listOf(m, "running")) {
    std::string s = r.get<std::string>();
    bool hit = t.label.empty() ? s.find(prefix) != std::string::npos : s == t.text();
    if (!hit) kept.push_back(s);
  }
  launchd(m)["running"] = kept;
  if (t.label.empty()) listOf(m, "booted_out").push_back(t.uid);
  inv.machineChanged = true;
  return 0;
}

int bootstrap(Invocation& inv) {
  if (inv.args.size() != 3) return usage(inv);
  Target t;
  if (!parseTarget(inv.args[1], t) || !t.label.empty())
    return usage(inv, "Unrecognized target specifier.\n");
  if (!domainExists(inv.machine, t)) {
    inv.err = "Bootstrap failed: 125: Domain does not support specified action\n";
    return 125;
  }
  std::string plist = inv.args[2];
  std::string local = plist.rfind(inv.root + "/", 0) == 0 ? plist : inv.root + plist;
  struct stat st {};
  if (::stat(local.c_str(), &st) != 0) {
    inv.err = "Bootstrap failed: 2: No such file or directory\n";
    return 2;
  }
  std::string label = std::filesystem::path(plist).stem().string();
  auto a = agents(inv.machine);
  if (std::find(a.begin(), a.end(), label) != a.end() && t.type == "gui") {
    // Loading an agent that is already loaded is refused by the real tool too.
    inv.err = "Bootstrap failed: 5: Input/output error\n";
    return 5;
  }
  a.push_back(label);
  launchd(inv.machine)["agents"] = a;
  inv.machineChanged = true;
  return 0;
}

// The runner holds the machine lock while a tool runs; a tool that starts
// another fake tool hands it back first, or the child would wait forever.
void releaseMachineLock(const std::string& root) {
  std::error_code ec;
  auto want = std::filesystem::weakly_canonical(root + "/.fakemac/lock", ec);
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (ec || target != want) continue;
    int fd = std::atoi(e.path().filename().c_str());
    ::flock(fd, LOCK_UN);
  }
}

// A program below the root, or a fake tool linked there (the links point at
// this very binary, which lives elsewhere).
bool insideRoot(const std::string& root, const std::string& program) {
  namespace fsys = std::filesystem;
  std::error_code ec;
  fsys::path p(program);
  std::string dir = fsys::weakly_canonical(p.parent_path(), ec).string();
  if (ec || dir.rfind(root + "/", 0) != 0) return false;
  fsys::path resolved = fsys::weakly_canonical(p, ec);
  if (ec) return false;
  if (resolved.string().rfind(root + "/", 0) == 0) return true;
  return resolved == fsys::weakly_canonical("/proc/self/exe", ec);
}

int asuser(Invocation& inv) {
  if (inv.args.size() < 3 || !isNumber(inv.args[1])) return usage(inv);
  std::vector<std::string> argv(inv.args.begin() + 2, inv.args.end());
  std::string root = std::filesystem::weakly_canonical(inv.root).string();
  if (!insideRoot(root, argv[0])) {
    inv.err = "fakemac launchctl: refusing to run " + argv[0] + " outside the fake machine root\n";
    return 126;
  }
  releaseMachineLock(inv.root);
  int in[2] = {-1, -1};
  if (::pipe2(in, O_CLOEXEC) != 0) return 1;
  pid_t pid = ::fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    ::dup2(in[0], 0);
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    ::execv(cargv[0], cargv.data());
    std::fprintf(stderr, "launchctl asuser: %s: %s\n", argv[0].c_str(), std::strerror(errno));
    ::_exit(127);
  }
  ::close(in[0]);
  const std::string& data = inv.stdinData;
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(in[1], data.data() + off, data.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::close(in[1]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

int launchctl(Invocation& inv) {
  if (inv.args.empty()) return usage(inv);
  const std::string& sub = inv.args[0];
  if (sub == "kickstart") return kickstart(inv);
  if (sub == "print") return print(inv);
  if (sub == "bootout") return bootout(inv);
  if (sub == "bootstrap") return bootstrap(inv);
  if (sub == "asuser") return asuser(inv);
  return usage(inv, "Unrecognized subcommand: " + sub + "\n");
}

}  // namespace

FAKEMAC_TOOL("/bin/launchctl", launchctl);
