/*
 * Opens the framework with dlopen, resolves the lock symbol and calls it; each failing step
 * returns its own LockScreenResult, and the handle is never closed.
 */
#include "app/platform/loginframework.h"

#include <dlfcn.h>

namespace tavrin::app::platform {

LockScreenResult LockScreenImmediate(const std::string& frameworkPath) {
  void* handle = dlopen(frameworkPath.c_str(), RTLD_NOW);
  if (handle == nullptr) return LockScreenResult::kFrameworkMissing;
  void* sym = dlsym(handle, "SACLockScreenImmediate");
  if (sym == nullptr) return LockScreenResult::kFunctionMissing;
  using LockFn = int (*)();
  reinterpret_cast<LockFn>(sym)();
  return LockScreenResult::kLocked;
}

}  // namespace tavrin::app::platform
