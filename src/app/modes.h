#pragma once
// The entry functions of the app's launch modes and the two collaborators that
// the desktop app's delegate owns but does not implement itself.
//
// The modes are chosen by main.cpp. The lock screen (lock/), remote support
// (support/) and the recovery administrator tool (recovery/) live in their own
// folders; until a folder defines its library target (tavrin_app_lock,
// tavrin_app_support, tavrin_app_recovery), the matching file in pending/
// supplies an inert stand-in with the same functions. A folder that defines
// the target must define every function listed for it below.

#include <memory>

class QApplication;

namespace tavrin::app {

// ---- recovery/ ----
// The headless recovery-administrator mode: reads its request from standard
// input and returns the process's exit status. No event loop, no window.
int RunCreateRecoveryAdmin(int argc, char** argv);

// ---- lock/ ----
// The lock-screen host of the login window: creates its delegate on the given
// application and runs the event loop; returns the loop's exit status.
int RunLoginWindow(QApplication& app, int argc, char** argv);

// The managed-lock controller as the desktop app's delegate uses it. Used on
// the main thread only.
class ManagedLock {
 public:
  virtual ~ManagedLock() = default;
  // Starts mirroring the daemon's lock state (polls at its own pace).
  virtual void start() = 0;
  // One poll now; the delegate calls it after every status refresh.
  virtual void refresh() = 0;
  // Whether the lock screen is in force; the app refuses to quit while true.
  virtual bool isLocked() const = 0;
};
std::unique_ptr<ManagedLock> CreateManagedLock();

// ---- support/ ----
// The remote-support controller as the desktop app's delegate uses it.
class RemoteSupport {
 public:
  virtual ~RemoteSupport() = default;
  virtual void start() = 0;
  // Called once when the app terminates.
  virtual void shutdown() = 0;
};
std::unique_ptr<RemoteSupport> CreateRemoteSupport();

// ---- shell (this folder) ----
// Locks the screen at once through the login framework and returns 0, or 1
// when the framework or its function is unavailable. No event loop.
int RunLockSession();

}  // namespace tavrin::app
