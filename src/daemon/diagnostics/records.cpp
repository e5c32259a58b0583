/*
 * Turns the collector's Diagnostics into the check-in's api::Diagnostics by copying each field
 * across, then serializes that through api::ToJson.
 */
#include "diagnostics/records.h"

namespace tavrin::diagnostics {

api::Diagnostics ToWire(const Diagnostics& d) {
  api::Diagnostics w;
  w.RecordedAt = d.RecordedAt;
  w.SerialNumber = d.SerialNumber;
  w.Architecture = d.Architecture;
  // The only field whose name changes: CpuCount becomes CPUCount.
  w.CPUCount = d.CpuCount;
  w.Applications = d.Applications;
  w.ApplicationsStatus = d.ApplicationsStatus;
  w.ApplicationsRecordedAt = d.ApplicationsRecordedAt;
  w.Network = d.Network;
  w.NetworkStatus = d.NetworkStatus;
  w.Browser = d.Browser;
  w.BrowserStatus = d.BrowserStatus;
  w.BrowserRecordedAt = d.BrowserRecordedAt;
  return w;
}

Result<json::OJson> ToJson(const Diagnostics& d) { return api::ToJson(ToWire(d)); }

}  // namespace tavrin::diagnostics
