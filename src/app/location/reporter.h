#pragma once
// LocationReporter: asks for location permission while the computer is
// enrolled, takes positions from the platform's location service and hands
// them to the daemon through the location feed file, and reports a sentence
// for every status it publishes. Main thread only.

#include <QDateTime>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/platform/location_service.h"

namespace tavrin::app::location {

// The sentences shown in the setup window.
inline constexpr const char* kOnSentence = "Location reporting is on.";
inline constexpr const char* kUnavailableSentence =
    "Waiting for a location from macOS. Battery and device health still report normally.";
inline constexpr const char* kDeniedSettingsSentence =
    "Location access is off. Allow Tavrin Agent in System Settings \u2192 Privacy & Security \u2192 "
    "Location Services.";
inline constexpr const char* kDeniedShortSentence =
    "Location access is off. Allow Tavrin Agent in System Settings.";
inline constexpr const char* kNotDeterminedSentence =
    "Allow Tavrin Agent to report this device\u2019s location.";
inline constexpr const char* kServicesDisabledSentence =
    "Location Services are off. Enable them in System Settings.";

// "<telemetryDir>/<real user ID>/location.json".
std::string FeedPath(const std::string& telemetryDir);

class LocationReporter {
 public:
  struct Options {
    std::string feedPath;
    std::function<QDateTime()> now;  // defaults to the current UTC time
  };
  LocationReporter(std::unique_ptr<platform::LocationService> service, Options options);
  ~LocationReporter();
  LocationReporter(const LocationReporter&) = delete;
  LocationReporter& operator=(const LocationReporter&) = delete;

  // After every status refresh. Off entirely while the preview variable is set.
  void update(bool enrolled);
  // When the app becomes active: a permission change is picked up at once.
  void foregrounded();
  // The setup window's "Enable location / settings" button.
  void enableOrOpenSettings();

  // Receives the sentence of every published status.
  std::function<void(const QString&)> onStatus;

  bool active() const { return active_; }

 private:
  void request();
  void publishFix();
  void publish(const char* status, const char* sentence, const platform::Position* position);
  void onLocations(const std::vector<platform::Position>& list);
  void onError(bool denied);
  QDateTime now() const;

  std::unique_ptr<platform::LocationService> service_;
  Options options_;
  bool active_ = false;
  bool requestedPermission_ = false;
  std::optional<QDateTime> lastRequest_;  // none: the distant past
  std::optional<platform::Position> fix_;
};

}  // namespace tavrin::app::location
