#include "diagnostics/records.h"

namespace tavrin::diagnostics {

json::OJson ToJson(const Application& a) {
  json::OJson j = json::OJson::object();
  j["name"] = a.Name;
  if (!a.Version.empty()) j["version"] = a.Version;
  if (!a.Publisher.empty()) j["publisher"] = a.Publisher;
  return j;
}

json::OJson ToJson(const NetworkInterface& n) {
  json::OJson j = json::OJson::object();
  j["name"] = n.Name;
  j["received_bytes"] = n.ReceivedBytes;
  j["sent_bytes"] = n.SentBytes;
  if (n.ReceiveBytesPerSecond) j["receive_bytes_per_second"] = *n.ReceiveBytesPerSecond;
  if (n.SendBytesPerSecond) j["send_bytes_per_second"] = *n.SendBytesPerSecond;
  return j;
}

json::OJson ToJson(const BrowserVisit& v) {
  json::OJson j = json::OJson::object();
  j["browser"] = v.Browser;
  j["profile"] = v.Profile;
  j["url"] = v.Url;
  j["visited_at"] = v.VisitedAt;
  return j;
}

namespace {
template <class T>
json::OJson listToJson(const std::vector<T>& items) {
  json::OJson a = json::OJson::array();
  for (const auto& i : items) a.push_back(ToJson(i));
  return a;
}
}  // namespace

json::OJson ToJson(const Diagnostics& d) {
  json::OJson j = json::OJson::object();
  j["recorded_at"] = d.RecordedAt;
  if (!d.SerialNumber.empty()) j["serial_number"] = d.SerialNumber;
  j["architecture"] = d.Architecture;
  j["cpu_count"] = d.CpuCount;
  j["applications"] = listToJson(d.Applications);
  j["applications_status"] = d.ApplicationsStatus;
  j["applications_recorded_at"] = d.ApplicationsRecordedAt;
  j["network"] = listToJson(d.Network);
  j["network_status"] = d.NetworkStatus;
  j["browser"] = listToJson(d.Browser);
  j["browser_status"] = d.BrowserStatus;
  j["browser_recorded_at"] = d.BrowserRecordedAt;
  return j;
}

}  // namespace tavrin::diagnostics
