#pragma once
// The inventory record sent with every check-in and its parts. Field names
// follow the wire keys; ToJson writes the keys in wire order with the wire's
// omission rules (compact form is up to the caller's dump).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace tavrin::diagnostics {

// Section status words.
inline constexpr const char* kAvailable = "available";
inline constexpr const char* kPartial = "partial";
inline constexpr const char* kUnavailable = "unavailable";
inline constexpr const char* kNoProfiles = "no_profiles";  // browser section only
inline constexpr const char* kDisabled = "disabled";       // browser section only

struct Application {
  std::string Name;       // "name", always written
  std::string Version;    // "version", omitted when empty
  std::string Publisher;  // "publisher", omitted when empty
  bool operator==(const Application&) const = default;
};

struct NetworkInterface {
  std::string Name;                             // "name"
  uint64_t ReceivedBytes = 0;                   // "received_bytes"
  uint64_t SentBytes = 0;                       // "sent_bytes"
  std::optional<double> ReceiveBytesPerSecond;  // "receive_bytes_per_second", omitted when absent
  std::optional<double> SendBytesPerSecond;     // "send_bytes_per_second", omitted when absent
  bool operator==(const NetworkInterface&) const = default;
};

struct BrowserVisit {
  std::string Browser;    // "browser": "Chrome", "Edge", "Brave", "Chromium", "Firefox", "Safari"
  std::string Profile;    // "profile"
  std::string Url;        // "url": the origin only
  std::string VisitedAt;  // "visited_at": RFC 3339, whole seconds, UTC
  bool operator==(const BrowserVisit&) const = default;
};

struct Diagnostics {
  std::string RecordedAt;    // "recorded_at"
  std::string SerialNumber;  // "serial_number", omitted when empty
  std::string Architecture;  // "architecture"
  int CpuCount = 0;          // "cpu_count"
  std::vector<Application> Applications;     // "applications"
  std::string ApplicationsStatus;            // "applications_status"
  std::string ApplicationsRecordedAt;        // "applications_recorded_at"
  std::vector<NetworkInterface> Network;     // "network"
  std::string NetworkStatus;                 // "network_status"
  std::vector<BrowserVisit> Browser;         // "browser"
  std::string BrowserStatus;                 // "browser_status"
  std::string BrowserRecordedAt;             // "browser_recorded_at"
};

json::OJson ToJson(const Application& a);
json::OJson ToJson(const NetworkInterface& n);
json::OJson ToJson(const BrowserVisit& v);
json::OJson ToJson(const Diagnostics& d);

}  // namespace tavrin::diagnostics
