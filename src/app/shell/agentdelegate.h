#pragma once
// AgentDelegate: the desktop app. At launch it registers the brand fonts,
// starts the lock controller, creates the setup window and the status item,
// starts the model and remote support, and opens the window unless asked to
// stay in the background or a lock is in force. It answers the application's
// life-cycle events: quitting is refused while the lock is in force, a reopen
// shows the window, an opened file is previewed. Main thread only.

#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QSystemTrayIcon>

#include <memory>

#include "app/modes.h"
#include "app/shell/agentmodel.h"

namespace tavrin::app::shell {

class SetupWindow;

class AgentDelegate : public QObject {
  Q_OBJECT

 public:
  struct Deps {
    std::unique_ptr<AgentModel> model;
    std::unique_ptr<ManagedLock> managedLock;      // empty: CreateManagedLock()
    std::unique_ptr<RemoteSupport> remoteSupport;  // empty: CreateRemoteSupport()
    QString iconPath = QStringLiteral(":/TavrinIcon.png");
    QString backgroundPath = QStringLiteral(":/LoginBackground.png");
    QString fontDir = QStringLiteral(":/fonts");
  };

  explicit AgentDelegate(Deps deps, QObject* parent = nullptr);
  ~AgentDelegate() override;

  // The launch sequence; `background` keeps the setup window closed.
  void applicationDidFinishLaunching(bool background);
  // Rebuilds the status item's tooltip and menu from the model.
  void updateMenu();
  void openWindow();
  void quitUI();
  // Whether the app may terminate now: never while the lock is in force.
  bool applicationShouldTerminate() const;
  void applicationDidBecomeActive();
  void applicationWillTerminate();
  // Shows the window whatever the visible-window flag says; always true.
  bool applicationShouldHandleReopen(bool hasVisibleWindows);
  // Previews the first file and opens the window; an empty list does nothing.
  void applicationOpen(const QStringList& files);

  AgentModel& model() { return *model_; }
  ManagedLock& managedLock() { return *managedLock_; }
  SetupWindow* window() const { return window_; }
  QSystemTrayIcon* item() const { return item_; }
  QMenu* menu() const { return menu_; }
  // The status item's accessibility label; empty when the icon is missing.
  const QString& accessibilityLabel() const { return accessibilityLabel_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  Deps deps_;
  std::unique_ptr<AgentModel> model_;
  std::unique_ptr<ManagedLock> managedLock_;
  std::unique_ptr<RemoteSupport> remoteSupport_;
  SetupWindow* window_ = nullptr;
  QSystemTrayIcon* item_ = nullptr;
  QPointer<QMenu> menu_;
  QString accessibilityLabel_;
  bool terminated_ = false;
};

}  // namespace tavrin::app::shell
