/*
 * Runs whichever fake tool it was started as. It matches the end of argv[0] against the registered
 * target paths, treating what precedes the match as the machine root. Under an exclusive lock on
 * .fakemac/lock it loads machine.json and appends the call to calls.jsonl. It then either plays a
 * configured fault or runs the tool function, writing back a changed machine before unlocking and
 * printing.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "testing/fakemac/tool.h"

namespace tavrin::fakemac {
namespace {

// A function-local static is built on first use, so Registrar objects in other files can fill it
// during static initialisation in any order.
std::map<std::string, ToolFn>& registry() {
  static std::map<std::string, ToolFn> r;
  return r;
}

std::set<std::string>& secretInputs() {
  static std::set<std::string> s;
  return s;
}

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void writeWhole(const std::string& path, const std::string& data) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << data;
  }
  std::rename(tmp.c_str(), path.c_str());
}

}  // namespace

Registrar::Registrar(const char* absolutePath, ToolFn fn) { registry()[absolutePath] = fn; }

SecretInput::SecretInput(const char* absolutePath) { secretInputs().insert(absolutePath); }

}  // namespace tavrin::fakemac

int main(int argc, char** argv) {
  using namespace tavrin::fakemac;
  std::string self = argc > 0 ? argv[0] : "";
  // --list is honoured only when started under the binary's own name, so a tool given --list as an
  // argument still runs.
  if (argc > 1 && std::string(argv[1]) == "--list" && endsWith(self, "fakemac-tool")) {
    for (const auto& [path, fn] : registry()) std::cout << path << "\n";
    return 0;
  }
  Invocation inv;
  ToolFn fn = nullptr;
  for (const auto& [path, f] : registry()) {
    if (endsWith(self, path)) {
      inv.tool = path;
      inv.root = self.substr(0, self.size() - path.size());
      fn = f;
      break;
    }
  }
  if (fn == nullptr) {
    std::cerr << "fakemac: unknown tool " << self << "\n";
    return 127;
  }
  for (int i = 1; i < argc; ++i) inv.args.emplace_back(argv[i]);
  // Input is read only when standard input is not a terminal, so a run from a shell does not wait
  // for typing.
  if (!isatty(0)) {
    inv.stdinData.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }

  std::string dir = inv.root + "/.fakemac";
  // One tool at a time changes the machine.
  int lockFd = ::open((dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd >= 0) ::flock(lockFd, LOCK_EX);

  std::string text = slurp(dir + "/machine.json");
  inv.machine = nlohmann::json::parse(text.empty() ? "{}" : text, nullptr, false);
  if (inv.machine.is_discarded()) inv.machine = nlohmann::json::object();

  {
    nlohmann::json call = {{"tool", inv.tool}, {"args", inv.args}, {"stdin", inv.stdinData}};
    if (secretInputs().count(inv.tool) != 0 && !inv.stdinData.empty()) {
      call["stdin"] = "";
      call["stdin_withheld"] = true;
    }
    std::ofstream log(dir + "/calls.jsonl", std::ios::app);
    // The replace handler substitutes invalid UTF-8 in arguments or input instead of letting dump
    // throw.
    log << call.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  }

  int status;
  auto faults = inv.machine.value("faults", nlohmann::json::object());
  if (faults.is_object() && faults.contains(inv.tool)) {
    const auto& f = faults[inv.tool];
    // The lock is dropped before any sleep, so a slow faulting tool does not hold up other tools;
    // a fault never changes the machine.
    if (lockFd >= 0) ::close(lockFd);
    lockFd = -1;
    if (f.contains("sleep_ms")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(f["sleep_ms"].get<int>()));
    }
    std::cout << f.value("stdout", "");
    std::cerr << f.value("stderr", "");
    return f.value("exit", 1);
  }
  status = fn(inv);
  // The write happens while the lock is still held, so the next tool loads this change.
  if (inv.machineChanged) writeWhole(dir + "/machine.json", inv.machine.dump(2));
  if (lockFd >= 0) ::close(lockFd);
  std::cout << inv.out;
  std::cerr << inv.err;
  std::cout.flush();
  return status;
}
