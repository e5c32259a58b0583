/*
 * Event-pumping wait helpers, a loopback HTTP peer and a snapshot writer for the lock tests.
 * WaitFor and Pump both run the Qt event loop in 20 ms slices with 5 ms sleeps, so queued signals,
 * timers and socket reads advance while the test thread waits. RecordingPeer listens on a
 * system-chosen localhost port. Each accepted socket gets its own buffer, which the readyRead
 * handler parses into Recorded requests.
 */
#include "app/lock/locktestsupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpSocket>
#include <QThread>

#include "base/json.h"

namespace tavrin::app::lock::testing {

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds deadline) {
  QElapsedTimer t;
  t.start();
  while (!pred()) {
    // The deadline is checked only after pred fails, so a predicate that already holds returns
    // true even with a zero deadline.
    if (t.elapsed() > deadline.count()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
  return true;
}

void Pump(std::chrono::milliseconds d) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < d.count()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
}

RecordingPeer::RecordingPeer() {
  // Port 0 lets the system pick a free port, which port() then reports.
  server_.listen(QHostAddress::LocalHost, 0);
  connect(&server_, &QTcpServer::newConnection, this, [this] {
    while (QTcpSocket* s = server_.nextPendingConnection()) serve(s);
  });
}

void RecordingPeer::serve(QTcpSocket* socket) {
  // Held by shared pointer so that one buffer outlives each readyRead call and gathers a request
  // that arrives in several reads.
  auto buffer = std::make_shared<QByteArray>();
  connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
    buffer->append(socket->readAll());
    // Loops so that several requests arriving in one read are all handled. It returns to wait for
    // more bytes when the headers or the body are still incomplete.
    for (;;) {
      qsizetype end = buffer->indexOf("\r\n\r\n");
      if (end < 0) return;
      Recorded r;
      const QList<QByteArray> lines = buffer->left(end).split('\n');
      const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
      r.method = first.value(0);
      r.path = first.value(1);
      qsizetype length = 0;
      for (qsizetype i = 1; i < lines.size(); ++i) {
        qsizetype colon = lines[i].indexOf(':');
        if (colon < 0) continue;
        QByteArray name = lines[i].left(colon).trimmed().toLower();
        r.headers[name] = lines[i].mid(colon + 1).trimmed();
        if (name == "content-length") length = r.headers[name].toLongLong();
      }
      // The body must be complete before recording. For example, headers ending at index 100 with
      // Content-Length 11 need 115 bytes buffered.
      if (buffer->size() < end + 4 + length) return;
      r.body = buffer->mid(end + 4, length);
      buffer->remove(0, end + 4 + length);
      requests << r;
      // A silent peer still records the request and consumes its bytes, but it writes nothing
      // back.
      if (silent) continue;
      // Any status other than 200 gets a plain-text body instead of the JSON one.
      QByteArray body = status == 200 ? QByteArray("{\"ok\":true}") : QByteArray("refused\n");
      socket->write("HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Length: " +
                    QByteArray::number(body.size()) + "\r\nCache-Control: no-store\r\n\r\n" + body);
    }
  });
  connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
}

std::string LockJSON(bool locked, const std::string& uuid, const std::string& message,
                     const std::string& url, const std::string& session) {
  json::OJson j;
  j["locked"] = locked;
  j["command_uuid"] = uuid;
  // An empty argument leaves its key out, so decoding yields nullopt for it.
  if (!message.empty()) j["message"] = message;
  j["changed_at"] = "2026-03-01T12:00:00Z";
  j["ui_active"] = false;
  if (!url.empty()) j["url"] = url;
  if (!session.empty()) j["session"] = session;
  return json::DumpCompact(j);
}

}  // namespace tavrin::app::lock::testing
