#include "diagnostics/parse.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <unordered_set>

#include <re2/re2.h>

#include "base/json.h"
#include "diagnostics/text.h"

namespace tavrin::diagnostics {
namespace {

std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < line.size()) {
    while (i < line.size() && space(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !space(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

bool parseU64(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string ParseSerial(std::string_view ioregOutput) {
  static const RE2 re(R"re("IOPlatformSerialNumber"\s*=\s*"([^"]+)")re");
  std::string serial;
  if (!RE2::PartialMatch(re2::StringPiece(ioregOutput.data(), ioregOutput.size()), re, &serial)) {
    return {};
  }
  return CutText(serial);
}

ApplicationsSection ParseApplications(std::string_view systemProfilerJson) {
  ApplicationsSection sec;
  sec.Status = kUnavailable;
  auto parsed = json::Parse(systemProfilerJson);
  if (!parsed || !parsed->is_object()) return sec;
  auto it = parsed->find("SPApplicationsDataType");
  if (it == parsed->end() || !it->is_array()) return sec;
  for (const auto& item : *it) {
    if (!item.is_object()) return sec;
  }

  std::vector<std::pair<std::string, Application>> keyed;
  keyed.reserve(it->size());
  auto text = [](const json::Json& obj, const char* key) -> std::string {
    auto f = obj.find(key);
    return f != obj.end() && f->is_string() ? f->get<std::string>() : std::string();
  };
  for (const auto& item : *it) {
    Application a;
    a.Name = CutText(TrimSpace(text(item, "_name")));
    if (a.Name.empty()) continue;
    a.Version = CutText(text(item, "version"));
    std::string key = lower(a.Name);
    keyed.emplace_back(std::move(key), std::move(a));
  }
  // Stable, so that equal lower-cased names keep the tool's order.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  sec.Status = keyed.size() > kMaxApplications ? kPartial : kAvailable;
  if (keyed.size() > kMaxApplications) keyed.resize(kMaxApplications);
  sec.Apps.reserve(keyed.size());
  for (auto& [k, a] : keyed) sec.Apps.push_back(std::move(a));
  return sec;
}

std::vector<NetworkInterface> ParseNetstat(std::string_view netstatOutput) {
  std::vector<NetworkInterface> out;
  auto lines = splitLines(TrimSpace(netstatOutput));
  if (lines.empty()) return out;
  auto header = splitFields(lines[0]);
  std::optional<size_t> ib, ob, addr;
  for (size_t i = 0; i < header.size(); ++i) {
    if (header[i] == "Ibytes") ib = i;
    if (header[i] == "Obytes") ob = i;
    if (header[i] == "Address") addr = i;
  }
  if (!ib || !ob) return out;
  size_t maxPos = std::max(*ib, *ob);
  bool countersAfterAddress = addr && *ib > *addr && *ob > *addr;

  std::unordered_set<std::string> used;
  for (size_t li = 1; li < lines.size() && out.size() < kMaxInterfaces; ++li) {
    auto f = splitFields(lines[li]);
    if (f.size() < 3 || f[0] == "lo0" || used.count(std::string(f[0])) != 0) continue;
    if (f[2].substr(0, 6) != "<Link#") continue;
    // A link row of an interface without a hardware address (tunnels,
    // bridges) leaves the Address column blank, so every later column sits
    // one field to the left of its heading.
    size_t shift = f.size() + 1 == header.size() && countersAfterAddress ? 1 : 0;
    if (f.size() + shift <= maxPos) continue;
    uint64_t rx = 0, tx = 0;
    if (!parseU64(f[*ib - shift], rx) || !parseU64(f[*ob - shift], tx)) continue;
    NetworkInterface n;
    n.Name = CutText(f[0]);
    n.ReceivedBytes = rx;
    n.SentBytes = tx;
    used.insert(std::string(f[0]));
    out.push_back(std::move(n));
  }
  return out;
}

}  // namespace tavrin::diagnostics
