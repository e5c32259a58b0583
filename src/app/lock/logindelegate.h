#pragma once
// LoginWindowLockDelegate: the host of the "--login-window" mode, a process
// that exists only to show the managed lock above the login window. At launch
// it registers the brand fonts, drops the Dock icon and menu bar, puts the
// lock windows at the shielding level and starts the controller. It refuses
// every way of quitting while the lock is in force. Main thread only.

#include <QObject>

#include <memory>

#include "app/lock/controller.h"

namespace tavrin::app::lock {

class LoginWindowLockDelegate : public QObject {
  Q_OBJECT

 public:
  struct Deps {
    std::unique_ptr<ManagedLockController> managedLock;  // empty: the system's
    std::shared_ptr<platform::Presentation> presentation;  // empty: the system's
    QString fontDir = QStringLiteral(":/fonts");
  };

  LoginWindowLockDelegate();
  explicit LoginWindowLockDelegate(Deps deps, QObject* parent = nullptr);
  ~LoginWindowLockDelegate() override;

  void applicationDidFinishLaunching();
  // Whether the process may end now: never while locked.
  bool applicationShouldTerminate() const;

  ManagedLockController& managedLock() { return *managedLock_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  Deps deps_;
  std::unique_ptr<ManagedLockController> managedLock_;
};

// The controller as the desktop app uses it: the system's displays and
// presentation options, real lock windows, the published lock file.
std::unique_ptr<ManagedLockController> CreateSystemController();

}  // namespace tavrin::app::lock
