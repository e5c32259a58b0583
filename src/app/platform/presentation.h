#pragma once
// The application-wide side of a shielding lock screen: the display list, the
// application's presentation options (Dock, menu bar, process switching,
// Force Quit, log-out) and activation. Types are QtCore only so that the lock
// controller can use the seam without drawing anything.
//
// On macOS the options map to the application's presentation options. On
// Linux there is no system-wide equivalent: the set is kept so that it can be
// restored, and the restriction itself comes from the shielding windows
// (shieldwindow.h), which cover every screen, stay on top and hold the
// keyboard and the pointer.

#include <QRect>

#include <memory>
#include <vector>

namespace tavrin::app::platform {

using PresentationOptions = unsigned;

// The option bits, with the values the platform gives them.
inline constexpr PresentationOptions kHideDock = 1u << 1;
inline constexpr PresentationOptions kHideMenuBar = 1u << 3;
inline constexpr PresentationOptions kDisableAppleMenu = 1u << 4;
inline constexpr PresentationOptions kDisableProcessSwitching = 1u << 5;
inline constexpr PresentationOptions kDisableForceQuit = 1u << 6;
inline constexpr PresentationOptions kDisableSessionTermination = 1u << 7;
inline constexpr PresentationOptions kDisableHideApplication = 1u << 8;

// Everything a locked computer takes away from the person at it (0x1FA). The
// auto-hide variants are left out on purpose: an auto-hidden Dock still
// appears at the screen edge.
inline constexpr PresentationOptions kLockPresentationOptions =
    kHideDock | kHideMenuBar | kDisableAppleMenu | kDisableProcessSwitching | kDisableForceQuit |
    kDisableSessionTermination | kDisableHideApplication;

// Where a shielding window sits in the window stack.
enum class ShieldLevel {
  kScreenSaver,       // level 1000: above every normal window
  kAboveLoginWindow,  // the system's shielding level: above the login window too
};

// The window level number for a shield level (kAboveLoginWindow: the
// platform's shielding level).
int WindowLevel(ShieldLevel level);

// Spaces behaviour of a shielding window: can join all spaces, stationary,
// full-screen auxiliary (0x111).
inline constexpr unsigned kShieldCollectionBehavior = 0x111;

class Presentation {
 public:
  virtual ~Presentation() = default;
  // The frames of the displays connected now, in the platform's order.
  virtual std::vector<QRect> displays() = 0;
  virtual PresentationOptions options() = 0;
  virtual void setOptions(PresentationOptions options) = 0;
  // Brings the application forward even when another one is active.
  virtual void activateIgnoringOtherApps() = 0;
  // No Dock icon and no menu bar of its own (the login-window host).
  virtual void setAccessoryPolicy() = 0;
};

// The system's implementation. Needs a GUI application object when used.
std::shared_ptr<Presentation> SystemPresentation();

}  // namespace tavrin::app::platform
