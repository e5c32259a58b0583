/*
 * Wires the desktop shell around one AgentModel: launch builds the setup window and status item,
 * hooks the model's refresh callback so that each status poll refreshes the lock and rebuilds the
 * menu, then starts the model and remote support. An application-wide event filter and the session
 * commit handler send every quit path through applicationShouldTerminate, which depends only on
 * the managed lock. The lock also gates openWindow and quitUI, so while it holds, the window stays
 * hidden and the app keeps running. Remote support is shut down once, on aboutToQuit.
 */
#include "app/shell/agentdelegate.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileOpenEvent>
#include <QSessionManager>

#include "app/shell/branding.h"
#include "app/shell/setupwindow.h"

namespace tavrin::app::shell {

// deps_ keeps the paths, but the three owned objects are moved out of it, so only model_,
// managedLock_ and remoteSupport_ are used afterwards. A missing lock or remote support falls back
// to the factory; the model has no fallback and must be supplied, since every later call
// dereferences model_.
AgentDelegate::AgentDelegate(Deps deps, QObject* parent) : QObject(parent), deps_(std::move(deps)) {
  model_ = std::move(deps_.model);
  managedLock_ = deps_.managedLock ? std::move(deps_.managedLock) : CreateManagedLock();
  remoteSupport_ = deps_.remoteSupport ? std::move(deps_.remoteSupport) : CreateRemoteSupport();
}

// The filter and the model's callback are detached first so neither reaches this object during
// teardown. The menu has no Qt parent, so it is deleted here unless already destroyed (the
// QPointer then reads null); the tray icon is a child and goes with the QObject base.
AgentDelegate::~AgentDelegate() {
  if (qApp != nullptr) qApp->removeEventFilter(this);
  if (model_) model_->onRefresh = nullptr;
  if (menu_) delete menu_.data();
  delete window_;
}

// The lock starts before the menu is built so isLocked() is already current when updateMenu and
// the final openWindow decision read it.
void AgentDelegate::applicationDidFinishLaunching(bool background) {
  registerBrandFonts(deps_.fontDir);
  // The app lives in the status area (a desktop without a Dock has no icon to
  // hide): closing the setup window must not end it.
  QApplication::setQuitOnLastWindowClosed(false);
  // A lock in force is shown before anything else.
  managedLock_->start();

  // Owned raw and deleted in the destructor; it stays hidden until openWindow shows it.
  window_ = new SetupWindow(model_.get(), deps_.iconPath, deps_.backgroundPath);
  window_->centreOnScreen();

  item_ = new QSystemTrayIcon(this);
  item_->setObjectName(QStringLiteral("statusItem"));
  QPixmap icon(deps_.iconPath);
  // A missing or unreadable icon leaves the item without an image and accessibilityLabel_ empty.
  if (!icon.isNull()) {
    // 18 × 18 points, drawn at twice that for sharp screens; the image keeps
    // its own colours in light and dark bars.
    QPixmap sized = icon.scaled(36, 36, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    // 36 pixels at ratio 2.0 give an 18-point icon.
    sized.setDevicePixelRatio(2.0);
    item_->setIcon(QIcon(sized));
    accessibilityLabel_ = QStringLiteral("Tavrin Agent");
  }
  item_->setProperty("accessibilityLabel", accessibilityLabel_);
  QObject::connect(item_, &QSystemTrayIcon::activated, this,
                   [this](QSystemTrayIcon::ActivationReason reason) {
                     if (reason == QSystemTrayIcon::Trigger && menu_) menu_->popup(QCursor::pos());
                   });
  item_->show();

  // The model keeps these callbacks, so they hold a QPointer and do nothing once this object is
  // gone; the chooser then opens an unparented dialog.
  QPointer<AgentDelegate> weak(this);
  // Runs after each status refresh; the lock refreshes first so the rebuilt menu's Quit entry
  // reflects its current state.
  model_->onRefresh = [weak] {
    if (!weak) return;
    weak->managedLock_->refresh();
    weak->updateMenu();
  };
  model_->chooser = [weak]() -> std::optional<QString> {
    QString path = QFileDialog::getOpenFileName(weak ? weak->window_ : nullptr,
                                                QStringLiteral("Choose enrollment file"), QString(),
                                                QStringLiteral("JSON (*.json)"));
    // A cancelled dialog returns an empty path, which becomes no choice, so the model loads
    // nothing.
    if (path.isEmpty()) return std::nullopt;
    return path;
  };
  // Starting the model runs one refresh at once, so the status and menu are filled in before the
  // item is first clicked.
  model_->start();
  updateMenu();
  remoteSupport_->start();

  // Installed on qApp so Quit and FileOpen events reach eventFilter before the application acts on
  // them.
  qApp->installEventFilter(this);
  QObject::connect(qApp, &QCoreApplication::aboutToQuit, this,
                   &AgentDelegate::applicationWillTerminate);
  QObject::connect(qApp, &QGuiApplication::applicationStateChanged, this,
                   [this](Qt::ApplicationState s) {
                     if (s == Qt::ApplicationActive) applicationDidBecomeActive();
                   });
  // On logout or shutdown, cancelling the session manager's request keeps the app running while
  // locked.
  QObject::connect(qApp, &QGuiApplication::commitDataRequest, this, [this](QSessionManager& m) {
    if (!applicationShouldTerminate()) m.cancel();
  });

  // Only an unlocked foreground launch shows the window; background or locked launches leave just
  // the status item.
  if (!managedLock_->isLocked() && !background) openWindow();
}

// A fresh menu replaces the old one on each call rather than editing it, so the header and
// check-in lines always match the current status.
void AgentDelegate::updateMenu() {
  QString head = QStringLiteral("Tavrin Agent \u00b7 ") + model_->title();
  if (item_ != nullptr) item_->setToolTip(head);
  auto* menu = new QMenu();
  menu->setObjectName(QStringLiteral("statusMenu"));
  // The first two entries are disabled labels, so after the separator "Open" sits at index 3 and
  // "Quit" at index 4.
  menu->addAction(head)->setEnabled(false);
  menu->addAction(QStringLiteral("Last check-in: ") + model_->lastSeen())->setEnabled(false);
  menu->addSeparator();
  QAction* open = menu->addAction(QStringLiteral("Open Tavrin Agent\u2026"));
  QObject::connect(open, &QAction::triggered, this, &AgentDelegate::openWindow);
  QAction* quit = menu->addAction(QStringLiteral("Quit status app"));
  // Greyed out while locked; quitUI refuses as well, so triggering it another way still does
  // nothing.
  quit->setEnabled(!managedLock_->isLocked());
  QObject::connect(quit, &QAction::triggered, this, &AgentDelegate::quitUI);
  if (item_ != nullptr) item_->setContextMenu(menu);
  // A visible menu is deleted only after it hides; otherwise deleteLater removes it once control
  // returns to the event loop.
  if (QMenu* old = menu_.data()) {
    // A menu that is open right now goes away once it closes.
    if (old->isVisible()) {
      QObject::connect(old, &QMenu::aboutToHide, old, &QObject::deleteLater);
    } else {
      old->deleteLater();
    }
  }
  menu_ = menu;
}

// While locked, a request for the window only refreshes the lock controller: one call adds exactly
// one lock refresh and the window stays hidden.
void AgentDelegate::openWindow() {
  if (managedLock_->isLocked()) {
    managedLock_->refresh();
    return;
  }
  // window_ is null until launch has run.
  if (window_ == nullptr) return;
  window_->show();
  window_->raise();
  window_->activateWindow();
}

void AgentDelegate::quitUI() {
  if (managedLock_->isLocked()) return;
  QCoreApplication::quit();
}

bool AgentDelegate::applicationShouldTerminate() const { return !managedLock_->isLocked(); }

void AgentDelegate::applicationDidBecomeActive() { model_->location().foregrounded(); }

// terminated_ keeps the shutdown to a single call even if this runs more than once.
void AgentDelegate::applicationWillTerminate() {
  if (terminated_) return;
  terminated_ = true;
  remoteSupport_->shutdown();
}

bool AgentDelegate::applicationShouldHandleReopen(bool) {
  openWindow();
  return true;
}

// Only the first file is previewed; the rest are ignored.
void AgentDelegate::applicationOpen(const QStringList& files) {
  if (files.isEmpty()) return;
  model_->load(files.first());
  openWindow();
}

// Only events addressed to qApp itself are inspected. A Quit while locked is swallowed, so both
// quitUI-style and system quits fail; FileOpen is consumed after it is loaded.
bool AgentDelegate::eventFilter(QObject* watched, QEvent* event) {
  if (watched == qApp) {
    // Every way of quitting passes here; while locked, none succeeds.
    if (event->type() == QEvent::Quit && !applicationShouldTerminate()) return true;
    if (event->type() == QEvent::FileOpen) {
      applicationOpen({static_cast<QFileOpenEvent*>(event)->file()});
      return true;
    }
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace tavrin::app::shell
