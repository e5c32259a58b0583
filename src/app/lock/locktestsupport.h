#pragma once
// Test doubles for the lock screen: a presentation whose displays the test
// sets, surfaces that only record what the controller asked of them, a
// loopback HTTP peer that records every request, and a few helpers.

#include <QByteArray>
#include <QList>
#include <QRect>
#include <QString>
#include <QTcpServer>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/lock/surface.h"
#include "app/platform/presentation.h"

namespace tavrin::app::lock::testing {

// Processes events until pred holds or the (generous) deadline passes.
bool WaitFor(const std::function<bool()>& pred,
             std::chrono::milliseconds deadline = std::chrono::seconds(30));
// Processes events for d.
void Pump(std::chrono::milliseconds d);

class FakePresentation : public platform::Presentation {
 public:
  std::vector<QRect> screens = {QRect(0, 0, 1440, 900), QRect(1440, 0, 1920, 1080)};
  platform::PresentationOptions current = 0;
  std::vector<platform::PresentationOptions> history;  // every value set
  int activations = 0;
  int accessory = 0;

  std::vector<QRect> displays() override { return screens; }
  platform::PresentationOptions options() override { return current; }
  void setOptions(platform::PresentationOptions o) override {
    current = o;
    history.push_back(o);
  }
  void activateIgnoringOtherApps() override { ++activations; }
  void setAccessoryPolicy() override { ++accessory; }
};

// What one recorded surface was asked to do.
struct SurfaceLog {
  LockSurfaceSpec spec;
  std::vector<QRect> placed;
  int keyed = 0;
  bool closed = false;
  bool destroyed = false;
};

class FakeSurface : public LockSurface {
 public:
  explicit FakeSurface(std::shared_ptr<SurfaceLog> log) : log_(std::move(log)) {}
  ~FakeSurface() override { log_->destroyed = true; }
  void place(const QRect& frame) override { log_->placed.push_back(frame); }
  void close() override { log_->closed = true; }
  void makeKey(const std::vector<LockSurface*>&) override { ++log_->keyed; }

 private:
  std::shared_ptr<SurfaceLog> log_;
};

// A factory of FakeSurfaces that keeps every log, in order of making.
struct FakeWindows {
  std::vector<std::shared_ptr<SurfaceLog>> made;
  LockSurfaceFactory factory() {
    return [this](const LockSurfaceSpec& spec) {
      auto log = std::make_shared<SurfaceLog>();
      log->spec = spec;
      made.push_back(log);
      return std::make_unique<FakeSurface>(log);
    };
  }
};

// One HTTP request as the peer received it.
struct Recorded {
  QByteArray method, path;
  std::map<QByteArray, QByteArray> headers;  // names in lower case
  QByteArray body;
};

// A minimal HTTP/1.1 peer on 127.0.0.1 that answers every request with a set
// status and records it. Enough for the lock client, nothing more.
class RecordingPeer : public QObject {
  Q_OBJECT

 public:
  RecordingPeer();
  int port() const { return server_.serverPort(); }
  int status = 200;
  bool silent = false;  // accept, read, never answer
  QList<Recorded> requests;

 private:
  void serve(class QTcpSocket* socket);
  QTcpServer server_;
};

// The text of an agent-lock.json.
std::string LockJSON(bool locked, const std::string& uuid, const std::string& message,
                     const std::string& url, const std::string& session);

}  // namespace tavrin::app::lock::testing
