#pragma once
// The private login framework's immediate screen lock, loaded at run time.

#include <string>

namespace tavrin::app::platform {

enum class LockScreenResult {
  kLocked,            // the function was found and called
  kFrameworkMissing,  // the framework could not be loaded
  kFunctionMissing,   // the framework has no "SACLockScreenImmediate"
};

// Loads the framework binary at `frameworkPath` with every symbol bound at
// once, looks up "SACLockScreenImmediate" and calls it without arguments
// (its result is ignored). The library stays loaded: the process exits soon.
LockScreenResult LockScreenImmediate(const std::string& frameworkPath);

}  // namespace tavrin::app::platform
