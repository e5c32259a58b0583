/*
 * Implements the shared test helpers. These are a privileged runner that records each request and
 * captures the file named by its third argument, an RFC 3339 formatter, an event-pumping wait, and
 * valid enrollment-file text.
 */
#include "app/testfakes.h"

#include <sys/stat.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <fstream>
#include <sstream>

namespace tavrin::app::testing {

platform::PrivilegedOutcome FakePrivilegedRunner::Run(const platform::PrivilegedRequest& r) {
  {
    std::lock_guard<std::mutex> lock(mu);
    requests_.push_back(r);
    // The state of argv[2] is captured under the lock at the moment of the run, before fn_ acts,
    // so tests see the copy as the privileged step saw it.
    if (r.argv.size() >= 3) {
      struct stat st {};
      copyExisted = ::stat(r.argv[2].c_str(), &st) == 0;
      // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits; a
      // missing file records mode 0.
      copyMode = copyExisted ? (st.st_mode & 07777) : 0;
      std::ifstream in(r.argv[2], std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      copyContent = ss.str();
    }
  }
  // fn_ runs outside the lock, so it can call requests() without deadlocking.
  if (fn_) return fn_(r);
  return outcome_;
}

std::vector<platform::PrivilegedRequest> FakePrivilegedRunner::requests() {
  std::lock_guard<std::mutex> lock(mu);
  return requests_;
}

std::string Rfc3339(const QDateTime& t) {
  // The time is converted to UTC first, so the output ends in "Z" whatever zone the input carried.
  return t.toUTC().toString(Qt::ISODateWithMs).toStdString();
}

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds deadline) {
  QElapsedTimer timer;
  timer.start();
  while (!pred()) {
    // The deadline is checked before each pump. Each round processes events for at most 20 ms,
    // then sleeps 5 ms so the loop does not spin.
    if (timer.elapsed() > deadline.count()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
  return true;
}

}  // namespace tavrin::app::testing

namespace tavrin::app::testing {

std::string EnrollmentJSON(const std::string& baseURL, const std::string& deviceName) {
  return "{\"format\":\"co.velmaro.agent-enrollment\",\"version\":1,\"base_url\":\"" + baseURL +
         "\",\"workspace\":\"acme\",\"device_name\":\"" + deviceName +
         "\",\"device_id\":7,\"platform\":\"macos\",\"role\":\"helper\","
         "\"enrollment_token\":\"tttttttttttttttttttttttttttttttttttttttt\","
         "\"expires_at\":\"2099-01-01T00:00:00Z\"}";
}

}  // namespace tavrin::app::testing
