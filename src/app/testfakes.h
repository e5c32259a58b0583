#pragma once
// Test doubles and helpers shared by the app's tests.

#include <QDateTime>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/platform/location_service.h"
#include "app/platform/privileged.h"
#include "app/shell/agentmodel.h"

namespace tavrin::app::testing {

// A location service driven by the test.
class FakeLocationService : public platform::LocationService {
 public:
  struct State {
    bool servicesEnabled = true;
    platform::LocationAuthorization authorization = platform::LocationAuthorization::kAuthorized;
    bool appActive = false;
    int authorizationRequests = 0;
    int locationRequests = 0;
    int stops = 0;
    int settingsOpened = 0;
  };
  explicit FakeLocationService(std::shared_ptr<State> state) : state_(std::move(state)) {}
  bool servicesEnabled() override { return state_->servicesEnabled; }
  platform::LocationAuthorization authorization() override { return state_->authorization; }
  void requestWhenInUseAuthorization() override { ++state_->authorizationRequests; }
  void requestLocation() override { ++state_->locationRequests; }
  void stopUpdatingLocation() override { ++state_->stops; }
  bool appIsActive() override { return state_->appActive; }
  void openLocationSettings() override { ++state_->settingsOpened; }

 private:
  std::shared_ptr<State> state_;
};

// Records what would run with administrator approval and answers with a
// chosen outcome, or hands the request to a function (which may run it).
class FakePrivilegedRunner : public platform::PrivilegedRunner {
 public:
  explicit FakePrivilegedRunner(platform::PrivilegedOutcome outcome) : outcome_(outcome) {}
  explicit FakePrivilegedRunner(std::function<platform::PrivilegedOutcome(const platform::PrivilegedRequest&)> fn)
      : fn_(std::move(fn)) {}
  platform::PrivilegedOutcome Run(const platform::PrivilegedRequest& r) override;
  std::vector<platform::PrivilegedRequest> requests();
  // Whether the copy named in the last request existed (and its mode) while it ran.
  bool copyExisted = false;
  unsigned copyMode = 0;
  std::string copyContent;

 private:
  std::mutex mu;
  platform::PrivilegedOutcome outcome_ = platform::PrivilegedOutcome::kSucceeded;
  std::function<platform::PrivilegedOutcome(const platform::PrivilegedRequest&)> fn_;
  std::vector<platform::PrivilegedRequest> requests_;
};

// A clock the test sets.
struct FakeClock {
  QDateTime now = QDateTime(QDate(2026, 3, 1), QTime(12, 0, 0), Qt::UTC);
  std::function<QDateTime()> fn() {
    return [this] { return now; };
  }
};

// "2026-03-01T12:00:00Z"-style text, with milliseconds when present.
std::string Rfc3339(const QDateTime& t);

// Processes events until pred holds or the (generous) deadline passes.
bool WaitFor(const std::function<bool()>& pred,
             std::chrono::milliseconds deadline = std::chrono::seconds(30));

}  // namespace tavrin::app::testing

#include "app/modes.h"

namespace tavrin::app::testing {

// A managed lock whose state the test sets.
class FakeManagedLock : public ManagedLock {
 public:
  struct State {
    bool locked = false;
    int starts = 0;
    int refreshes = 0;
  };
  explicit FakeManagedLock(std::shared_ptr<State> s) : s_(std::move(s)) {}
  void start() override { ++s_->starts; }
  void refresh() override { ++s_->refreshes; }
  bool isLocked() const override { return s_->locked; }

 private:
  std::shared_ptr<State> s_;
};

class FakeRemoteSupport : public RemoteSupport {
 public:
  struct State {
    int starts = 0;
    int shutdowns = 0;
  };
  explicit FakeRemoteSupport(std::shared_ptr<State> s) : s_(std::move(s)) {}
  void start() override { ++s_->starts; }
  void shutdown() override { ++s_->shutdowns; }

 private:
  std::shared_ptr<State> s_;
};

// A valid enrollment file's text for the given base address.
std::string EnrollmentJSON(const std::string& baseURL = "https://mdm.example.com",
                           const std::string& deviceName = "Ada's MacBook Pro");

}  // namespace tavrin::app::testing
