#pragma once
// Moving the collectors' records into the check-in request.

#include "api/records.h"
#include "diagnostics/records.h"
#include "telemetry/telemetry.h"

namespace tavrin::helper {

api::CheckinRequest RequestFromTelemetry(const telemetry::Telemetry& t);
telemetry::Telemetry TelemetryOfRequest(const api::CheckinRequest& r);
// Copies back the telemetry fields only, leaving everything else as it was.
void SetTelemetry(api::CheckinRequest& r, const telemetry::Telemetry& t);
api::Diagnostics ToWire(const diagnostics::Diagnostics& d);

}  // namespace tavrin::helper
