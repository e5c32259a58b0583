#include "app/launch.h"

#include <algorithm>
#include <cstring>

namespace tavrin::app {

namespace {
bool has(int argc, const char* const* argv, const char* option) {
  return std::any_of(argv + std::min(argc, 1), argv + argc,
                     [option](const char* a) { return a != nullptr && std::strcmp(a, option) == 0; });
}
}  // namespace

LaunchMode ChooseMode(int argc, const char* const* argv) {
  if (has(argc, argv, "--create-recovery-admin")) return LaunchMode::kCreateRecoveryAdmin;
  if (has(argc, argv, "--lock-session")) return LaunchMode::kLockSession;
  if (has(argc, argv, "--login-window")) return LaunchMode::kLoginWindow;
  return LaunchMode::kDesktop;
}

bool WantsBackground(int argc, const char* const* argv) { return has(argc, argv, "--background"); }

}  // namespace tavrin::app
