#pragma once
// The approved package record carried in a signed "software" command, the
// checks it must pass before anything is downloaded, and the maintenance
// window arithmetic that decides when the change may run.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace tavrin::software {

// The platform name this agent reports and executes for.
inline constexpr std::string_view kPlatformMacOS = "macos";

// The largest installer a package may name (512 MiB).
inline constexpr int64_t kMaxSizeBytes = 536870912;

struct Window {
  // An IANA zone name; empty is UTC, "Local" is the computer's own zone.
  std::string Timezone;
  // Weekdays on which the window opens: 1 Monday ... 7 Sunday.
  std::vector<int> Days;
  int StartMinute = 0;  // opens at this minute of the day, 0..1439
  int EndMinute = 0;    // closes at this minute (exclusive), 0..1439

  // Whether moment t lies inside the window, judged by the zone's own rules
  // (never the process's TZ setting). A window that runs past midnight belongs
  // to the day on which it opens. An unknown zone, out-of-range or equal
  // minutes, or no days at all give false.
  bool Contains(Time t) const;

  bool operator==(const Window&) const = default;
};

struct Package {
  int64_t TargetID = 0;
  int64_t PackageID = 0;
  std::string Operation;  // "install", "update" or "remove"
  std::string Name;
  std::string Version;
  std::string Platform;
  std::string Identifier;
  std::string UpgradeCode;
  std::string AppPath;
  std::string SHA256;
  int64_t SizeBytes = 0;
  bool RestartRequired = false;
  Window MaintenanceWindow;

  // Checks the record for the agent's platform before anything is downloaded.
  // The first failing rule decides; the refusals read exactly
  // "invalid signed package metadata", "unsupported software operation" or
  // "invalid native application identity".
  [[nodiscard]] Status Validate(std::string_view platform) const;

  bool operator==(const Package&) const = default;
};

// Typed JSON reading (a wrong JSON type fails the whole record).
[[nodiscard]] Status Decode(const json::Json& j, Window& out);
[[nodiscard]] Status Decode(const json::Json& j, Package& out);
// Parses one JSON object into a Package.
[[nodiscard]] Result<Package> ParsePackage(std::string_view text);

// The record with its keys in their documented order (used by the test
// server and by tests to build signed payloads).
json::OJson ToJSON(const Window& w);
json::OJson ToJSON(const Package& p);

// The lexically cleaned form of a slash-separated path: repeated slashes, "."
// elements and ".." elements (with what they cancel) removed, no trailing
// slash; "" becomes ".".
std::string CleanPath(std::string_view path);

}  // namespace tavrin::software
