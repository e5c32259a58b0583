#pragma once
// The choice of launch mode from the command line. An argument selects a mode
// only when it equals the option exactly; the modes are tried in the order
// recovery administrator, lock session, login window, desktop app.

namespace tavrin::app {

enum class LaunchMode { kCreateRecoveryAdmin, kLockSession, kLoginWindow, kDesktop };

LaunchMode ChooseMode(int argc, const char* const* argv);
// Whether "--background" is among the arguments (desktop app only).
bool WantsBackground(int argc, const char* const* argv);

}  // namespace tavrin::app
