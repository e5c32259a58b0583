// Renders every state of the setup window, light and dark, to PNG files so a
// reviewer can look at them without a Mac. Runs offscreen.
//
// usage: tavrin-app-screenshots <output folder>

#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QTemporaryDir>

#include <cstdio>
#include <fstream>
#include <functional>

#include "app/setup/setupview.h"
#include "app/shell/agentdelegate.h"
#include "app/shell/branding.h"
#include "app/shell/setupwindow.h"

namespace {

using namespace tavrin::app;

// A location service that has permission and a position at hand.
class ShowcaseLocation : public platform::LocationService {
 public:
  bool servicesEnabled() override { return true; }
  platform::LocationAuthorization authorization() override {
    return platform::LocationAuthorization::kAuthorized;
  }
  void requestWhenInUseAuthorization() override {}
  void requestLocation() override {
    // Delivers one fixed position synchronously, and only if a handler is attached.
    if (onLocations) onLocations({platform::Position{52.52, 13.405, 35, QDateTime::currentDateTimeUtc()}});
  }
  void stopUpdatingLocation() override {}
  bool appIsActive() override { return true; }
  void openLocationSettings() override {}
};

// Every privileged request fails, so no render can run anything with administrator approval.
class NeverRun : public platform::PrivilegedRunner {
 public:
  platform::PrivilegedOutcome Run(const platform::PrivilegedRequest&) override {
    return platform::PrivilegedOutcome::kFailed;
  }
};

void write(const QString& path, const std::string& text) {
  // Binary and truncating, so each state's file holds exactly the given text.
  std::ofstream(path.toStdString(), std::ios::binary | std::ios::trunc) << text;
}

std::string ago(int seconds) {
  // Timestamps are relative to render time, so ages like "18 seconds ago" read the same on every
  // run.
  return QDateTime::currentDateTimeUtc().addSecs(-seconds).toString(Qt::ISODateWithMs).toStdString();
}

struct State {
  const char* name;
  std::string status;  // empty: no status file
  bool helperPresent = false;
  // Runs after model.start with the state's folder, for states that need a user action such as
  // loading a file.
  std::function<void(shell::AgentModel&, const QString& dir)> after;
};

std::string enrollment(const std::string& expires) {
  // Only expires_at varies; the rest is a fixed valid enrollment.
  return R"({"format":"co.velmaro.agent-enrollment","version":1,"base_url":"https://mdm.velmaro.example",)"
         R"("workspace":"Velmaro","device_name":"Ada's MacBook Pro","device_id":7,"platform":"macos",)"
         R"("role":"helper","enrollment_token":"tttttttttttttttttttttttttttttttttttttttt","expires_at":")" +
         expires + R"("})";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tavrin-app-screenshots <output folder>\n");
    // Exit code 2 marks a usage error; 1 marks a render or folder failure.
    return 2;
  }
  // Falls back to offscreen only when no platform was chosen, so a caller can still render on a
  // real display.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  qunsetenv("TAVRIN_AGENT_PREVIEW_STATUS");
  QApplication app(argc, argv);
  QApplication::setApplicationVersion(QStringLiteral(TAVRIN_APP_VERSION));
  // Registers the compiled resources that provide the ":/TavrinIcon.png" and
  // ":/LoginBackground.png" paths used below.
  Q_INIT_RESOURCE(tavrin_app);
  shell::registerBrandFonts();
  QFont base = shell::tavrinFont(13, QFont::Normal);
  QApplication::setFont(base);

  QDir out(QString::fromLocal8Bit(argv[1]));
  if (!out.mkpath(QStringLiteral("."))) return 1;
  QTemporaryDir tmp;
  if (!tmp.isValid()) return 1;

  const std::string notEnrolled =
      R"({"phase":"not_enrolled","message":"Drop the enrollment JSON from Tavrin into this window to connect.",)"
      R"("enrolled":false,"next_checkin_seconds":60,"updated_at":")" + ago(5) + R"(","version":"0.4.3"})";
  // Seven days ahead, so the previewed enrollment file has not expired.
  const std::string future = QDateTime::currentDateTimeUtc().addDays(7).toString(Qt::ISODate).toStdString();
  std::vector<State> states = {
      {"not-enrolled", notEnrolled, true, nullptr},
      {"file-previewed", notEnrolled, true,
       [&](shell::AgentModel& m, const QString& dir) {
         write(dir + "/enrollment.json", enrollment(future));
         m.load(dir + "/enrollment.json");
       }},
      {"file-invalid", notEnrolled, true,
       [&](shell::AgentModel& m, const QString& dir) {
         // Swaps the 7-character token "macos", quotes included, for "windows", giving an
         // enrollment for another platform.
         write(dir + "/windows.json", enrollment(future).replace(
                                          enrollment(future).find("\"macos\""), 7, "\"windows\""));
         m.load(dir + "/windows.json");
       }},
      {"connecting",
       R"({"phase":"connecting","message":"Connecting to your workspace…","enrolled":false,)"
       R"("base_url":"https://mdm.velmaro.example","next_checkin_seconds":0,"updated_at":")" + ago(1) +
           R"(","version":"0.4.3"})",
       true, nullptr},
      {"connected",
       R"({"phase":"connected","message":"Connected to Tavrin. Checking for commands automatically.",)"
       R"("enrolled":true,"signing_ready":true,"browser_history_enabled":true,)"
       R"("base_url":"https://mdm.velmaro.example","workspace":"Velmaro","device_name":"Ada's MacBook Pro",)"
       R"("device_id":7,"last_checkin":")" + ago(18) + R"(","next_checkin_seconds":60,"updated_at":")" +
           ago(18) + R"(","version":"0.4.3"})",
       true, nullptr},
      {"stopped", "", false, nullptr},
      {"update-required", "", true, nullptr},
  };

  int failures = 0;
  // Each state is rendered light and dark, giving 14 images. Each pair gets its own temporary
  // folder, so one render's files never affect another.
  for (const State& s : states) {
    for (shell::Appearance look : {shell::Appearance::kLight, shell::Appearance::kDark}) {
      QString dir = tmp.path() + QStringLiteral("/") + QLatin1String(s.name) +
                    (look == shell::Appearance::kDark ? QStringLiteral("-dark") : QStringLiteral("-light"));
      QDir().mkpath(dir);
      if (!s.status.empty()) write(dir + "/agent-status.json", s.status);
      if (s.helperPresent) {
        write(dir + "/tavrin-device-helper", "#!/bin/sh\n");
        // Owner read, write and execute make the helper file executable.
        QFile::setPermissions(dir + "/tavrin-device-helper",
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
      }
      shell::AgentModel::Options o;
      o.statusPath = (dir + "/agent-status.json").toStdString();
      o.helperPath = (dir + "/tavrin-device-helper").toStdString();
      o.locationFeedPath = (dir + "/location.json").toStdString();
      o.tempDir = dir;
      o.runner = std::make_shared<NeverRun>();
      o.locationService = std::make_unique<ShowcaseLocation>();
      // A fresh model is built for each render, so no state leaks between images.
      shell::AgentModel model(std::move(o));
      model.start();
      if (s.after) s.after(model, dir);
      shell::SetupWindow window(&model, QStringLiteral(":/TavrinIcon.png"),
                                QStringLiteral(":/LoginBackground.png"));
      window.view()->setAppearance(look);
      window.show();
      // One pass of event processing lets the window lay out and paint before it is grabbed.
      QApplication::processEvents();
      QString file = out.filePath(QStringLiteral("setup-%1-%2.png")
                                      .arg(QLatin1String(s.name),
                                           look == shell::Appearance::kDark ? QStringLiteral("dark")
                                                                            : QStringLiteral("light")));
      if (!window.grab().save(file)) {
        std::fprintf(stderr, "could not write %s\n", qPrintable(file));
        // A failed save is counted and the loop goes on, so one bad file does not stop the other
        // images.
        ++failures;
      } else {
        std::printf("%s\n", qPrintable(file));
      }
    }
  }
  return failures == 0 ? 0 : 1;
}
