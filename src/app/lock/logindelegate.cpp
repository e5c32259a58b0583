#include "app/lock/logindelegate.h"

#include <QApplication>
#include <QSessionManager>

#include "app/lock/lockwindow.h"
#include "app/shell/branding.h"

namespace tavrin::app::lock {

std::unique_ptr<ManagedLockController> CreateSystemController() {
  ManagedLockController::Options o;
  o.presentation = platform::SystemPresentation();
  o.makeWindow = [](const LockSurfaceSpec& spec) { return MakeLockWindow(spec); };
  return std::make_unique<ManagedLockController>(std::move(o));
}

LoginWindowLockDelegate::LoginWindowLockDelegate() : LoginWindowLockDelegate(Deps{}) {}

LoginWindowLockDelegate::LoginWindowLockDelegate(Deps deps, QObject* parent)
    : QObject(parent), deps_(std::move(deps)) {
  managedLock_ = deps_.managedLock ? std::move(deps_.managedLock) : CreateSystemController();
  if (!deps_.presentation) deps_.presentation = platform::SystemPresentation();
}

LoginWindowLockDelegate::~LoginWindowLockDelegate() {
  if (qApp != nullptr) qApp->removeEventFilter(this);
}

void LoginWindowLockDelegate::applicationDidFinishLaunching() {
  shell::registerBrandFonts(deps_.fontDir);
  deps_.presentation->setAccessoryPolicy();
  // The process lives for the lock, not for its windows: a release closes
  // them all and the host stays ready for the next lock.
  QApplication::setQuitOnLastWindowClosed(false);
  qApp->installEventFilter(this);
  QObject::connect(qApp, &QGuiApplication::commitDataRequest, this, [this](QSessionManager& m) {
    if (!applicationShouldTerminate()) m.cancel();
  });
  managedLock_->setAboveLoginWindow(true);
  managedLock_->start();
}

bool LoginWindowLockDelegate::applicationShouldTerminate() const { return !managedLock_->isLocked(); }

bool LoginWindowLockDelegate::eventFilter(QObject* watched, QEvent* event) {
  if (watched == qApp && event->type() == QEvent::Quit && !applicationShouldTerminate()) return true;
  return QObject::eventFilter(watched, event);
}

}  // namespace tavrin::app::lock

namespace tavrin::app {

int RunLoginWindow(QApplication& app, int, char**) {
  lock::LoginWindowLockDelegate delegate;
  delegate.applicationDidFinishLaunching();
  return app.exec();
}

std::unique_ptr<ManagedLock> CreateManagedLock() { return lock::CreateSystemController(); }

}  // namespace tavrin::app
