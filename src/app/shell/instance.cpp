#include "app/shell/instance.h"

#include <unistd.h>

#include <QDir>
#include <QLocalSocket>

namespace tavrin::app::shell {

namespace {
constexpr int kTimeoutMs = 1000;
// A request is a few paths; anything longer is not from us.
constexpr qint64 kMaxRequest = 64 * 1024;
}  // namespace

QString DefaultInstanceName() {
  // Only the session's private runtime folder will do: a socket in a shared
  // folder could be claimed first by another user.
  QString dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (dir.isEmpty() || !QDir(dir).exists()) return QString();
  return dir + QStringLiteral("/tavrin-agent-") + QString::number(::getuid()) +
         QStringLiteral(".sock");
}

InstanceChannel::InstanceChannel(QString name, QObject* parent)
    : QObject(parent), name_(std::move(name)) {
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  QObject::connect(&server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* s = server_.nextPendingConnection()) {
      QObject::connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
      QObject::connect(s, &QLocalSocket::readyRead, s, [this, s] {
        if (s->bytesAvailable() > kMaxRequest) {
          s->abort();
          return;
        }
        // "reopen", or "open" followed by one path per line; a blank line ends it.
        QByteArray all = s->peek(kMaxRequest);
        if (!all.endsWith("\n\n")) return;
        s->readAll();
        QStringList lines = QString::fromUtf8(all).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        s->disconnectFromServer();
        if (lines.isEmpty()) return;
        if (lines.first() == QLatin1String("open") && lines.size() > 1) {
          if (onOpen) onOpen(lines.mid(1));
        } else if (onReopen) {
          onReopen();
        }
      });
    }
  });
}

bool InstanceChannel::forwardToRunning(const QStringList& files) {
  if (name_.isEmpty()) return false;
  QLocalSocket s;
  s.connectToServer(name_);
  if (!s.waitForConnected(kTimeoutMs)) return false;
  QByteArray msg = files.isEmpty() ? QByteArray("reopen\n")
                                   : ("open\n" + files.join(QLatin1Char('\n')).toUtf8() + "\n");
  msg += "\n";
  s.write(msg);
  s.waitForBytesWritten(kTimeoutMs);
  s.waitForDisconnected(kTimeoutMs);
  return true;
}

bool InstanceChannel::listen() {
  if (name_.isEmpty()) return false;
  if (server_.listen(name_)) return true;
  // A socket left behind by an app that ended abruptly.
  QLocalServer::removeServer(name_);
  return server_.listen(name_);
}

}  // namespace tavrin::app::shell
