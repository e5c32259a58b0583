// The location service over Qt Positioning. Qt has no permission model here,
// so the service counts as authorised until the source reports an access
// error, and as switched off when no position source exists at all.

#include <QDesktopServices>
#include <QGeoPositionInfoSource>
#include <QGuiApplication>
#include <QUrl>

#include "app/platform/location_service.h"

namespace tavrin::app::platform {

namespace {

// Turns Qt position updates into one-element onLocations calls and source errors into onError,
// with denied_ latching the first access error.
class QtLocationService : public LocationService {
 public:
  // When no positioning backend exists the source is null, no signals are connected, and every
  // method below does nothing or reports services off.
  QtLocationService() : source_(QGeoPositionInfoSource::createDefaultSource(nullptr)) {
    if (source_ == nullptr) return;
    QObject::connect(source_.get(), &QGeoPositionInfoSource::positionUpdated,
                     [this](const QGeoPositionInfo& info) {
                       Position p;
                       p.latitude = info.coordinate().latitude();
                       p.longitude = info.coordinate().longitude();
                       p.horizontalAccuracy =
                           info.hasAttribute(QGeoPositionInfo::HorizontalAccuracy)
                               ? info.attribute(QGeoPositionInfo::HorizontalAccuracy)
                               : -1;
                       // Accuracy is -1 when the update carries none, and forced to -1 for an
                       // invalid coordinate, so listeners can drop any position with negative
                       // accuracy.
                       if (!info.coordinate().isValid()) p.horizontalAccuracy = -1;
                       p.timestamp = info.timestamp();
                       if (onLocations) onLocations({p});
                     });
    QObject::connect(source_.get(), &QGeoPositionInfoSource::errorOccurred,
                     [this](QGeoPositionInfoSource::Error e) {
                       bool denied = e == QGeoPositionInfoSource::AccessError;
                       // Only the first access error flips denied_ and fires
                       // onAuthorizationChanged; later errors still reach onError, and nothing
                       // resets denied_, so authorization() stays kDenied for this object's
                       // lifetime.
                       if (denied && !denied_) {
                         denied_ = true;
                         if (onAuthorizationChanged) onAuthorizationChanged();
                       }
                       if (onError) onError(denied);
                     });
  }

  bool servicesEnabled() override { return source_ != nullptr; }
  LocationAuthorization authorization() override {
    return denied_ ? LocationAuthorization::kDenied : LocationAuthorization::kAuthorized;
  }
  // There is no prompt to show, so this call never leads to onAuthorizationChanged.
  void requestWhenInUseAuthorization() override {}
  void requestLocation() override {
    // The answer comes back later through the positionUpdated or errorOccurred handlers connected
    // in the constructor.
    if (source_ != nullptr) source_->requestUpdate();
  }
  void stopUpdatingLocation() override {
    if (source_ != nullptr) source_->stopUpdates();
  }
  bool appIsActive() override {
    return QGuiApplication::applicationState() == Qt::ApplicationActive;
  }
  void openLocationSettings() override {
    QDesktopServices::openUrl(QUrl(QStringLiteral(
        "x-apple.systempreferences:com.apple.preference.security?Privacy_LocationServices")));
  }

 private:
  std::unique_ptr<QGeoPositionInfoSource> source_;
  bool denied_ = false;
};

}  // namespace

std::unique_ptr<LocationService> SystemLocationService() {
  return std::make_unique<QtLocationService>();
}

}  // namespace tavrin::app::platform
