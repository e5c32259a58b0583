#pragma once
// The platform's location service as the location reporter uses it: the
// permission state, one-shot position requests and the callbacks that report
// back. Used on the main thread only; callbacks arrive on the main thread.

#include <QDateTime>

#include <functional>
#include <memory>
#include <vector>

namespace tavrin::app::platform {

enum class LocationAuthorization { kNotDetermined, kRestricted, kDenied, kAuthorized };

struct Position {
  double latitude = 0;
  double longitude = 0;
  double horizontalAccuracy = -1;  // metres; negative marks an invalid position
  QDateTime timestamp;              // when it was measured
};

class LocationService {
 public:
  virtual ~LocationService() = default;

  // Whether location services are switched on for the whole system.
  virtual bool servicesEnabled() = 0;
  virtual LocationAuthorization authorization() = 0;
  // Asks the system to show its permission prompt.
  virtual void requestWhenInUseAuthorization() = 0;
  // One position, delivered through onLocations or onError.
  virtual void requestLocation() = 0;
  virtual void stopUpdatingLocation() = 0;
  // Whether the app is the frontmost, active application.
  virtual bool appIsActive() = 0;
  // Shows the system's location privacy settings.
  virtual void openLocationSettings() = 0;

  std::function<void()> onAuthorizationChanged;
  std::function<void(const std::vector<Position>&)> onLocations;
  // `denied` is true when the error says that access was refused.
  std::function<void(bool denied)> onError;
};

// The system's service: Qt Positioning's default source.
std::unique_ptr<LocationService> SystemLocationService();

}  // namespace tavrin::app::platform
