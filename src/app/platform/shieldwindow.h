#pragma once
// The window side of a shielding lock screen: how a top-level widget is made
// into a window that covers one display, stays above everything else and keeps
// the keyboard and the pointer. On Linux: frameless, full-screen, stay-on-top,
// bypassing the window manager at the login-window level, with keyboard and
// pointer grabs.

#include <QRect>

#include <vector>

#include "app/platform/presentation.h"

class QWidget;

namespace tavrin::app::platform {

// Styles a not yet shown top-level widget as a shielding window at `level`
// (borderless, on all spaces). The level and spaces behaviour are also kept as
// the widget's properties "shieldLevel" (int, WindowLevel) and
// "collectionBehavior".
void MakeShieldingWindow(QWidget* window, ShieldLevel level);

// Gives the window the frame of its display, redisplays it and orders it to
// the front whether or not the application is active.
void PlaceShieldingWindow(QWidget* window, const QRect& frame);

// Makes `key` the key window, orders it front and gives it the keyboard; the
// pointer goes to the shielding window under it (or `key` when none is), so
// that the keypad on every display stays usable within a second of the pointer
// moving there.
void FocusShieldingWindows(QWidget* key, const std::vector<QWidget*>& all);

// Gives back the keyboard and pointer if this window holds them.
void ReleaseShieldingWindow(QWidget* window);

}  // namespace tavrin::app::platform
