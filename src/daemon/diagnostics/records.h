#pragma once
// The inventory record as the collector builds it, and its wire form.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/records.h"
#include "base/error.h"
#include "base/json.h"

namespace tavrin::diagnostics {

// Section status words.
inline constexpr const char* kAvailable = "available";
inline constexpr const char* kPartial = "partial";
inline constexpr const char* kUnavailable = "unavailable";
inline constexpr const char* kNoProfiles = "no_profiles";  // browser section only
inline constexpr const char* kDisabled = "disabled";       // browser section only

// The parts are the wire's own records; the collector keeps plain lists
// (never absent) and ToWire gives the check-in's form.
using Application = api::Application;
using NetworkInterface = api::NetworkInterface;
using BrowserVisit = api::BrowserVisit;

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

// The record as the check-in carries it (every list present).
api::Diagnostics ToWire(const Diagnostics& d);
// Its JSON in wire order; fails only on a non-finite rate.
[[nodiscard]] Result<json::OJson> ToJson(const Diagnostics& d);

}  // namespace tavrin::diagnostics
