/*
 * Implements the checks on an approved package, the maintenance-window test, JSON reading and
 * writing, and lexical path cleaning. Validate checks, in order, the metadata shared by both
 * platforms, then the operation, then the platform's own identity rules, using regular expressions
 * that are compiled once. Window::Contains turns an instant into wall-clock time in the window's
 * zone with the date library, then compares the ISO weekday and the minute of the day, including
 * windows that run past midnight. Decode reads into a temporary and assigns it only on success;
 * ToJSON writes the same keys back in a fixed order.
 */
#include "software/package.h"

#include <date/date.h>
#include <date/tz.h>
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <exception>

#include "base/encoding.h"

namespace tavrin::software {

namespace {

// Compiled once for the life of the process; RE2 matching is thread-safe.
const RE2& versionPattern() {
  // From 1 to 80 characters, each a letter, a digit or one of . _ + -; slashes, spaces and
  // newlines are rejected.
  static const RE2 re(R"(^[a-zA-Z0-9._+\-]{1,80}$)");
  return re;
}
const RE2& bundleIdentifierPattern() {
  // A first alphanumeric character plus 1 to 199 more, so 2 to 200 characters in all; "a" fails
  // and "ab" passes.
  static const RE2 re(R"(^[A-Za-z0-9][A-Za-z0-9.\-]{1,199}$)");
  return re;
}
const RE2& appPathPattern() {
  // A single path element directly under /Applications, which must start with a letter or a digit
  // (so no leading dot and no empty element), and end in ".app"; no slash is allowed after the
  // prefix, so subfolders fail.
  static const RE2 re(R"(^/Applications/[A-Za-z0-9][A-Za-z0-9 ._()+\-]*\.app$)");
  return re;
}
const RE2& windowsCodePattern() {
  // A braced GUID in the 8-4-4-4-12 layout, with hex digits in either case.
  static const RE2 re(
      R"(^\{[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\}$)");
  return re;
}

bool matches(const RE2& re, std::string_view s) { return RE2::FullMatch(s, re); }

// The digest must decode to exactly 32 bytes, so only 64 hex digits are accepted. The size is
// accepted from 1 to kMaxSizeBytes inclusive; both ids must be positive; and the platform must
// equal the agent's exactly, with case significant.
bool validMetadata(const Package& p, std::string_view platform) {
  auto digest = DecodeHex(p.SHA256);
  if (!digest || digest->size() != 32) return false;
  if (p.SizeBytes < 1 || p.SizeBytes > kMaxSizeBytes) return false;
  if (!matches(versionPattern(), p.Version)) return false;
  if (p.PackageID <= 0 || p.TargetID <= 0) return false;
  return p.Platform == platform;
}

// The zone of a window, or null when the name does not resolve. The date
// library reports unknown names by throwing, which stays inside this module.
const date::time_zone* resolveZone(const std::string& name) {
  // Only the exact spelling "Local" means the computer's zone; "local" goes to locate_zone and
  // fails there.
  try {
    if (name == "Local") return date::current_zone();
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

bool listed(const std::vector<int>& days, int d) {
  return std::find(days.begin(), days.end(), d) != days.end();
}

}  // namespace

// The first failing rule decides. A platform that agrees with the agent but is neither macos nor
// windows passes the metadata checks and then falls through both branches to the identity refusal.
Status Package::Validate(std::string_view platform) const {
  if (!validMetadata(*this, platform)) return Fail("invalid signed package metadata");
  if (Operation != "install" && Operation != "update" && Operation != "remove") {
    return Fail("unsupported software operation");
  }
  // On macOS the path must also already be in cleaned form; CleanPath rewrites any path that has
  // empty, "." or ".." elements or a trailing slash.
  if (Platform == "macos" && matches(bundleIdentifierPattern(), Identifier) &&
      matches(appPathPattern(), AppPath) && AppPath == CleanPath(AppPath)) {
    return Ok();
  }
  // On Windows both the identifier and the upgrade code must be braced GUIDs, and no application
  // path may be given.
  if (Platform == "windows" && matches(windowsCodePattern(), Identifier) &&
      matches(windowsCodePattern(), UpgradeCode) && AppPath.empty()) {
    return Ok();
  }
  return Fail("invalid native application identity");
}

bool Window::Contains(Time t) const {
  using namespace std::chrono;
  // Invalid bounds, or a window with no days, give false instead of an error; equal start and end
  // minutes count as a window that never opens.
  if (StartMinute < 0 || StartMinute > 1439 || EndMinute < 0 || EndMinute > 1439 ||
      StartMinute == EndMinute || Days.empty()) {
    return false;
  }
  // The wall-clock time in the window's zone. An empty name is UTC without
  // consulting the zone database at all.
  date::local_seconds local;
  // Without a zone, the system seconds are taken as local seconds, which is UTC wall-clock time.
  if (Timezone.empty()) {
    local = date::local_seconds(floor<seconds>(t).time_since_epoch());
  } else {
    const date::time_zone* zone = resolveZone(Timezone);
    if (zone == nullptr) return false;
    try {
      local = zone->to_local(floor<seconds>(t));
    } catch (const std::exception&) {
      return false;
    }
  }
  // day is local midnight, d is the ISO weekday and m is the minute since midnight, with seconds
  // dropped: 03:59:59.9 becomes minute 239, which is still inside a window from 120 to 240.
  auto day = floor<date::days>(local);
  int d = static_cast<int>(date::weekday(day).iso_encoding());  // Monday 1 ... Sunday 7
  int m = static_cast<int>(duration_cast<minutes>(local - day).count());

  // A window that starts before it ends opens on a listed day, from StartMinute up to but not
  // including EndMinute.
  if (StartMinute < EndMinute) return listed(Days, d) && StartMinute <= m && m < EndMinute;
  // Past midnight: the evening belongs to today's window, the morning to
  // yesterday's.
  if (m >= StartMinute) return listed(Days, d);
  // Between the end and the start, a window that crosses midnight is closed on every day.
  if (m >= EndMinute) return false;
  // The early-morning part belongs to the previous day's window: with start 1320, end 120 and days
  // {5}, Saturday at minute 119 looks up day 5 and is open. Monday's previous day is 7.
  return listed(Days, d == 1 ? 7 : d - 1);
}

Status Decode(const json::Json& j, Window& out) {
  // The fields are read into a fresh Window, so out stays unchanged when any field fails.
  Window w;
  Status s = json::Fields(j, "Window")("timezone", w.Timezone)("days", w.Days)(
                 "start_minute", w.StartMinute)("end_minute", w.EndMinute)
                 .status();
  if (!s) return s;
  out = std::move(w);
  return Ok();
}

Status Decode(const json::Json& j, Package& out) {
  Package p;
  Status s = json::Fields(j, "Package")("target_id", p.TargetID)("package_id", p.PackageID)(
                 "operation", p.Operation)("name", p.Name)("version", p.Version)(
                 "platform", p.Platform)("identifier", p.Identifier)("upgrade_code", p.UpgradeCode)(
                 "app_path", p.AppPath)("sha256", p.SHA256)("size_bytes", p.SizeBytes)(
                 "restart_required", p.RestartRequired)("maintenance_window", p.MaintenanceWindow)
                 .status();
  if (!s) return s;
  out = std::move(p);
  return Ok();
}

// Failures carry the decoding error unchanged.
Result<Package> ParsePackage(std::string_view text) {
  Package p;
  if (Status s = json::Unmarshal(text, p); !s) return Fail(s.error());
  return p;
}

// Keys are inserted in the order the serialized text shows them.
json::OJson ToJSON(const Window& w) {
  json::OJson j = json::OJson::object();
  j["timezone"] = w.Timezone;
  j["days"] = w.Days;
  j["start_minute"] = w.StartMinute;
  j["end_minute"] = w.EndMinute;
  return j;
}

json::OJson ToJSON(const Package& p) {
  json::OJson j = json::OJson::object();
  j["target_id"] = p.TargetID;
  j["package_id"] = p.PackageID;
  j["operation"] = p.Operation;
  j["name"] = p.Name;
  j["version"] = p.Version;
  j["platform"] = p.Platform;
  j["identifier"] = p.Identifier;
  j["upgrade_code"] = p.UpgradeCode;
  j["app_path"] = p.AppPath;
  j["sha256"] = p.SHA256;
  j["size_bytes"] = p.SizeBytes;
  j["restart_required"] = p.RestartRequired;
  j["maintenance_window"] = ToJSON(p.MaintenanceWindow);
  return j;
}

// Elements are split on '/', and empty and "." elements are skipped. A ".." removes the previous
// kept element; at the root it is dropped, and in a relative path it is kept. Example: "a/../../b"
// gives "a", then removes it, then keeps "..", then adds "b", which yields "../b".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A kept ".." is never cancelled by a later "..", so "../.." stays as two elements.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);  // a relative path keeps the ".." it cannot cancel
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // Only a relative path whose elements all cancel, such as "./" or "a/..", ends up empty, and it
  // becomes ".".
  if (out.empty()) return ".";
  return out;
}

}  // namespace tavrin::software
