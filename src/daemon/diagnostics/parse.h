#pragma once
// Pure parsers of the inventory tools' output. They take the bytes as the
// tool printed them and never fail: what cannot be read is left out and the
// section status says so.

#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/records.h"

namespace tavrin::diagnostics {

// The hardware serial number from `ioreg -rd1 -c IOPlatformExpertDevice`:
// the first "IOPlatformSerialNumber" = "..." value, cut to 255 characters;
// empty when there is none.
std::string ParseSerial(std::string_view ioregOutput);

inline constexpr size_t kMaxApplications = 1000;

struct ApplicationsSection {
  std::vector<Application> Apps;
  std::string Status;  // kAvailable, kPartial (more than 1000) or kUnavailable
  std::string Serial;  // filled by the collector from ioreg
};

// The applications from `system_profiler -json -detailLevel mini
// SPApplicationsDataType`: names trimmed and cut, blank names dropped, sorted
// by lower-cased name, at most 1000 ("partial" beyond). Output that is not an
// object whose "SPApplicationsDataType" is a list of objects is
// "unavailable" with no applications.
ApplicationsSection ParseApplications(std::string_view systemProfilerJson);

inline constexpr size_t kMaxInterfaces = 64;

// Per-interface byte totals from `netstat -ibn`: one entry per interface from
// its link-layer ("<Link#n>") row, never "lo0", at most 64, in output order.
// An output without both "Ibytes" and "Obytes" headings gives no entries.
std::vector<NetworkInterface> ParseNetstat(std::string_view netstatOutput);

}  // namespace tavrin::diagnostics
