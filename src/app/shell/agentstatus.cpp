/*
 * Reads the daemon's status JSON into AgentStatus, parses the internet date-times it carries, and
 * turns a status into the texts the app shows. DecodeAgentStatus checks the two required strings
 * itself and hands the optional keys to one json::Fields chain. Timestamp is a fixed-layout
 * parser, and LastSeen passes its result to RelativePhrase.
 */
#include "app/shell/agentstatus.h"

#include <cstdlib>

#include <fmt/format.h>

#include "base/json.h"

namespace tavrin::app::shell {

namespace {

// A null counts as missing. On failure, out is left untouched.
Status requiredString(const json::Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Fail(fmt::format("agent status: {} is missing", key));
  if (!it->is_string()) return Fail(fmt::format("agent status: {} is not a string", key));
  out = it->get<std::string>();
  return Ok();
}

// Reads exactly n ASCII digits at pos. Bounds are checked first, so a short string fails instead
// of being read past its end: "2026" at 0 with n 4 gives 2026.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

Result<AgentStatus> DecodeAgentStatus(std::string_view bytes) {
  auto parsed = json::Parse(bytes);
  if (!parsed) return Fail(parsed.error());
  const json::Json& j = *parsed;
  if (!j.is_object()) return Fail("agent status: not a JSON object");
  AgentStatus s;
  // phase is checked before message, so a status lacking both reports phase.
  if (auto st = requiredString(j, "phase", s.phase); !st) return Fail(st.error());
  if (auto st = requiredString(j, "message", s.message); !st) return Fail(st.error());
  // Each optional key goes through the chain; the collected status is checked once, after the last
  // key.
  json::Fields f(j, "agent status");
  f("version", s.version)("workspace", s.workspace)("base_url", s.baseURL)(
      "device_name", s.deviceName)("device_id", s.deviceID)("updated_at", s.updatedAt)(
      "last_checkin", s.lastCheckin)("next_checkin_seconds", s.nextCheckinSeconds)(
      "signing_ready", s.signingReady)("browser_history_enabled", s.browserHistoryEnabled)(
      "enrolled", s.enrolled);
  if (auto st = f.status(); !st) return Fail(st.error());
  return s;
}

std::optional<QDateTime> Timestamp(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view s = *text;
  int year, month, day, hour, minute, second;
  // The length check of 20, the shortest valid form "YYYY-MM-DDTHH:MM:SSZ", runs before s[4] is
  // read. It keeps every index up to 19 in range, including s[19] below.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) ||
      s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  size_t pos = 19;
  int millis = 0;
  if (s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    // A dot with no digits after it, as in ".Z", is refused.
    if (pos == start) return std::nullopt;
    // Milliseconds are all the precision the app needs; further digits are dropped.
    std::string frac(s.substr(start, std::min<size_t>(pos - start, 3)));
    // Padding matters: ".5" becomes "500", which is 500 ms, not 5.
    frac.resize(3, '0');
    millis = std::atoi(frac.c_str());
  }
  int offsetSeconds = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // The pos + 3 check keeps s[pos + 3] in range; digits bounds-checks the minutes itself.
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // "+01:30" gives 5400 and "-02:00" gives -7200.
    offsetSeconds = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Anything after the zone, as in "Zjunk", is refused.
  if (pos != s.size()) return std::nullopt;
  QDate date(year, month, day);
  QTime time(hour, minute, second, millis);
  // QDate and QTime reject values the layout lets through, such as February 30 or hour 24.
  if (!date.isValid() || !time.isValid()) return std::nullopt;
  QDateTime t(date, time, Qt::UTC);
  // The wall time is read as UTC and the offset then removed: 13:30 at +01:30 becomes 12:00 UTC.
  return t.addSecs(-offsetSeconds);
}

// Matching is exact and case-sensitive, so "Connected" or an empty phase gives "Not connected". A
// connected status with no signing flag reads as not ready.
std::string Title(const AgentStatus& status) {
  const std::string& p = status.phase;
  if (p == "connected") {
    return status.signingReady.value_or(false) ? "Connected" : "Connected \u00b7 signing key needed";
  }
  if (p == "connecting") return "Connecting";
  if (p == "offline") return "Offline \u00b7 retrying";
  if (p == "revoked") return "Device no longer managed";
  if (p == "enrollment_error") return "Enrollment needs attention";
  if (p == "stopped") return "Agent is not responding";
  if (p == "update_required") return "Agent update required";
  return "Not connected";
}

std::string LastSeen(const AgentStatus& status, const QDateTime& now) {
  auto t = Timestamp(status.lastCheckin);
  // A last_checkin that does not parse reads the same as none.
  if (!t) return "No check-in yet";
  return RelativePhrase(*t, now);
}

std::string RelativePhrase(const QDateTime& then, const QDateTime& now) {
  qint64 secs = then.secsTo(now);
  bool future = secs < 0;
  qint64 a = future ? -secs : secs;
  struct Unit {
    qint64 seconds;
    const char* name;
  };
  static constexpr Unit kUnits[] = {{365 * 86400, "year"}, {30 * 86400, "month"}, {7 * 86400, "week"},
                                    {86400, "day"},         {3600, "hour"},        {60, "minute"},
                                    {1, "second"}};
  qint64 n = a;
  const char* name = "second";
  // Takes the largest unit not above the difference and rounds down: 259200 s is under a week, so
  // 3 days. Months count 30 days and years 365. A zero difference matches no unit and gives "0
  // seconds ago".
  for (const Unit& u : kUnits) {
    if (a >= u.seconds) {
      n = a / u.seconds;
      name = u.name;
      break;
    }
  }
  std::string unit = fmt::format("{} {}{}", n, name, n == 1 ? "" : "s");
  return future ? "in " + unit : unit + " ago";
}

}  // namespace tavrin::app::shell
