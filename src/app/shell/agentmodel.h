#pragma once
// AgentModel: the desktop app's one model. It polls the daemon's status file
// every 3 seconds, turns it into what the status item and the setup window
// show (adding "stopped" and "update_required" for a daemon that is silent,
// missing or outdated), drives the location reporter from the enrollment
// state, and holds the setup flow: the previewed enrollment file, the busy
// flag and the error line. Main thread only.
//
// changed() is emitted whenever a property is assigned, even with an equal
// value, so views re-evaluate with every refresh.

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/location/reporter.h"
#include "app/platform/location_service.h"
#include "app/platform/privileged.h"
#include "app/setup/profile.h"
#include "app/shell/agentstatus.h"

namespace tavrin::app::shell {

inline constexpr const char* kInitialMessage =
    "Drop the enrollment JSON downloaded from Tavrin to connect this computer.";
inline constexpr const char* kUpdateRequiredMessage =
    "Install the latest Tavrin Agent package to enable setup and connection status.";
inline constexpr const char* kStoppedMessage = "Install Tavrin Agent to start the background service.";
inline constexpr const char* kStaleMessage =
    "The background service has not reported recently. Reinstall Tavrin Agent if it does not "
    "recover.";
inline constexpr const char* kPrepareFailed = "The enrollment file could not be prepared.";
inline constexpr const char* kImportCancelled = "Setup cancelled. Your current connection was kept.";
inline constexpr const char* kImportFailed =
    "The file could not be imported. Check that the latest Tavrin Agent is installed and choose a "
    "fresh enrollment file.";

// The daemon's executable and its status file, from the paths table.
std::string HelperPath();
std::string StatusPath();

class AgentModel : public QObject {
  Q_OBJECT

 public:
  struct Options {
    std::string statusPath = StatusPath();
    std::string helperPath = HelperPath();
    std::string locationFeedPath;  // empty: the feed in the paths table's telemetry folder
    QString tempDir;               // empty: the user's temporary directory
    std::function<QDateTime()> now;  // empty: the current time
    std::shared_ptr<platform::PrivilegedRunner> runner;  // empty: the system's runner
    std::unique_ptr<platform::LocationService> locationService;  // required
    int refreshIntervalMs = 3000;
  };

  explicit AgentModel(Options options, QObject* parent = nullptr);
  ~AgentModel() override;

  // Begins observing the daemon: one refresh now, then one every 3 seconds.
  void start();
  // One poll of the status file.
  void refresh();

  // Shows the file chooser (set by the window layer) and loads the choice.
  void choose();
  // Previews an enrollment file; does nothing while an import runs.
  void load(const QString& path);
  // Starts the privileged import of the previewed file; returns at once.
  void connect();
  // The preview's "Cancel": forgets the previewed file (the error line stays).
  void clearPreview();

  const AgentStatus& status() const { return status_; }
  const std::optional<setup::Profile>& profile() const { return profile_; }
  const std::optional<QByteArray>& selectedData() const { return selectedData_; }
  const std::optional<QString>& error() const { return error_; }
  bool busy() const { return busy_; }
  const QString& locationMessage() const { return locationMessage_; }
  const std::optional<QDateTime>& lastImport() const { return lastImport_; }
  location::LocationReporter& location() { return *location_; }

  QString title() const;
  QString lastSeen() const;
  QDateTime now() const;

  // Set by the app delegate; called after every refresh that assigns a status
  // and after an import.
  std::function<void()> onRefresh;
  // Set by the window layer: shows the open panel; none when cancelled.
  std::function<std::optional<QString>()> chooser;

 signals:
  void changed();

 private:
  void setStatus(AgentStatus s);
  void finishImport(platform::PrivilegedOutcome outcome, const setup::Profile& profile);

  Options options_;
  std::unique_ptr<location::LocationReporter> location_;
  AgentStatus status_;
  std::optional<setup::Profile> profile_;
  std::optional<QByteArray> selectedData_;
  std::optional<QString> error_;
  bool busy_ = false;
  QString locationMessage_ = QStringLiteral("Waiting for location status\u2026");
  std::optional<QDateTime> lastImport_;
  QTimer* timer_ = nullptr;
};

}  // namespace tavrin::app::shell
