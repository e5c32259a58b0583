#include "app/location/reporter.h"

#include <unistd.h>

#include <QFile>

#include "base/json.h"
#include "base/timefmt.h"
#include "statefile/statefile.h"

namespace tavrin::app::location {

namespace {

constexpr qint64 kRequestSpacingSeconds = 60;
constexpr qint64 kFixMaxAgeSeconds = 300;

bool previewing() { return qEnvironmentVariableIsSet("TAVRIN_AGENT_PREVIEW_STATUS"); }

// Whole seconds in UTC with "Z".
std::string internetTime(const QDateTime& t) {
  return FormatRFC3339(FromUnix(t.toSecsSinceEpoch()));
}

// Stands in when no location service was given: nothing is ever requested.
class NoLocationService : public platform::LocationService {
 public:
  bool servicesEnabled() override { return false; }
  platform::LocationAuthorization authorization() override {
    return platform::LocationAuthorization::kNotDetermined;
  }
  void requestWhenInUseAuthorization() override {}
  void requestLocation() override {}
  void stopUpdatingLocation() override {}
  bool appIsActive() override { return false; }
  void openLocationSettings() override {}
};

}  // namespace

std::string FeedPath(const std::string& telemetryDir) {
  return telemetryDir + "/" + std::to_string(::getuid()) + "/location.json";
}

LocationReporter::LocationReporter(std::unique_ptr<platform::LocationService> service,
                                   Options options)
    : service_(std::move(service)), options_(std::move(options)) {
  if (!service_) service_ = std::make_unique<NoLocationService>();
  service_->onAuthorizationChanged = [this] { request(); };
  service_->onLocations = [this](const std::vector<platform::Position>& l) { onLocations(l); };
  service_->onError = [this](bool denied) { onError(denied); };
}

LocationReporter::~LocationReporter() {
  service_->onAuthorizationChanged = nullptr;
  service_->onLocations = nullptr;
  service_->onError = nullptr;
}

QDateTime LocationReporter::now() const {
  return options_.now ? options_.now() : QDateTime::currentDateTimeUtc();
}

void LocationReporter::update(bool enrolled) {
  if (previewing()) return;
  active_ = enrolled;
  if (enrolled) {
    QDateTime t = now();
    if (!lastRequest_ || lastRequest_->secsTo(t) >= kRequestSpacingSeconds) {
      lastRequest_ = t;
      request();
    }
    return;
  }
  service_->stopUpdatingLocation();
  fix_.reset();
  QFile::remove(QString::fromStdString(options_.feedPath));
}

void LocationReporter::foregrounded() { request(); }

void LocationReporter::enableOrOpenSettings() {
  if (service_->authorization() == platform::LocationAuthorization::kNotDetermined) {
    requestedPermission_ = false;
    request();
    return;
  }
  service_->openLocationSettings();
}

void LocationReporter::request() {
  if (!active_) return;
  if (!service_->servicesEnabled()) {
    publish("services_disabled", kServicesDisabledSentence, nullptr);
    return;
  }
  switch (service_->authorization()) {
    case platform::LocationAuthorization::kRestricted:
    case platform::LocationAuthorization::kDenied:
      fix_.reset();
      publish("denied", kDeniedSettingsSentence, nullptr);
      return;
    case platform::LocationAuthorization::kNotDetermined:
      publish("not_determined", kNotDeterminedSentence, nullptr);
      // Never prompt from the background, and at most once per run.
      if (!requestedPermission_ && service_->appIsActive()) {
        requestedPermission_ = true;
        service_->requestWhenInUseAuthorization();
      }
      return;
    case platform::LocationAuthorization::kAuthorized:
      publishFix();
      service_->requestLocation();
      return;
  }
}

void LocationReporter::publishFix() {
  if (fix_ && fix_->timestamp.msecsTo(now()) <= kFixMaxAgeSeconds * 1000) {
    platform::Position p = *fix_;
    publish("available", kOnSentence, &p);
    return;
  }
  publish("unavailable", kUnavailableSentence, nullptr);
}

void LocationReporter::onLocations(const std::vector<platform::Position>& list) {
  if (!active_ || list.empty()) return;
  const platform::Position& last = list.back();
  if (last.horizontalAccuracy < 0) return;
  fix_ = last;
  publishFix();
}

void LocationReporter::onError(bool denied) {
  if (denied) {
    fix_.reset();
    publish("denied", kDeniedShortSentence, nullptr);
    return;
  }
  publishFix();
}

void LocationReporter::publish(const char* status, const char* sentence,
                               const platform::Position* position) {
  if (!active_) return;
  if (onStatus) onStatus(QString::fromUtf8(sentence));
  json::OJson feed = json::OJson::object();
  feed["status"] = status;
  feed["updated_at"] = internetTime(now());
  if (position != nullptr) {
    feed["latitude"] = position->latitude;
    feed["longitude"] = position->longitude;
    feed["accuracy_m"] = position->horizontalAccuracy;
    feed["recorded_at"] = internetTime(position->timestamp);
  }
  // The daemon prepares the per-user folder; until it has, there is nowhere to
  // write and the daemon reports the location as unavailable.
  (void)statefile::WriteAtomic(options_.feedPath, json::DumpCompact(feed), 0600);
}

}  // namespace tavrin::app::location
