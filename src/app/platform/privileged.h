#pragma once
// Running the daemon's import mode with administrator approval.
//
// On macOS the request runs as an administrator-privileges script; elsewhere
// the same command runs through the system's privilege prompt from its
// argument vector, never through a shell. The runner is called off the main
// thread and must touch no app state.

#include <memory>
#include <string>
#include <vector>

namespace tavrin::app::platform {

struct PrivilegedRequest {
  std::vector<std::string> argv;  // the program's absolute path and its arguments
  std::string script;             // the same command as an administrator-privileges script
};

enum class PrivilegedOutcome {
  kSucceeded,
  kCancelled,  // the person dismissed the password prompt
  kFailed,     // the prompt could not run, or the program exited non-zero
};

class PrivilegedRunner {
 public:
  virtual ~PrivilegedRunner() = default;
  virtual PrivilegedOutcome Run(const PrivilegedRequest& request) = 0;
};

// The platform's runner: here, /usr/bin/pkexec with the argument vector.
std::shared_ptr<PrivilegedRunner> SystemPrivilegedRunner();

}  // namespace tavrin::app::platform
