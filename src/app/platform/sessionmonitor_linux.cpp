// No console session dictionary or lock notifications here: the session
// always counts as unlocked and on the console.

#include "app/platform/sessionmonitor.h"

namespace tavrin::app::platform {

namespace {

class AlwaysActiveSession : public SessionMonitor {
 public:
  bool screenLocked() override { return false; }
  bool onConsole() override { return true; }
  void observe(std::function<void()>) override {}
};

}  // namespace

std::shared_ptr<SessionMonitor> SystemSessionMonitor() { return std::make_shared<AlwaysActiveSession>(); }

}  // namespace tavrin::app::platform
