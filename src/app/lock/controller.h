#pragma once
// ManagedLockController: the desktop app's half of the managed lock. It
// mirrors the daemon's published lock state (agent-lock.json, read once a
// second): while it says locked, every display is covered by a lock window,
// the application's presentation options are restricted, the daemon is told
// every second that the lock screen is showing (/presence), and each typed PIN
// is forwarded to the daemon (/unlock). It decides nothing itself: no PIN, no
// attempt count, no timer of its own for the lock.
//
// Requests go only to http://127.0.0.1:<port> from the published URL, with
// the published session token, a 4-second limit, no proxy and no redirects.
// A missing or undecodable file changes nothing, so a lock that is showing
// stays showing. Main thread only. QtCore and QtNetwork only.

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "app/lock/lockstate.h"
#include "app/lock/surface.h"
#include "app/modes.h"
#include "app/platform/presentation.h"

class QNetworkAccessManager;
class QTimer;

namespace tavrin::app::lock {

class ManagedLockController : public QObject, public ManagedLock {
  Q_OBJECT

 public:
  struct Options {
    QString lockFile;  // agent-lock.json; empty: the paths table's lockFile
    std::shared_ptr<platform::Presentation> presentation;  // required
    LockSurfaceFactory makeWindow;                          // required
    int pollIntervalMs = 1000;
    int requestTimeoutMs = 4000;
  };

  explicit ManagedLockController(Options options, QObject* parent = nullptr);
  ~ManagedLockController() override;

  // refresh() at once, then every poll interval for the life of the object.
  void start() override;
  // One poll: read, decode, mirror (see the class comment).
  void refresh() override;
  // The last decoded state says locked; false before any state was read.
  bool isLocked() const override;

  // Chooses the shielding level of windows made from now on; set by the
  // login-window host before start().
  bool aboveLoginWindow() const { return aboveLoginWindow_; }
  void setAboveLoginWindow(bool above) { aboveLoginWindow_ = above; }

  const std::optional<LockState>& state() const { return state_; }
  std::vector<LockSurface*> windows() const;
  // The submit function handed to every lock view.
  SubmitFunction submitFunction();

 private:
  void showWindows();
  void closeWindows();
  // Posts `body` as one JSON object to the bridge's `route`; completion gets
  // true only for an HTTP 200. When the state has no usable bridge address,
  // nothing is sent and completion (if any) runs at once with false.
  void request(const QString& route, const std::map<QString, QString>& body,
               std::function<void(bool)> completion);
  QNetworkAccessManager* network();

  Options options_;
  std::optional<LockState> state_;
  std::vector<std::unique_ptr<LockSurface>> windows_;
  platform::PresentationOptions previousOptions_ = 0;
  bool showing_ = false;  // the lock screen is in force (options restricted)
  QTimer* timer_ = nullptr;
  bool aboveLoginWindow_ = false;
  QNetworkAccessManager* network_ = nullptr;
};

}  // namespace tavrin::app::lock
