// Every parser of inventory and telemetry tool output, and the location
// feed, over arbitrary bytes: no crash, and what comes out keeps its bounds
// (text valid UTF-8 and at most 255 code points, at most 1000 applications
// and 64 interfaces, origins of http(s) only, battery 0 to 100).
#include <cstdint>
#include <string_view>

#include "base/encoding.h"
#include "diagnostics/browser.h"
#include "diagnostics/origin.h"
#include "diagnostics/parse.h"
#include "diagnostics/text.h"
#include "telemetry/location.h"
#include "telemetry/telemetry.h"

namespace {

size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

void checkText(std::string_view s) {
  if (!tavrin::ValidUTF8(s) || codePoints(s) > 255) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrin;
  std::string_view in(reinterpret_cast<const char*>(data), size);

  checkText(diagnostics::ParseSerial(in));
  checkText(diagnostics::CutText(in));

  auto apps = diagnostics::ParseApplications(in);
  if (apps.Apps.size() > 1000) __builtin_trap();
  for (const auto& a : apps.Apps) {
    if (a.Name.empty()) __builtin_trap();
    checkText(a.Name);
    checkText(a.Version);
  }

  auto nets = diagnostics::ParseNetstat(in);
  if (nets.size() > 64) __builtin_trap();
  for (const auto& n : nets) {
    if (n.Name == "lo0") __builtin_trap();
    checkText(n.Name);
  }

  std::string origin = diagnostics::ReduceOrigin(in);
  if (!origin.empty() && origin.rfind("http://", 0) != 0 && origin.rfind("https://", 0) != 0) {
    __builtin_trap();
  }

  if (auto rows = diagnostics::ParseHistoryRows(in)) {
    diagnostics::BrowserProfile p{"Chrome", "Default", "", diagnostics::HistoryKind::Chromium};
    for (const auto& v : diagnostics::VisitsFromRows(p, *rows, FromUnix(1797325200))) {
      if (v.URL.find('/', v.URL.find("://") + 3) != std::string::npos) __builtin_trap();
    }
  }

  if (auto b = telemetry::ParseBattery(in); b && (b->Level < 0 || b->Level > 100)) __builtin_trap();
  (void)telemetry::ParseBootTime(in);
  (void)telemetry::ParseMemorySize(in);

  telemetry::Telemetry t;
  telemetry::ApplyLocationFeed(in, FromUnix(1797325200), t);
  telemetry::Sanitize(t, FromUnix(1797325200));
  return 0;
}
