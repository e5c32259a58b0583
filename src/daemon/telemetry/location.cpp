/*
 * Reads the desktop app's location feed for the console user and merges it into the telemetry.
 * ReadLocationFeed finds the console owner, openFeed opens the per-user file (as root it first
 * creates the folders and checks their owner and modes), the open file is checked and read up to
 * kMaxFeedBytes, and ApplyLocationFeed decodes it and keeps only fresh, in-range values.
 * DecodeLocationFeed and MarshalLocationFeed share the same field names.
 */
#include "telemetry/location.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "base/fd.h"
#include "base/fs.h"

namespace tavrin::telemetry {
namespace {

using namespace std::chrono_literals;

// Inclusive window: with maxAge 180 s and maxAhead 60 s, a time 180 s old or 60 s ahead passes and
// one 61 s ahead fails.
bool within(Time t, Time now, std::chrono::seconds maxAge, std::chrono::seconds maxAhead) {
  return t >= now - maxAge && t <= now + maxAhead;
}

bool isWordStatus(const std::string& s) {
  return s == "denied" || s == "unavailable" || s == "not_determined" || s == "services_disabled";
}

// Opens the feed file below the per-user folder, preparing and checking the
// folders first when running as root. Invalid descriptor on any failure.
UniqueFd openFeed(const platform::Paths& paths, bool asRoot, uid_t uid, gid_t consoleGid) {
  std::string userDir = fs::Join(paths.telemetryDir, std::to_string(uid));
  constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  // Without root nothing is created or checked; O_NOFOLLOW still refuses a link as the file
  // itself, and O_NONBLOCK keeps the open from waiting on a FIFO.
  if (!asRoot) return UniqueFd(::open(fs::Join(userDir, "location.json").c_str(), kFileFlags));

  if (!fs::MkdirAll(paths.telemetryDir, 0755)) return {};
  struct stat st{};
  // lstat does not follow links, so a linked telemetry folder fails the directory test; the folder
  // must also belong to root and not be writable by group or others.
  if (::lstat(paths.telemetryDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return {};
  }
  // An existing per-user folder is reused; its owner and mode are corrected below on every read.
  if (::mkdir(userDir.c_str(), 0700) != 0 && errno != EEXIST) return {};
  // Everything from here works on the opened folder, so a folder swapped for
  // a link after the check is never followed.
  UniqueFd dir(::open(userDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return {};
  if (::fstat(dir.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  int rc;
  do {
    // Gives the folder to the console user and group so the app can write the feed there.
    rc = ::fchown(dir.get(), uid, consoleGid);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return {};
  if (::fchmod(dir.get(), 0700) != 0) return {};
  return UniqueFd(::openat(dir.get(), "location.json", kFileFlags));
}

}  // namespace

Result<LocationFeed> DecodeLocationFeed(std::string_view text) {
  auto j = json::Parse(text);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail("location feed: not an object");
  LocationFeed f;
  Status s = json::Fields(*j, "location")("status", f.Status)("latitude", f.Latitude)(
                 "longitude", f.Longitude)("accuracy_m", f.AccuracyM)("recorded_at", f.RecordedAt)(
                 "updated_at", f.UpdatedAt)
                 .status();
  if (!s) return Fail(s.error());
  return f;
}

std::string MarshalLocationFeed(const LocationFeed& f) {
  json::OJson j = json::OJson::object();
  auto num = [](const std::optional<double>& v) { return v ? json::OJson(*v) : json::OJson(); };
  j["status"] = f.Status;
  j["latitude"] = num(f.Latitude);
  j["longitude"] = num(f.Longitude);
  j["accuracy_m"] = num(f.AccuracyM);
  j["recorded_at"] = FormatRFC3339Nano(f.RecordedAt);
  j["updated_at"] = FormatRFC3339Nano(f.UpdatedAt);
  return json::DumpCompact(j);
}

void ApplyLocationFeed(std::string_view content, Time now, Telemetry& t) {
  auto f = DecodeLocationFeed(content);
  // The update time must be non-zero and within 180 s back or 60 s ahead; a feed that fails to
  // decode changes nothing.
  if (!f || IsZero(f->UpdatedAt) || !within(f->UpdatedAt, now, 180s, 60s)) return;
  // Word statuses carry no position, so they skip the position and fix-time checks; a
  // not_determined feed with a 900 s old fix is still taken.
  if (isWordStatus(f->Status)) {
    t.LocationStatus = f->Status;
    return;
  }
  if (f->Status != "available") return;
  if (!f->Latitude || !f->Longitude || !f->AccuracyM) return;
  double lat = *f->Latitude, lon = *f->Longitude, acc = *f->AccuracyM;
  if (!(lat >= -90 && lat <= 90 && lon >= -180 && lon <= 180 && acc >= 0 && acc <= 10000000)) return;
  // The fix itself may be up to 300 s old or 60 s ahead.
  if (IsZero(f->RecordedAt) || !within(f->RecordedAt, now, 300s, 60s)) return;
  t.Latitude = lat;
  t.Longitude = lon;
  // Rounded up: an accuracy of 12.2 m becomes 13.
  t.AccuracyM = std::ceil(acc);
  t.LocationStatus = "available";
  t.LocationRecordedAt = FormatRFC3339(f->RecordedAt);
}

void ReadLocationFeed(const platform::Paths& paths, bool asRoot, Time now, Telemetry& t) {
  struct stat console{};
  // A console owned by a uid below 500, such as root, means no feed is looked up.
  if (::stat(paths.console.c_str(), &console) != 0 || console.st_uid < 500) return;
  UniqueFd fd = openFeed(paths, asRoot, console.st_uid, console.st_gid);
  if (!fd) return;
  // Checked on the open file, not the path: the app replaces the file at will.
  struct stat st{};
  // The descriptor must be a regular file of at most kMaxFeedBytes owned by the console user; a
  // directory opens read-only but fails S_ISREG.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > off_t(kMaxFeedBytes) ||
      st.st_uid != console.st_uid) {
    return;
  }
  std::string content;
  char buf[kMaxFeedBytes];
  // Reads at most kMaxFeedBytes even if the file grew after fstat; each read asks only for the
  // remaining room, and EOF or an error ends the loop.
  while (content.size() < kMaxFeedBytes) {
    ssize_t n = ::read(fd.get(), buf, kMaxFeedBytes - content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ApplyLocationFeed(content, now, t);
}

}  // namespace tavrin::telemetry
