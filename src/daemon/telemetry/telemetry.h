#pragma once
// The computer's vital signs for each check-in: host name, system version,
// model, memory, uptime, disk, battery and, when the person at the computer
// allows it, the location from the desktop app's feed. Collect never fails (a
// source that fails leaves its fields out); Sanitize drops every value that is
// out of range or stale just before the request is sent.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "api/records.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/timefmt.h"

namespace tavrin::telemetry {

// The largest integer every JSON reader holds exactly (2^53 - 1).
inline constexpr uint64_t kMaxExactInteger = 9007199254740991ull;

// The check-in request with the fields this module fills (location,
// battery, system version, host name, uptime, disk, memory, model); the
// others stay empty, so api::ToJson writes only these keys, in wire order.
using Telemetry = api::CheckinRequest;

struct DiskStats {
  uint64_t BlockSize = 0;
  uint64_t Blocks = 0;
  uint64_t Available = 0;  // blocks available to unprivileged users
};

struct Options {
  platform::Paths Paths = platform::Get();
  // The volume asked when the data volume gives no statistics.
  std::string RootVolume = platform::Resolve("/");
  // The system's host name; defaults to gethostname.
  std::function<std::string()> Hostname;
  // File-system statistics of a folder; defaults to statvfs.
  std::function<bool(const std::string&, DiskStats&)> StatFS;
  // Whether to prepare the feed folders (as the root daemon does); defaults
  // to whether the process runs as root.
  std::optional<bool> AsRoot;
};

// Gathers every field afresh; `now` is the current time.
Telemetry Collect(const Context& ctx, Time now, const Options& opts = {});
Telemetry Collect(const Context& ctx);

// Removes or corrects, in place, every value that is out of range or stale at
// time t.
void Sanitize(Telemetry& t, Time now);

// Pure readers of the tools' text (already trimmed or not).
std::optional<uint64_t> ParseMemorySize(std::string_view sysctlText);
// Boot time in Unix seconds from `sysctl -n kern.boottime`.
std::optional<int64_t> ParseBootTime(std::string_view sysctlText);
struct Battery {
  int64_t Level = 0;
  bool Charging = false;
};
// From `pmset -g batt`; none for a computer without a battery or a
// percentage above 100.
std::optional<Battery> ParseBattery(std::string_view pmsetText);

}  // namespace tavrin::telemetry
