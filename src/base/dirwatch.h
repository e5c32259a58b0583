#pragma once
// Wakes a waiter as soon as a named file appears in a folder (created,
// written and closed, or renamed into place). The daemon's one-second poll
// for a queued enrollment file stays as the fallback: where the system's
// watch facility is missing or exhausted, Wait simply sleeps.

#include <chrono>
#include <string>

#include "base/context.h"
#include "base/fd.h"

namespace tavrin {

class DirWatch {
 public:
  // Watches dir for `name`; never fails (a watch that cannot be set up
  // behaves like a plain sleep).
  DirWatch(const std::string& dir, std::string name);

  // True when the watch facility is in use.
  bool Active() const { return fd_.valid(); }

  // Waits up to d for the file to appear. Returns true when it appeared
  // during the wait or when the watch stopped being reliable (events lost,
  // the folder removed; Active() is then false and the caller should look
  // for itself), false on time-out or when ctx is done.
  bool Wait(const Context& ctx, Context::Clock::duration d);

 private:
  std::string name_;
  UniqueFd fd_;
};

}  // namespace tavrin
