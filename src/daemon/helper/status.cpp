// The published status file that the desktop app reads every few seconds.
#include "base/json.h"
#include "helper/app.h"
#include "statefile/statefile.h"

namespace tavrin::helper {

void App::writeStatus(const std::string& phase, const std::string& message, int nextCheckinSeconds) {
  if (opts_.StatusPath.empty()) return;
  json::OJson j = json::OJson::object();
  // Keys in alphabetical order, as readers expect them.
  j["base_url"] = baseURLFromState();
  j["browser_history_enabled"] = state_.BrowserHistory;
  j["device_id"] = state_.DeviceNumericID;
  j["device_name"] = state_.DeviceName;
  j["enrolled"] = state_.Enrolled();
  j["last_checkin"] = lastCheckin_ ? json::OJson(FormatRFC3339Nano(*lastCheckin_)) : json::OJson();
  j["message"] = message;
  j["next_checkin_seconds"] = nextCheckinSeconds;
  j["phase"] = phase;
  j["signing_ready"] = verifier_.Configured();
  j["updated_at"] = FormatRFC3339Nano(now());
  j["version"] = opts_.AgentVersion;
  j["workspace"] = state_.Workspace;
  if (!statefile::WriteAtomic(opts_.StatusPath, json::Dump(j, {.escapeHTML = true}), 0644)) {
    logf("could not update agent status");
  }
}

}  // namespace tavrin::helper
