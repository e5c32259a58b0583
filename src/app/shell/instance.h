#pragma once
// One desktop app per user session. A second launch hands its request to the
// running app (show the window again, or preview a file) and ends; the
// running app turns it into a reopen or an opened-file event. The channel is a
// local socket in the user's private runtime folder, open to this user only.

#include <QLocalServer>
#include <QObject>
#include <QStringList>

#include <functional>

namespace tavrin::app::shell {

class InstanceChannel : public QObject {
  Q_OBJECT

 public:
  explicit InstanceChannel(QString name, QObject* parent = nullptr);

  // Hands the request to a running app; false when none answers.
  bool forwardToRunning(const QStringList& files);
  // Starts answering later launches.
  bool listen();

  std::function<void()> onReopen;
  std::function<void(const QStringList&)> onOpen;

 private:
  QString name_;
  QLocalServer server_;
};

// The channel's name for this user, in the session's runtime folder; empty
// (no channel: every launch stands alone) when the session has none.
QString DefaultInstanceName();

}  // namespace tavrin::app::shell
