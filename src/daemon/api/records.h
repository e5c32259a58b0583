#pragma once
// The records that cross the wire to the management server's agent API.
//
// Encoding (ToJson / Marshal): keys in the order of each record, compact.
//  - a string, bool, number or list marked "omitted when empty" is left out
//    when it is "", false, 0 or an empty list;
//  - std::optional fields are left out when absent and written when present,
//    even when the value is zero;
//  - std::optional<std::vector<...>> lists are written as null when never
//    filled and [] when filled but empty;
//  - times are RFC 3339 with up to nine fractional digits; the zero time is
//    "0001-01-01T00:00:00Z";
//  - a non-finite number cannot be written and fails the encoding.
// Decoding (Decode): unknown keys are ignored, a missing key or null leaves the
// zero value, a value of the wrong JSON type fails the whole record.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "command/command.h"

namespace tavrin::api {

struct EnrollRequest {
  std::string EnrollmentToken;  // "enrollment_token"
  std::string Platform;         // "platform"
  std::string DeviceID;         // "device_id"
  std::string Hostname;         // "hostname", omitted when empty
  std::string Model;            // "model", omitted when empty
  std::string OSName;           // "os_name", omitted when empty
  std::string OSVersion;        // "os_version", omitted when empty
  bool operator==(const EnrollRequest&) const = default;
};

struct EnrolledDevice {
  int64_t ID = 0;        // "id": the server's device number
  std::string Platform;  // "platform"
  std::string Hostname;  // "hostname"
  std::string DeviceID;  // "device_id"
  bool operator==(const EnrolledDevice&) const = default;
};

struct EnrollResponse {
  bool OK = false;                                       // "ok"
  std::string AgentToken;                                // "agent_token"
  std::string Role;                                      // "role"
  EnrolledDevice Device;                                 // "device"
  std::string CheckinURL;                                // "checkin_url"
  std::string ResultURL;                                 // "result_url"
  int64_t NextCheckinSeconds = 0;                        // "next_checkin_seconds"
  std::string KeyID;                                     // "key_id"
  std::string CommandPublicKey;                          // "command_public_key"
  std::map<std::string, std::string> CommandPublicKeys;  // "command_public_keys" (unused)
  bool operator==(const EnrollResponse&) const = default;
};

struct ManagedLockReport {
  bool Locked = false;      // "locked"
  bool UIActive = false;    // "ui_active"
  std::string CommandUUID;  // "command_uuid"
  Time ChangedAt = kZeroTime;  // "changed_at"
  bool operator==(const ManagedLockReport&) const = default;
};

struct Application {
  std::string Name;       // "name", always written
  std::string Version;    // "version", omitted when empty
  std::string Publisher;  // "publisher", omitted when empty
  bool operator==(const Application&) const = default;
};

struct NetworkInterface {
  std::string Name;                                // "name"
  uint64_t ReceivedBytes = 0;                      // "received_bytes"
  uint64_t SentBytes = 0;                          // "sent_bytes"
  std::optional<double> ReceiveBytesPerSecond;     // "receive_bytes_per_second"
  std::optional<double> SendBytesPerSecond;        // "send_bytes_per_second"
  bool operator==(const NetworkInterface&) const = default;
};

struct BrowserVisit {
  std::string Browser;    // "browser"
  std::string Profile;    // "profile"
  std::string URL;        // "url"
  std::string VisitedAt;  // "visited_at"
  bool operator==(const BrowserVisit&) const = default;
};

struct Diagnostics {
  std::string RecordedAt;                                 // "recorded_at"
  std::string SerialNumber;                               // "serial_number", omitted when empty
  std::string Architecture;                               // "architecture"
  int64_t CPUCount = 0;                                   // "cpu_count"
  std::optional<std::vector<Application>> Applications;   // "applications"
  std::string ApplicationsStatus;                         // "applications_status"
  std::string ApplicationsRecordedAt;                     // "applications_recorded_at"
  std::optional<std::vector<NetworkInterface>> Network;   // "network"
  std::string NetworkStatus;                              // "network_status"
  std::optional<std::vector<BrowserVisit>> Browser;       // "browser"
  std::string BrowserStatus;                              // "browser_status"
  std::string BrowserRecordedAt;                          // "browser_recorded_at"
  bool operator==(const Diagnostics&) const = default;
};

// Every key is omitted when empty; optional values are written when present.
struct CheckinRequest {
  std::optional<ManagedLockReport> ManagedLock;  // "managed_lock"
  std::string SerialNumber;                      // "serial_number"
  std::optional<Diagnostics> Diag;               // "diagnostics"
  std::vector<std::string> Capabilities;         // "capabilities"
  std::optional<double> Latitude;                // "latitude"
  std::optional<double> Longitude;               // "longitude"
  std::optional<double> AccuracyM;               // "accuracy_m"
  std::optional<int64_t> BatteryLevel;           // "battery_level"
  std::optional<bool> IsCharging;                // "is_charging"
  std::string OSVersion;                         // "os_version"
  std::string Hostname;                          // "hostname"
  std::optional<int64_t> UptimeSeconds;          // "uptime_seconds"
  std::string AgentVersion;                      // "agent_version"
  std::optional<uint64_t> DiskTotalBytes;        // "disk_total_bytes"
  std::optional<uint64_t> DiskFreeBytes;         // "disk_free_bytes"
  std::optional<uint64_t> MemoryTotalBytes;      // "memory_total_bytes"
  std::string LocationStatus;                    // "location_status"
  std::string LocationRecordedAt;                // "location_recorded_at"
  std::string Model;                             // "model"
  bool operator==(const CheckinRequest&) const = default;
};

struct DiagnosticPolicy {
  bool BrowserHistory = false;  // "browser_history"
  bool operator==(const DiagnosticPolicy&) const = default;
};

struct CheckinResponse {
  DiagnosticPolicy Policy;                               // "diagnostic_policy"
  bool OK = false;                                       // "ok"
  json::Json ServerTime;                                 // "server_time": any value, unused
  int64_t NextCheckinSeconds = 0;                        // "next_checkin_seconds"
  json::Json Recorded;                                   // "recorded": an object, unused
  std::vector<command::Command> Commands;                // "commands"
  std::string KeyID;                                     // "key_id"
  std::string CommandPublicKey;                          // "command_public_key"
  std::map<std::string, std::string> CommandPublicKeys;  // "command_public_keys" (unused)
};

// The body of a result delivery, and the value type of the result journal.
struct ResultRequest {
  bool RestartRequired = false;  // "restart_required", omitted when false
  std::string ObservedVersion;   // "observed_version", omitted when empty
  std::string CommandUUID;       // "command_uuid"
  std::string Status;            // "status": "acknowledged" or "error"
  std::string Message;           // "message", omitted when empty
  bool operator==(const ResultRequest&) const = default;
};

// The answer to a software start request.
struct StartAnswer {
  bool Allowed = false;  // "allowed"
};

// ---- encoding ----
[[nodiscard]] Result<json::OJson> ToJson(const EnrollRequest& r);
[[nodiscard]] Result<json::OJson> ToJson(const ManagedLockReport& r);
[[nodiscard]] Result<json::OJson> ToJson(const Application& r);
[[nodiscard]] Result<json::OJson> ToJson(const NetworkInterface& r);
[[nodiscard]] Result<json::OJson> ToJson(const BrowserVisit& r);
[[nodiscard]] Result<json::OJson> ToJson(const Diagnostics& r);
[[nodiscard]] Result<json::OJson> ToJson(const CheckinRequest& r);
[[nodiscard]] Result<json::OJson> ToJson(const ResultRequest& r);
// The empty object {} (the body of a software start request).
struct EmptyObject {};
[[nodiscard]] Result<json::OJson> ToJson(const EmptyObject&);

// Compact JSON text of a record.
template <class T>
[[nodiscard]] Result<std::string> Marshal(const T& record) {
  auto j = ToJson(record);
  if (!j) return Fail(j.error());
  return json::DumpCompact(*j);
}

// ---- decoding ----
[[nodiscard]] Status Decode(const json::Json& j, EnrollRequest& out);
[[nodiscard]] Status Decode(const json::Json& j, EnrolledDevice& out);
[[nodiscard]] Status Decode(const json::Json& j, EnrollResponse& out);
[[nodiscard]] Status Decode(const json::Json& j, ManagedLockReport& out);
[[nodiscard]] Status Decode(const json::Json& j, Application& out);
[[nodiscard]] Status Decode(const json::Json& j, NetworkInterface& out);
[[nodiscard]] Status Decode(const json::Json& j, BrowserVisit& out);
[[nodiscard]] Status Decode(const json::Json& j, Diagnostics& out);
[[nodiscard]] Status Decode(const json::Json& j, CheckinRequest& out);
[[nodiscard]] Status Decode(const json::Json& j, DiagnosticPolicy& out);
[[nodiscard]] Status Decode(const json::Json& j, CheckinResponse& out);
[[nodiscard]] Status Decode(const json::Json& j, ResultRequest& out);
[[nodiscard]] Status Decode(const json::Json& j, StartAnswer& out);

}  // namespace tavrin::api
