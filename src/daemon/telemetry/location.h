#pragma once
// The location feed: location.json, written by the desktop app for the
// console user in "<telemetry dir>/<uid>/", read by the daemon at check-in.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "telemetry/telemetry.h"

namespace tavrin::telemetry {

inline constexpr size_t kMaxFeedBytes = 4096;

struct LocationFeed {
  std::string Status;  // "available", "denied", "unavailable", "not_determined", "services_disabled"
  std::optional<double> Latitude;
  std::optional<double> Longitude;
  std::optional<double> AccuracyM;  // "accuracy_m"
  Time RecordedAt = kZeroTime;      // "recorded_at"
  Time UpdatedAt = kZeroTime;       // "updated_at"
};

// Strict decoding: one object; a value of the wrong type is an error.
[[nodiscard]] Result<LocationFeed> DecodeLocationFeed(std::string_view text);
// The feed as the writer stores it (null for absent numbers).
std::string MarshalLocationFeed(const LocationFeed& f);

// Applies a feed's content to the telemetry: a fresh non-position status is
// taken as is; a fresh "available" feed with a position in range and a
// recent fix sets the position (accuracy rounded up); anything else changes
// nothing.
void ApplyLocationFeed(std::string_view content, Time now, Telemetry& t);

// Finds, checks and reads the console user's feed (see Collect); any failed
// check leaves t unchanged.
void ReadLocationFeed(const platform::Paths& paths, bool asRoot, Time now, Telemetry& t);

}  // namespace tavrin::telemetry
