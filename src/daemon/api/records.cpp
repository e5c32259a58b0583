#include "api/records.h"

#include <cmath>

#include <fmt/format.h>

namespace tavrin::api {
namespace {

#define CHECK_STATUS(expr)            \
  do {                                \
    Status check_status_ = (expr);    \
    if (!check_status_) return check_status_; \
  } while (0)

using json::OJson;

// A number as the server's reference encoder writes it: whole values without
// a fraction ("35", not "35.0"), others in shortest round-trip form. NaN and
// infinities have no JSON form, so they fail the record instead of silently
// becoming null.
Result<OJson> number(double v) {
  if (!std::isfinite(v)) return Fail(fmt::format("json: unsupported value: {}", v));
  if (std::trunc(v) == v && std::fabs(v) < 1e15) return OJson(static_cast<int64_t>(v));
  return OJson(v);
}

// Appends fields one by one; the first failure sticks.
class Obj {
 public:
  Obj& str(const char* key, const std::string& v, bool omitEmpty) {
    if (!omitEmpty || !v.empty()) j_[key] = v;
    return *this;
  }
  Obj& boolean(const char* key, bool v, bool omitEmpty) {
    if (!omitEmpty || v) j_[key] = v;
    return *this;
  }
  template <class I>
  Obj& integer(const char* key, I v, bool omitEmpty) {
    if (!omitEmpty || v != 0) j_[key] = v;
    return *this;
  }
  Obj& num(const char* key, const std::optional<double>& v) {
    if (!v) return *this;
    auto n = number(*v);
    if (!n) {
      fail(key, n.error());
      return *this;
    }
    j_[key] = std::move(*n);
    return *this;
  }
  template <class I>
  Obj& optInt(const char* key, const std::optional<I>& v) {
    if (v) j_[key] = *v;
    return *this;
  }
  Obj& time(const char* key, Time t) {
    j_[key] = FormatRFC3339Nano(t);
    return *this;
  }
  template <class T>
  Obj& record(const char* key, const std::optional<T>& v) {
    if (!v) return *this;
    auto r = ToJson(*v);
    if (!r) {
      fail(key, r.error());
      return *this;
    }
    j_[key] = std::move(*r);
    return *this;
  }
  // A list that is null when never filled and [] when filled but empty.
  template <class T>
  Obj& list(const char* key, const std::optional<std::vector<T>>& v) {
    if (!v) {
      j_[key] = nullptr;
      return *this;
    }
    OJson arr = OJson::array();
    for (const auto& e : *v) {
      auto r = ToJson(e);
      if (!r) {
        fail(key, r.error());
        return *this;
      }
      arr.push_back(std::move(*r));
    }
    j_[key] = std::move(arr);
    return *this;
  }
  Obj& strings(const char* key, const std::vector<std::string>& v, bool omitEmpty) {
    if (omitEmpty && v.empty()) return *this;
    j_[key] = v;
    return *this;
  }
  Result<OJson> done() {
    if (!status_) return Fail(status_.error());
    return std::move(j_);
  }

 private:
  void fail(const char* key, const Error& e) {
    if (status_) status_ = Fail(e.Prefix(key));
  }
  OJson j_ = OJson::object();
  Status status_;
};

constexpr bool kOmit = true;
constexpr bool kKeep = false;

}  // namespace

Result<OJson> ToJson(const EnrollRequest& r) {
  return Obj()
      .str("enrollment_token", r.EnrollmentToken, kKeep)
      .str("platform", r.Platform, kKeep)
      .str("device_id", r.DeviceID, kKeep)
      .str("hostname", r.Hostname, kOmit)
      .str("model", r.Model, kOmit)
      .str("os_name", r.OSName, kOmit)
      .str("os_version", r.OSVersion, kOmit)
      .done();
}

Result<OJson> ToJson(const ManagedLockReport& r) {
  return Obj()
      .boolean("locked", r.Locked, kKeep)
      .boolean("ui_active", r.UIActive, kKeep)
      .str("command_uuid", r.CommandUUID, kKeep)
      .time("changed_at", r.ChangedAt)
      .done();
}

Result<OJson> ToJson(const Application& r) {
  return Obj()
      .str("name", r.Name, kKeep)
      .str("version", r.Version, kOmit)
      .str("publisher", r.Publisher, kOmit)
      .done();
}

Result<OJson> ToJson(const NetworkInterface& r) {
  return Obj()
      .str("name", r.Name, kKeep)
      .integer("received_bytes", r.ReceivedBytes, kKeep)
      .integer("sent_bytes", r.SentBytes, kKeep)
      .num("receive_bytes_per_second", r.ReceiveBytesPerSecond)
      .num("send_bytes_per_second", r.SendBytesPerSecond)
      .done();
}

Result<OJson> ToJson(const BrowserVisit& r) {
  return Obj()
      .str("browser", r.Browser, kKeep)
      .str("profile", r.Profile, kKeep)
      .str("url", r.URL, kKeep)
      .str("visited_at", r.VisitedAt, kKeep)
      .done();
}

Result<OJson> ToJson(const Diagnostics& r) {
  return Obj()
      .str("recorded_at", r.RecordedAt, kKeep)
      .str("serial_number", r.SerialNumber, kOmit)
      .str("architecture", r.Architecture, kKeep)
      .integer("cpu_count", r.CPUCount, kKeep)
      .list("applications", r.Applications)
      .str("applications_status", r.ApplicationsStatus, kKeep)
      .str("applications_recorded_at", r.ApplicationsRecordedAt, kKeep)
      .list("network", r.Network)
      .str("network_status", r.NetworkStatus, kKeep)
      .list("browser", r.Browser)
      .str("browser_status", r.BrowserStatus, kKeep)
      .str("browser_recorded_at", r.BrowserRecordedAt, kKeep)
      .done();
}

Result<OJson> ToJson(const CheckinRequest& r) {
  return Obj()
      .record("managed_lock", r.ManagedLock)
      .str("serial_number", r.SerialNumber, kOmit)
      .record("diagnostics", r.Diag)
      .strings("capabilities", r.Capabilities, kOmit)
      .num("latitude", r.Latitude)
      .num("longitude", r.Longitude)
      .num("accuracy_m", r.AccuracyM)
      .optInt("battery_level", r.BatteryLevel)
      .optInt("is_charging", r.IsCharging)
      .str("os_version", r.OSVersion, kOmit)
      .str("hostname", r.Hostname, kOmit)
      .optInt("uptime_seconds", r.UptimeSeconds)
      .str("agent_version", r.AgentVersion, kOmit)
      .optInt("disk_total_bytes", r.DiskTotalBytes)
      .optInt("disk_free_bytes", r.DiskFreeBytes)
      .optInt("memory_total_bytes", r.MemoryTotalBytes)
      .str("location_status", r.LocationStatus, kOmit)
      .str("location_recorded_at", r.LocationRecordedAt, kOmit)
      .str("model", r.Model, kOmit)
      .done();
}

Result<OJson> ToJson(const ResultRequest& r) {
  return Obj()
      .boolean("restart_required", r.RestartRequired, kOmit)
      .str("observed_version", r.ObservedVersion, kOmit)
      .str("command_uuid", r.CommandUUID, kKeep)
      .str("status", r.Status, kKeep)
      .str("message", r.Message, kOmit)
      .done();
}

Result<OJson> ToJson(const EmptyObject&) { return OJson::object(); }

// ---- decoding ----

Status Decode(const json::Json& j, EnrollRequest& out) {
  EnrollRequest r;
  CHECK_STATUS(json::Fields(j, "EnrollRequest")("enrollment_token", r.EnrollmentToken)(
                 "platform", r.Platform)("device_id", r.DeviceID)("hostname", r.Hostname)(
                 "model", r.Model)("os_name", r.OSName)("os_version", r.OSVersion)
                 .status());
  out = std::move(r);
  return Ok();
}

Status Decode(const json::Json& j, EnrolledDevice& out) {
  EnrolledDevice r;
  CHECK_STATUS(json::Fields(j, "device")("id", r.ID)("platform", r.Platform)(
                 "hostname", r.Hostname)("device_id", r.DeviceID)
                 .status());
  out = std::move(r);
  return Ok();
}

Status Decode(const json::Json& j, EnrollResponse& out) {
  EnrollResponse r;
  CHECK_STATUS(json::Fields(j, "EnrollResponse")("ok", r.OK)("agent_token", r.AgentToken)(
                 "role", r.Role)("device", r.Device)("checkin_url", r.CheckinURL)(
                 "result_url", r.ResultURL)("next_checkin_seconds", r.NextCheckinSeconds)(
                 "key_id", r.KeyID)("command_public_key", r.CommandPublicKey)(
                 "command_public_keys", r.CommandPublicKeys)
                 .status());
  out = std::move(r);
  return Ok();
}

Status Decode(const json::Json& j, ManagedLockReport& out) {
  ManagedLockReport r;
  CHECK_STATUS(json::Fields(j, "ManagedLockReport")("locked", r.Locked)("ui_active", r.UIActive)(
                 "command_uuid", r.CommandUUID)("changed_at", r.ChangedAt)
                 .status());
  out = std::move(r);
  return Ok();
}

Status Decode(const json::Json& j, Application& out) {
  Application r;
  CHECK_STATUS(json::Fields(j, "Application")("name", r.Name)("version", r.Version)(
                 "publisher", r.Publisher)
                 .status());
  out = std::move(r);
  return Ok();
}

Status Decode(const json::Json& j, NetworkInterface& out) {
  NetworkInterface r;
  CHECK_STATUS(json::Fields(j, "NetworkInterface")("name", r.Name)(
                 "received_bytes", r.ReceivedBytes)("sent_bytes", r.SentBytes)(
                 "receive_bytes_per_second", r.ReceiveBytesPerSecond)(
                 "send_bytes_per_second", r.SendBytesPerSecond)
                 .status());
  out = std::move(r);
  return Ok();
}

Status Decode(const json::Json& j, BrowserVisit& out) {
  BrowserVisit r;
  CHECK_STATUS(json::Fields(j, "BrowserVisit")("browser", r.Browser)("profile", r.Profile)(
                 "url", r.URL)("visited_at", r.VisitedAt)
                 .status());
  out = std::move(r);
  return Ok();
}

Status Decode(const json::Json& j, Diagnostics& out) {
  Diagnostics r;
  CHECK_STATUS(json::Fields(j, "Diagnostics")("recorded_at", r.RecordedAt)(
                 "serial_number", r.SerialNumber)("architecture", r.Architecture)(
                 "cpu_count", r.CPUCount)("applications", r.Applications)(
                 "applications_status", r.ApplicationsStatus)(
                 "applications_recorded_at", r.ApplicationsRecordedAt)("network", r.Network)(
                 "network_status", r.NetworkStatus)("browser", r.Browser)(
                 "browser_status", r.BrowserStatus)("browser_recorded_at", r.BrowserRecordedAt)
                 .status());
  out = std::move(r);
  return Ok();
}

Status Decode(const json::Json& j, CheckinRequest& out) {
  CheckinRequest r;
  CHECK_STATUS(json::Fields(j, "CheckinRequest")("managed_lock", r.ManagedLock)(
                 "serial_number", r.SerialNumber)("diagnostics", r.Diag)(
                 "capabilities", r.Capabilities)("latitude", r.Latitude)(
                 "longitude", r.Longitude)("accuracy_m", r.AccuracyM)(
                 "battery_level", r.BatteryLevel)("is_charging", r.IsCharging)(
                 "os_version", r.OSVersion)("hostname", r.Hostname)(
                 "uptime_seconds", r.UptimeSeconds)("agent_version", r.AgentVersion)(
                 "disk_total_bytes", r.DiskTotalBytes)("disk_free_bytes", r.DiskFreeBytes)(
                 "memory_total_bytes", r.MemoryTotalBytes)("location_status", r.LocationStatus)(
                 "location_recorded_at", r.LocationRecordedAt)("model", r.Model)
                 .status());
  out = std::move(r);
  return Ok();
}

Status Decode(const json::Json& j, DiagnosticPolicy& out) {
  DiagnosticPolicy r;
  CHECK_STATUS(json::Fields(j, "diagnostic_policy")("browser_history", r.BrowserHistory).status());
  out = r;
  return Ok();
}

Status Decode(const json::Json& j, CheckinResponse& out) {
  CheckinResponse r;
  json::Fields f(j, "CheckinResponse");
  f("diagnostic_policy", r.Policy)("ok", r.OK)("server_time", r.ServerTime)(
      "next_checkin_seconds", r.NextCheckinSeconds)("commands", r.Commands)("key_id", r.KeyID)(
      "command_public_key", r.CommandPublicKey)("command_public_keys", r.CommandPublicKeys);
  CHECK_STATUS(f.status());
  // "recorded" is kept as it came, but only an object (or null) is accepted.
  if (const json::Json* rec = f.Raw("recorded"); rec != nullptr && !rec->is_null()) {
    if (!rec->is_object()) {
      return Fail(fmt::format("CheckinResponse.recorded: cannot decode {} into object",
                              json::TypeName(*rec)));
    }
    r.Recorded = *rec;
  }
  out = std::move(r);
  return Ok();
}

Status Decode(const json::Json& j, ResultRequest& out) {
  ResultRequest r;
  CHECK_STATUS(json::Fields(j, "ResultRequest")("restart_required", r.RestartRequired)(
                 "observed_version", r.ObservedVersion)("command_uuid", r.CommandUUID)(
                 "status", r.Status)("message", r.Message)
                 .status());
  out = std::move(r);
  return Ok();
}

Status Decode(const json::Json& j, StartAnswer& out) {
  StartAnswer r;
  CHECK_STATUS(json::Fields(j, "StartAnswer")("allowed", r.Allowed).status());
  out = r;
  return Ok();
}

}  // namespace tavrin::api
