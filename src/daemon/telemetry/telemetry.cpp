/*
 * Gathers the computer's check-in telemetry from the host name, the system's version, hardware,
 * boot and battery tools, file-system statistics and the location feed. Each source is read on its
 * own and parsed by the pure parsers below, so a tool that fails or prints something unreadable
 * only leaves its own fields empty. Sanitize is a separate later pass over a filled Telemetry: it
 * drops values that are out of range or stale against a given time, and clears location fields
 * that are not consistently present.
 */
#include "telemetry/telemetry.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <vector>

#include <re2/re2.h>

#include "diagnostics/command.h"
#include "diagnostics/text.h"
#include "telemetry/location.h"

namespace tavrin::telemetry {
namespace {

using namespace std::chrono_literals;

// The digit scan rejects signs, spaces and "+" that from_chars would otherwise stop at or accept,
// e.g. "-1" fails here; from_chars then rejects values beyond uint64_t with result_out_of_range.
bool parseDecimal(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// A tool's trimmed standard output; empty when it failed.
std::string toolText(const Context& ctx, std::vector<std::string> argv) {
  // Each tool run is bounded to five seconds; a failed or timed-out run yields no output and so an
  // empty string.
  auto out = diagnostics::CommandOutput(ctx, 5s, argv);
  if (!out) return {};
  return std::string(diagnostics::TrimSpace(*out));
}

std::string systemHostname() {
  char buf[256] = {};
  // Passing one byte less than the buffer keeps its last byte zero, so a truncated name is still
  // terminated.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

bool systemStatFS(const std::string& path, DiskStats& out) {
  struct statvfs st{};
  if (::statvfs(path.c_str(), &st) != 0) return false;
  // f_blocks and f_bavail are counted in f_frsize units; f_bsize is the fallback only when that is
  // zero.
  out.BlockSize = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  out.Blocks = st.f_blocks;
  out.Available = st.f_bavail;
  return true;
}

// Both bounds are inclusive: with maxAge 300s, a time exactly 300 s before now still counts.
bool within(Time t, Time now, std::chrono::seconds maxAge, std::chrono::seconds maxAhead) {
  return t >= now - maxAge && t <= now + maxAhead;
}

}  // namespace

std::optional<uint64_t> ParseMemorySize(std::string_view text) {
  uint64_t v = 0;
  if (!parseDecimal(diagnostics::TrimSpace(text), v)) return std::nullopt;
  return v;
}

std::optional<int64_t> ParseBootTime(std::string_view text) {
  // Only unsigned digits match, so "{ sec = -5 }" gives no match and no boot time.
  static const RE2 re(R"(sec = (\d+))");
  std::string digits;
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re, &digits)) return std::nullopt;
  uint64_t v = 0;
  // A value above INT64_MAX would wrap on the cast; values too long for uint64_t already fail in
  // parseDecimal.
  if (!parseDecimal(digits, v) || v > uint64_t(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(v);
}

std::optional<Battery> ParseBattery(std::string_view text) {
  // PartialMatch takes the leftmost match: in "1500%; 50%" that is "500%", which fails the range
  // check below, and the later "50%" is never tried.
  static const RE2 re(R"((\d{1,3})%)");
  std::string digits;
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re, &digits)) return std::nullopt;
  uint64_t v = 0;
  if (!parseDecimal(digits, v) || v > 100) return std::nullopt;
  Battery b;
  b.Level = static_cast<int64_t>(v);
  // "discharging" is checked because it can appear alongside "AC Power"; both conditions must hold
  // for charging.
  b.Charging = text.find("AC Power") != std::string_view::npos &&
               text.find("discharging") == std::string_view::npos;
  return b;
}

Telemetry Collect(const Context& ctx) { return Collect(ctx, Now()); }

Telemetry Collect(const Context& ctx, Time now, const Options& opts) {
  const platform::Paths& p = opts.Paths;
  Telemetry t;
  t.Hostname = opts.Hostname ? opts.Hostname() : systemHostname();
  t.OSVersion = toolText(ctx, {p.swVers, "-productVersion"});
  t.Model = toolText(ctx, {p.sysctl, "-n", "hw.model"});

  t.MemoryTotalBytes = ParseMemorySize(toolText(ctx, {p.sysctl, "-n", "hw.memsize"}));

  if (auto boot = ParseBootTime(toolText(ctx, {p.sysctl, "-n", "kern.boottime"}))) {
    // A boot time after now gives a negative difference, which leaves uptime unset rather than
    // negative.
    int64_t up = UnixSeconds(now) - *boot;
    if (up >= 0) t.UptimeSeconds = up;
  }

  // Tests inject StatFS; otherwise statvfs is used.
  auto statFS = opts.StatFS ? opts.StatFS : systemStatFS;
  DiskStats ds;
  // The root volume is asked only when the data volume fails, so ds holds the statistics of
  // whichever call succeeded.
  bool haveDisk = statFS(p.dataVolume, ds) || statFS(opts.RootVolume, ds);
  // A zero block size is treated as no answer, since every product would be zero.
  if (haveDisk && ds.BlockSize != 0) {
    t.DiskTotalBytes = ds.Blocks * ds.BlockSize;
    t.DiskFreeBytes = ds.Available * ds.BlockSize;
  }

  if (auto b = ParseBattery(toolText(ctx, {p.pmset, "-g", "batt"}))) {
    t.BatteryLevel = b->Level;
    t.IsCharging = b->Charging;
  }

  // The default status; ReadLocationFeed may overwrite it along with the location fields.
  t.LocationStatus = "unavailable";
  // With AsRoot unset, running with effective UID 0 decides whether the feed folders are prepared.
  ReadLocationFeed(p, opts.AsRoot.value_or(::geteuid() == 0), now, t);
  return t;
}

void Sanitize(Telemetry& t, Time now) {
  if (t.BatteryLevel && (*t.BatteryLevel < 0 || *t.BatteryLevel > 100)) t.BatteryLevel.reset();
  // A charging flag without a valid level is dropped with it.
  if (!t.BatteryLevel) t.IsCharging.reset();

  // The disk pair is kept only whole and consistent: a missing value, a total above 2^53-1 or free
  // space above the total drops both.
  if (!t.DiskTotalBytes || !t.DiskFreeBytes || *t.DiskTotalBytes > kMaxExactInteger ||
      *t.DiskFreeBytes > *t.DiskTotalBytes) {
    t.DiskTotalBytes.reset();
    t.DiskFreeBytes.reset();
  }

  if (t.MemoryTotalBytes && *t.MemoryTotalBytes > kMaxExactInteger) t.MemoryTotalBytes.reset();

  if (t.UptimeSeconds && *t.UptimeSeconds < 0) t.UptimeSeconds.reset();

  // Location survives only with status "available", all three numbers present and non-NaN,
  // latitude within ±90, longitude within ±180 and accuracy from 0 to 10,000,000 m.
  bool keep = t.LocationStatus == "available" && t.Latitude && t.Longitude && t.AccuracyM &&
              !std::isnan(*t.Latitude) && !std::isnan(*t.Longitude) && !std::isnan(*t.AccuracyM) &&
              *t.Latitude >= -90 && *t.Latitude <= 90 && *t.Longitude >= -180 &&
              *t.Longitude <= 180 && *t.AccuracyM >= 0 && *t.AccuracyM <= 10000000;
  if (keep) {
    auto at = ParseRFC3339(t.LocationRecordedAt);
    // The fix time must parse, be non-zero and lie between 300 s before and 60 s after now.
    keep = at && !IsZero(*at) && within(*at, now, 300s, 60s);
  }
  if (keep) {
    // Accuracy is rounded up to whole metres, e.g. 12.2 becomes 13.
    t.AccuracyM = std::ceil(*t.AccuracyM);
    return;
  }
  t.Latitude.reset();
  t.Longitude.reset();
  t.AccuracyM.reset();
  t.LocationRecordedAt.clear();
  // Any status other than "available", such as "denied", is left as it was.
  if (t.LocationStatus == "available") t.LocationStatus = "unavailable";
}

}  // namespace tavrin::telemetry
