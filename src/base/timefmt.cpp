/*
 * Converts between nanosecond system-clock time points and RFC 3339 text. format splits a time
 * point, shifted by an offset, into a calendar date and a time of day, and writes it with optional
 * trimmed fractional seconds and a Z or ±hh:mm suffix. ParseRFC3339 reverses this with
 * fixed-position checks. The zero Time has one fixed spelling that both directions map specially.
 */
#include "base/timefmt.h"

#include <ctime>

#include <fmt/format.h>

namespace tavrin {

using namespace std::chrono;

Time Now() { return time_point_cast<nanoseconds>(system_clock::now()); }

Time FromUnix(int64_t seconds, int64_t nanos) {
  return Time(duration_cast<nanoseconds>(std::chrono::seconds(seconds)) + nanoseconds(nanos));
}

// floor rounds toward the past rather than toward zero: 1.5 s before the epoch gives -2, not -1.
int64_t UnixSeconds(Time t) {
  return floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

namespace {

std::string format(Time t, int offsetSeconds, bool frac) {
  if (IsZero(t)) return "0001-01-01T00:00:00Z";
  // The offset is added before splitting, so the fields show local wall time: 23:30 UTC with +3600
  // prints 00:30 of the next day, followed by +01:00.
  auto local = t + std::chrono::seconds(offsetSeconds);
  auto day = floor<days>(local);
  year_month_day ymd{day};
  auto tod = local - day;
  hh_mm_ss<nanoseconds> hms{duration_cast<nanoseconds>(tod)};
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", int(ymd.year()),
                                unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                                hms.minutes().count(), hms.seconds().count());
  if (frac) {
    long long ns = hms.subseconds().count();
    if (ns != 0) {
      // Padded to nine digits, then trailing zeros are cut: 500000000 ns prints ".5" and 1234 ns
      // prints ".000001234".
      std::string digits = fmt::format("{:09d}", ns);
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      out += "." + digits;
    }
  }
  if (offsetSeconds == 0) {
    out += "Z";
  } else {
    int off = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
    // The sign is printed separately and the magnitude is split into hours and minutes: -19800
    // gives "-05:30".
    out += fmt::format("{}{:02d}:{:02d}", offsetSeconds < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  }
  return out;
}

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::string FormatRFC3339Nano(Time t) { return format(t, 0, true); }
std::string FormatRFC3339(Time t) { return format(t, 0, false); }
std::string FormatRFC3339NanoOffset(Time t, int offsetSeconds) {
  return format(t, offsetSeconds, true);
}

int LocalOffsetSeconds(Time t) {
  std::time_t secs = static_cast<std::time_t>(UnixSeconds(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  // tm_gmtoff is the zone's offset east of UTC at that instant, so it follows daylight saving
  // changes.
  return static_cast<int>(tm.tm_gmtoff);
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail(fmt::format("parsing time {}: not RFC 3339", std::string(s))); };
  int Y, M, D, h, m, sec;
  // The length check keeps every fixed index below in range. The shortest accepted form,
  // YYYY-MM-DDThh:mm:ssZ, has 20 characters.
  if (!digits(s, 0, 4, Y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, M) || s[7] != '-' ||
      !digits(s, 8, 2, D) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, m) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return bad();
  }
  size_t pos = 19;
  long long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    size_t n = pos - start;
    // One to nine fraction digits are accepted and scaled to nanoseconds: ".25" reads as 25, then
    // is multiplied by 10 seven times, giving 250000000.
    if (n == 0 || n > 9) return bad();
    for (size_t i = start; i < pos; ++i) nanos = nanos * 10 + (s[i] - '0');
    for (size_t i = n; i < 9; ++i) nanos *= 10;
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // The offset must be exactly ±hh:mm, with hours up to 23 and minutes up to 59. "+05:30" gives
    // 19800 seconds, and a minus sign negates it.
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  // Any characters after the zone make the text invalid.
  if (pos != s.size()) return bad();
  year_month_day ymd{year(Y), month(unsigned(M)), day(unsigned(D))};
  // ok() rejects impossible days, such as day 30 in February. A seconds value of 60 is refused, so
  // leap seconds do not parse.
  if (!ymd.ok() || h > 23 || m > 59 || sec > 59) return bad();
  // The zero time is matched before the range check, because year 1 lies outside what nanosecond
  // time points can hold.
  if (Y == 1 && M == 1 && D == 1 && h == 0 && m == 0 && sec == 0 && nanos == 0 && offset == 0) {
    return kZeroTime;
  }
  // Nanosecond time points cover the years 1678 to 2261.
  if (Y < 1678 || Y > 2261) return Fail(fmt::format("parsing time {}: year out of range", std::string(s)));
  // Subtracting the offset converts local time to UTC: 01:00 at +01:00 becomes 00:00 UTC.
  auto tp = sys_days(ymd) + hours(h) + minutes(m) + std::chrono::seconds(sec) -
            std::chrono::seconds(offset);
  return Time(duration_cast<nanoseconds>(tp.time_since_epoch()) + nanoseconds(nanos));
}

}  // namespace tavrin
