#pragma once
// LockWindow: a borderless top-level window that covers one display and hosts
// one LockView. It takes keyboard focus, ignores Escape (and Ctrl+period) and
// refuses to be closed by anyone but its controller.
//
// MakeLockWindow is the lock controller's window factory: it makes a
// shielding LockWindow (platform/shieldwindow.h) and wraps it in the
// controller's LockSurface interface.

#include <QWidget>

#include <memory>

#include "app/lock/surface.h"

namespace tavrin::app::lock {

class LockView;

class LockWindow : public QWidget {
  Q_OBJECT

 public:
  LockWindow(const LockSurfaceSpec& spec, const QString& backgroundPath);
  LockView* view() const { return view_; }
  // Lets the next close() through (the controller's own).
  void allowClose() { closing_ = true; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  LockView* view_ = nullptr;
  bool closing_ = false;
};

std::unique_ptr<LockSurface> MakeLockWindow(
    const LockSurfaceSpec& spec,
    const QString& backgroundPath = QStringLiteral(":/LoginBackground.png"));

// The LockWindow behind a surface made by MakeLockWindow (null otherwise or
// once it is gone).
LockWindow* WindowOf(LockSurface* surface);

}  // namespace tavrin::app::lock
