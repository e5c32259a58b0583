#include <chrono>

#include "app/platform/privileged.h"
#include "base/context.h"
#include "base/proc.h"

namespace tavrin::app::platform {

namespace {

// pkexec's documented status when the person dismissed its dialog.
constexpr int kPkexecDismissed = 126;

class PkexecRunner : public PrivilegedRunner {
 public:
  PrivilegedOutcome Run(const PrivilegedRequest& request) override {
    if (request.argv.empty()) return PrivilegedOutcome::kFailed;
    proc::Options o;
    // A fixed system path: the environment never chooses the privilege tool.
    o.argv.push_back("/usr/bin/pkexec");
    o.argv.insert(o.argv.end(), request.argv.begin(), request.argv.end());
    // The person may take a while to type the password.
    o.timeout = std::chrono::minutes(10);
    proc::Result r = proc::Run(Context::Background(), o);
    if (r.ok()) return PrivilegedOutcome::kSucceeded;
    if (r.exitCode == kPkexecDismissed) return PrivilegedOutcome::kCancelled;
    return PrivilegedOutcome::kFailed;
  }
};

}  // namespace

std::shared_ptr<PrivilegedRunner> SystemPrivilegedRunner() {
  return std::make_shared<PkexecRunner>();
}

}  // namespace tavrin::app::platform
