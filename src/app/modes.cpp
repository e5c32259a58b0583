// The app's own one-shot mode: lock the screen at once.

#include "app/modes.h"

#include "app/platform/loginframework.h"
#include "base/paths.h"

namespace tavrin::app {

int RunLockSession() {
  auto result = platform::LockScreenImmediate(tavrin::platform::Get().loginFramework);
  return result == platform::LockScreenResult::kLocked ? 0 : 1;
}

}  // namespace tavrin::app
