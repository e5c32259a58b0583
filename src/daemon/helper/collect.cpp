/*
 * Copies telemetry readings into a check-in request and back, field by field, and turns the
 * diagnostics collector's record into its wire form. RequestFromTelemetry starts from an empty
 * request and fills it through SetTelemetry, so both use one field list. TelemetryOfRequest copies
 * the same fourteen fields the other way. ToWire copies the scalar fields, then rebuilds the
 * application, network and browser lists entry by entry. It always engages all three optional
 * lists.
 */
#include "helper/collect.h"

namespace tavrin::helper {

// Overwrites exactly these fourteen request fields. A new telemetry field must be added both here
// and in TelemetryOfRequest, or it is lost on a round trip.
void SetTelemetry(api::CheckinRequest& r, const telemetry::Telemetry& t) {
  r.Latitude = t.Latitude;
  r.Longitude = t.Longitude;
  r.AccuracyM = t.AccuracyM;
  r.BatteryLevel = t.BatteryLevel;
  r.IsCharging = t.IsCharging;
  // The two records spell this field differently (OsVersion here, OSVersion on the request).
  r.OSVersion = t.OsVersion;
  r.Hostname = t.Hostname;
  r.UptimeSeconds = t.UptimeSeconds;
  r.DiskTotalBytes = t.DiskTotalBytes;
  r.DiskFreeBytes = t.DiskFreeBytes;
  r.MemoryTotalBytes = t.MemoryTotalBytes;
  r.LocationStatus = t.LocationStatus;
  r.LocationRecordedAt = t.LocationRecordedAt;
  r.Model = t.Model;
}

api::CheckinRequest RequestFromTelemetry(const telemetry::Telemetry& t) {
  api::CheckinRequest r;
  SetTelemetry(r, t);
  return r;
}

telemetry::Telemetry TelemetryOfRequest(const api::CheckinRequest& r) {
  telemetry::Telemetry t;
  t.Latitude = r.Latitude;
  t.Longitude = r.Longitude;
  t.AccuracyM = r.AccuracyM;
  t.BatteryLevel = r.BatteryLevel;
  t.IsCharging = r.IsCharging;
  t.OsVersion = r.OSVersion;
  t.Hostname = r.Hostname;
  t.UptimeSeconds = r.UptimeSeconds;
  t.DiskTotalBytes = r.DiskTotalBytes;
  t.DiskFreeBytes = r.DiskFreeBytes;
  t.MemoryTotalBytes = r.MemoryTotalBytes;
  t.LocationStatus = r.LocationStatus;
  t.LocationRecordedAt = r.LocationRecordedAt;
  t.Model = r.Model;
  return t;
}

api::Diagnostics ToWire(const diagnostics::Diagnostics& d) {
  api::Diagnostics w;
  w.RecordedAt = d.RecordedAt;
  w.SerialNumber = d.SerialNumber;
  w.Architecture = d.Architecture;
  w.CPUCount = d.CpuCount;
  // emplace() engages the optional before the loop. With zero applications, the wire record holds
  // an engaged, empty list rather than no list. The same pattern applies to Network and Browser
  // below.
  w.Applications.emplace();
  for (const auto& a : d.Applications) w.Applications->push_back({a.Name, a.Version, a.Publisher});
  w.ApplicationsStatus = d.ApplicationsStatus;
  w.ApplicationsRecordedAt = d.ApplicationsRecordedAt;
  w.Network.emplace();
  for (const auto& n : d.Network) {
    w.Network->push_back({n.Name, n.ReceivedBytes, n.SentBytes, n.ReceiveBytesPerSecond,
                          n.SendBytesPerSecond});
  }
  w.NetworkStatus = d.NetworkStatus;
  w.Browser.emplace();
  for (const auto& b : d.Browser) w.Browser->push_back({b.Browser, b.Profile, b.Url, b.VisitedAt});
  w.BrowserStatus = d.BrowserStatus;
  w.BrowserRecordedAt = d.BrowserRecordedAt;
  return w;
}

}  // namespace tavrin::helper
