/*
 * Builds a fake machine root on disk and reads back what the fake tools leave there. The
 * constructor asks the tool binary for its paths and links it at each one below the root. It
 * creates the folders, homes and console file, then writes machine.json through SetMachine, which
 * needs .fakemac to exist first. Afterwards the tools read and rewrite machine.json and append to
 * calls.jsonl, which Calls parses and ClearCalls removes.
 */
#include "testing/fakemac/fakemac.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/proc.h"

namespace tavrin::testing {

namespace fsys = std::filesystem;

std::string FakeMac::ToolBinary() { return TAVRIN_FAKEMAC_TOOL; }

std::vector<std::string> FakeMac::ToolPaths() {
  proc::Options o;
  o.argv = {ToolBinary(), "--list"};
  auto r = proc::Run(Context::Background(), o);
  // A failure to list the tool paths throws, so a test cannot run against a root with no tools.
  if (!r.ok()) throw std::runtime_error("fakemac-tool --list failed: " + r.error->Message());
  std::vector<std::string> out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

nlohmann::json FakeMac::DefaultMachine() {
  return nlohmann::json::parse(R"({
    "console_user": "alice",
    "hostname": "test-mac",
    "os": {"product_name": "macOS", "product_version": "14.5", "build_version": "23F79"},
    "users": [
      {"name": "alice", "uid": 501, "gid": 20, "home": "/Users/alice", "shell": "/bin/zsh",
       "real_name": "Alice Example", "admin": false, "secure_token": true},
      {"name": "admin", "uid": 502, "gid": 20, "home": "/Users/admin", "shell": "/bin/zsh",
       "real_name": "Administrator", "admin": true, "secure_token": true}
    ]
  })");
}

FakeMac::FakeMac(std::string root, nlohmann::json machine) : root_(std::move(root)) {
  while (!root_.empty() && root_.back() == '/') root_.pop_back();
  fsys::create_directories(root_ + "/.fakemac");
  for (const auto& tool : ToolPaths()) {
    fsys::path target = root_ + tool;
    fsys::create_directories(target.parent_path());
    std::error_code ec;
    // create_symlink fails when the target exists, so any earlier file or link there is removed
    // first; the error_code keeps a missing one from throwing.
    fsys::remove(target, ec);
    fsys::create_symlink(ToolBinary(), target);
  }
  fsys::create_directories(root_ + "/Applications");
  fsys::create_directories(root_ + "/Library/Application Support/Tavrin");
  fsys::create_directories(root_ + "/dev");
  for (const auto& u : machine.value("users", nlohmann::json::array())) {
    std::string home = u.value("home", "");
    // Only homes below /Users are created; a user with another home, or none, gets no folder.
    if (home.rfind("/Users/", 0) == 0) fsys::create_directories(root_ + home);
  }
  fsys::create_directories(root_ + "/Users/Shared");
  {
    std::ofstream(root_ + "/dev/console").put('\n');
  }
  // The console is owned by the person logged in at the screen.
  std::string console = machine.value("console_user", "");
  for (const auto& u : machine.value("users", nlohmann::json::array())) {
    if (u.value("name", "") == console) {
      if (::chown((root_ + "/dev/console").c_str(), u.value("uid", 0), u.value("gid", 0)) != 0) {
        // Not root: the console stays ours, which tests that care detect.
      }
    }
  }
  SetMachine(machine);
}

nlohmann::json FakeMac::Machine() const {
  std::ifstream f(root_ + "/.fakemac/machine.json");
  std::stringstream ss;
  ss << f.rdbuf();
  return nlohmann::json::parse(ss.str());
}

void FakeMac::SetMachine(const nlohmann::json& machine) {
  std::string tmp = root_ + "/.fakemac/machine.json.tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    f << machine.dump(2);
  }
  // Writing a temporary file and renaming it over machine.json means a tool reading it never sees
  // a half-written file.
  fsys::rename(tmp, root_ + "/.fakemac/machine.json");
}

std::vector<nlohmann::json> FakeMac::Calls() const {
  std::vector<nlohmann::json> out;
  std::ifstream f(root_ + "/.fakemac/calls.jsonl");
  // A missing log yields an empty list, and blank lines are skipped.
  for (std::string line; std::getline(f, line);) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

void FakeMac::ClearCalls() {
  std::error_code ec;
  fsys::remove(root_ + "/.fakemac/calls.jsonl", ec);
}

}  // namespace tavrin::testing
