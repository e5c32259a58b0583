#pragma once
// The immediate screen lock for the signed "lock" command: the desktop app's
// lock mode, run in the console user's session and as that user.

#include <chrono>

#include "base/error.h"
#include "wipe/tools.h"

namespace tavrin::wipe {

// The lock mode locks and exits at once; the limit only keeps a wedged app
// from holding the command loop.
inline constexpr std::chrono::seconds kHardLockTimeout{60};

// Finds the console user from the owner of /dev/console ("no interactive user
// session" when it is below UID 500, root included; a stat error as is) and
// runs `launchctl asuser <uid> sudo -u #<uid> <app> --lock-session`. No error
// means the lock mode exited 0; otherwise the run's error ("exit status 1").
[[nodiscard]] Status HardLock(const Tools& tools = Tools::Default());

}  // namespace tavrin::wipe
