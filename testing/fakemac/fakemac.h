#pragma once
// Lays out a fake macOS machine root for a test: every registered fake tool
// linked at its real path below the root, Users/, Applications/, dev/console
// owned by the console user, and the machine description that the tools read
// and change. Point the programs at it with TAVRIN_TEST_ROOT=<root>.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrin::testing {

class FakeMac {
 public:
  // Creates the layout below root (which must exist).
  explicit FakeMac(std::string root, nlohmann::json machine = DefaultMachine());

  const std::string& root() const { return root_; }
  // The target path below the root ("/Users/alice" -> "<root>/Users/alice").
  std::string Path(const std::string& absolute) const { return root_ + absolute; }

  nlohmann::json Machine() const;
  void SetMachine(const nlohmann::json& machine);
  // Every tool call so far: {"tool": "/usr/bin/dscl", "args": [...], "stdin": "..."}.
  std::vector<nlohmann::json> Calls() const;
  void ClearCalls();

  // A small machine: console user alice (501), an administrator admin (502).
  static nlohmann::json DefaultMachine();
  // The fake tool binary and the target paths it answers for.
  static std::string ToolBinary();
  static std::vector<std::string> ToolPaths();

 private:
  std::string root_;
};

}  // namespace tavrin::testing
