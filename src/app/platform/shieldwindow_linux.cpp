// Shielding windows on Linux. Grabs are taken on the native window rather than
// on the widget: a widget-level grab would route every click to the window
// itself and never to the keypad inside it, whereas a native grab only keeps
// the keyboard and pointer away from other applications.

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include "app/platform/shieldwindow.h"

namespace tavrin::app::platform {

namespace {

QScreen* screenWithFrame(const QRect& frame) {
  for (QScreen* s : QGuiApplication::screens()) {
    if (s->geometry() == frame) return s;
  }
  return nullptr;
}

}  // namespace

void MakeShieldingWindow(QWidget* window, ShieldLevel level) {
  Qt::WindowFlags flags = Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint;
  // Above the login window nothing may be stacked by a window manager at all.
  if (level == ShieldLevel::kAboveLoginWindow) flags |= Qt::X11BypassWindowManagerHint;
  window->setWindowFlags(flags);
  window->setAttribute(Qt::WA_DeleteOnClose, false);
  window->setProperty("shieldLevel", WindowLevel(level));
  window->setProperty("collectionBehavior", kShieldCollectionBehavior);
}

void PlaceShieldingWindow(QWidget* window, const QRect& frame) {
  if (QScreen* screen = screenWithFrame(frame)) {
    if (window->screen() != screen) window->setScreen(screen);
    if (window->geometry() != frame) window->setGeometry(frame);
    if (!window->isVisible() || !window->isFullScreen()) window->showFullScreen();
  } else {
    // A frame that is no screen of ours (a display list from elsewhere):
    // cover it as a plain borderless window.
    if (window->geometry() != frame) window->setGeometry(frame);
    if (!window->isVisible()) window->show();
  }
  window->update();
  window->raise();
}

void FocusShieldingWindows(QWidget* key, const std::vector<QWidget*>& all) {
  if (key == nullptr || !key->isVisible()) return;
  key->raise();
  key->activateWindow();
  if (QWindow* w = key->windowHandle()) w->setKeyboardGrabEnabled(true);
  QWidget* pointer = key;
  const QPoint at = QCursor::pos();
  for (QWidget* candidate : all) {
    if (candidate != nullptr && candidate->isVisible() && candidate->geometry().contains(at)) {
      pointer = candidate;
      break;
    }
  }
  for (QWidget* other : all) {
    if (other != nullptr && other != pointer && other->windowHandle() != nullptr) {
      other->windowHandle()->setMouseGrabEnabled(false);
    }
  }
  if (QWindow* w = pointer->windowHandle()) w->setMouseGrabEnabled(true);
}

void ReleaseShieldingWindow(QWidget* window) {
  if (window == nullptr) return;
  if (QWindow* w = window->windowHandle()) {
    w->setKeyboardGrabEnabled(false);
    w->setMouseGrabEnabled(false);
  }
}

}  // namespace tavrin::app::platform
