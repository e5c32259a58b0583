#pragma once
// RemoteSupportController: the app's side of a remote-support session. It
// reads agent-desktop.json twice a second, shows the consent panel for a new
// invitation and the restart notice once per notice id, and talks to the
// daemon's loopback relay (/support, with the published session token) for
// every step: "poll" while the invitation waits, "accept" once the person
// allowed it, one "frame" at a time while the session is active, and
// "decline" or "stop" when it ends. The technician's input in the replies is
// replayed in control sessions only.
//
// Every reason ends the session the same way (stop): the person stops it or
// closes the panel, the screen locks or sleeps, the session is switched
// away, the file goes away during a session, any exchange with the relay
// fails, or the relay reports a status other than "requested" or "active".
// A session id that was declined or stopped never comes back while the
// process runs. One exchange (or capture) at a time; a reset bumps the
// generation so that late replies are dropped. Main thread only.

#include <QObject>
#include <QRect>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "app/modes.h"
#include "app/platform/inputinjector.h"
#include "app/platform/screencapture.h"
#include "app/platform/sessionmonitor.h"
#include "app/support/desktopstate.h"
#include "app/support/supportmodel.h"

class QNetworkAccessManager;
class QTimer;

namespace tavrin::app::support {

// The consent panel window as the controller drives it.
class SupportPanel {
 public:
  virtual ~SupportPanel() = default;
  // Centred, key and in front.
  virtual void present() = 0;
  // Ordered out without asking the controller (its own reset).
  virtual void dismiss() = 0;
};
// Makes the panel for the model; shouldClose runs when the person closes it.
using PanelFactory =
    std::function<std::unique_ptr<SupportPanel>(SupportModel& model, std::function<void()> shouldClose)>;

// Error texts put into the model.
inline constexpr const char* kErrorSystem = "Remote sharing requires macOS 14 or later.";
inline constexpr const char* kErrorScreenRecording =
    "Allow Tavrin Agent in System Settings \u2192 Privacy & Security \u2192 Screen Recording, then try "
    "again. macOS may require reopening Tavrin Agent.";
inline constexpr const char* kErrorAccessibility =
    "Allow Tavrin Agent in System Settings \u2192 Privacy & Security \u2192 Accessibility, then try again.";
inline constexpr const char* kErrorDisplay = "The main display is unavailable.";

using Reply = std::optional<nlohmann::json>;

class RemoteSupportController : public QObject, public RemoteSupport {
  Q_OBJECT

 public:
  struct Options {
    QString desktopFile;  // empty: the paths table's desktopFile
    std::shared_ptr<platform::ScreenCapture> capture;    // required
    std::shared_ptr<platform::InputInjector> input;      // required
    std::shared_ptr<platform::SessionMonitor> session;   // required
    PanelFactory makePanel;                              // required
    // Shows the restart notice modally for the application's name.
    std::function<void(const QString& application)> showRestartNotice;
    // Seconds since 1970, with fraction (default: the system clock).
    std::function<double()> now;
    // Whether the system can share its screen at all.
    std::function<bool()> systemSupported;
    int tickMs = 500;
    int requestTimeoutMs = 4000;
  };

  explicit RemoteSupportController(Options options, QObject* parent = nullptr);
  ~RemoteSupportController() override;

  void start() override;
  void shutdown() override;

  // One poll of the published file and one step of the session.
  void tick();
  // The Allow button.
  void allow();
  // Declines (not yet accepted) or stops (accepted) the presented session.
  void stop();
  // The screen locked, the displays slept or the session switched away.
  void sessionEnded() { stop(); }

  SupportModel& model() { return *model_; }
  const std::optional<std::string>& presentedID() const { return presentedID_; }
  bool accepted() const { return accepted_; }
  bool requestInFlight() const { return requestInFlight_; }
  uint64_t generation() const { return generation_; }
  int64_t lastSequence() const { return lastSequence_; }
  bool panelShown() const { return panel_ != nullptr; }
  const std::set<std::string>& dismissed() const { return dismissed_; }

 private:
  void reset();
  void capture();
  void consume(const Reply& reply);
  void acceptReply(const Reply& reply);
  void send(const std::string& action, nlohmann::json extra, std::function<void(const Reply&)> completion);
  QNetworkAccessManager* network();

  Options options_;
  std::optional<DesktopState> state_;
  SupportModel* model_;
  std::unique_ptr<SupportPanel> panel_;
  QTimer* timer_ = nullptr;
  bool requestInFlight_ = false;
  uint64_t generation_ = 0;
  bool accepted_ = false;
  bool wantsAccept_ = false;
  std::optional<std::string> presentedID_;
  std::set<std::string> dismissed_;
  std::optional<std::string> restartID_;
  int64_t lastSequence_ = 0;
  std::optional<QRect> filter_;  // the main display chosen at accept time
  QNetworkAccessManager* network_ = nullptr;
  bool inAlert_ = false;
};

}  // namespace tavrin::app::support
