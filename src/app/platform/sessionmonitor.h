#pragma once
// The console session as remote support needs it: whether the screen is
// locked, whether this user's session is the one on the console, and a call
// when the session is switched away, the displays sleep or the screen locks.
// On macOS: the console session dictionary and the workspace and distributed
// notifications. Here there is no such signal: the session always counts as
// unlocked and on the console. Main thread only.

#include <functional>
#include <memory>

namespace tavrin::app::platform {

class SessionMonitor {
 public:
  virtual ~SessionMonitor() = default;
  virtual bool screenLocked() = 0;
  virtual bool onConsole() = 0;
  // Registers the one handler for the three notifications.
  virtual void observe(std::function<void()> sessionEnded) = 0;
};

std::shared_ptr<SessionMonitor> SystemSessionMonitor();

}  // namespace tavrin::app::platform
