#include "app/lock/lockwindow.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QPointer>
#include <QVBoxLayout>

#include "app/lock/lockview.h"
#include "app/platform/shieldwindow.h"

namespace tavrin::app::lock {

LockWindow::LockWindow(const LockSurfaceSpec& spec, const QString& backgroundPath)
    : QWidget(nullptr) {
  setObjectName(QStringLiteral("lockWindow"));
  setWindowTitle(QStringLiteral("Tavrin Agent"));
  platform::MakeShieldingWindow(this, spec.level);
  setFocusPolicy(Qt::StrongFocus);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  view_ = new LockView(spec.message, spec.submit, backgroundPath, this);
  layout->addWidget(view_);
  setGeometry(spec.frame);
}

void LockWindow::keyPressEvent(QKeyEvent* event) {
  // Escape and Ctrl+period would cancel a window; a lock screen has nothing
  // to cancel.
  const bool cancel = event->key() == Qt::Key_Escape ||
                      (event->key() == Qt::Key_Period && (event->modifiers() & Qt::ControlModifier));
  if (cancel) {
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

void LockWindow::closeEvent(QCloseEvent* event) {
  if (!closing_) {
    event->ignore();
    return;
  }
  QWidget::closeEvent(event);
}

namespace {

class LockWindowSurface : public LockSurface {
 public:
  explicit LockWindowSurface(LockWindow* window) : window_(window) {}
  ~LockWindowSurface() override {
    close();
    // Later, not now: the window may be on the stack of the event that
    // released the lock.
    if (window_) window_->deleteLater();
  }
  void place(const QRect& frame) override {
    if (window_) platform::PlaceShieldingWindow(window_, frame);
  }
  void makeKey(const std::vector<LockSurface*>& all) override {
    if (!window_) return;
    std::vector<QWidget*> widgets;
    for (LockSurface* s : all) {
      if (LockWindow* w = WindowOf(s)) widgets.push_back(w);
    }
    platform::FocusShieldingWindows(window_, widgets);
  }
  void close() override {
    if (!window_) return;
    platform::ReleaseShieldingWindow(window_);
    window_->allowClose();
    window_->close();
  }
  LockWindow* window() const { return window_; }

 private:
  QPointer<LockWindow> window_;
};

}  // namespace

std::unique_ptr<LockSurface> MakeLockWindow(const LockSurfaceSpec& spec, const QString& backgroundPath) {
  return std::make_unique<LockWindowSurface>(new LockWindow(spec, backgroundPath));
}

LockWindow* WindowOf(LockSurface* surface) {
  auto* s = dynamic_cast<LockWindowSurface*>(surface);
  return s != nullptr ? s->window() : nullptr;
}

}  // namespace tavrin::app::lock
