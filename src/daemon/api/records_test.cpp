#include "api/records.h"

#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

namespace tavrin::api {
namespace {

template <class T>
std::string marshal(const T& r) {
  auto s = Marshal(r);
  EXPECT_TRUE(s.has_value()) << s.error().Message();
  return s ? *s : std::string();
}

Diagnostics fullDiagnostics() {
  Diagnostics d;
  d.RecordedAt = "2026-01-02T03:04:05Z";
  d.SerialNumber = "C02XYZ";
  d.Architecture = "amd64";
  d.CPUCount = 8;
  Application a;
  a.Name = "Safari";
  a.Version = "17.1";
  a.Publisher = "Apple";
  Application bare;
  bare.Name = "Tool";
  d.Applications = std::vector<Application>{a, bare};
  d.ApplicationsStatus = "available";
  d.ApplicationsRecordedAt = "2026-01-02T03:04:00Z";
  NetworkInterface n;
  n.Name = "en0";
  n.ReceivedBytes = 18446744073709551615ull;
  n.SentBytes = 0;
  n.ReceiveBytesPerSecond = 12.5;
  n.SendBytesPerSecond = 0.0;
  NetworkInterface quiet;
  quiet.Name = "lo0";
  d.Network = std::vector<NetworkInterface>{n, quiet};
  d.NetworkStatus = "available";
  BrowserVisit v;
  v.Browser = "chrome";
  v.Profile = "Default";
  v.URL = "https://example.test/?a=<b>&c";
  v.VisitedAt = "2026-01-02T03:00:00Z";
  d.Browser = std::vector<BrowserVisit>{v};
  d.BrowserStatus = "available";
  d.BrowserRecordedAt = "2026-01-02T03:04:01Z";
  return d;
}

struct EncodeCase {
  const char* name;
  std::function<std::string()> encode;
  const char* want;
};

TEST(Records, EncodingMatchesExpectedBytes) {
  const EncodeCase cases[] = {
      {"enroll request, empty optional strings left out",
       [] {
         EnrollRequest r;
         r.EnrollmentToken = "tok";
         r.Platform = "macos";
         r.DeviceID = "dev-1";
         return marshal(r);
       },
       R"({"enrollment_token":"tok","platform":"macos","device_id":"dev-1"})"},
      {"enroll request, everything set",
       [] {
         EnrollRequest r;
         r.EnrollmentToken = "tok";
         r.Platform = "macos";
         r.DeviceID = "dev-1";
         r.Hostname = "mac";
         r.Model = "Mac14,2";
         r.OSName = "macos";
         r.OSVersion = "14.1";
         return marshal(r);
       },
       R"({"enrollment_token":"tok","platform":"macos","device_id":"dev-1","hostname":"mac","model":"Mac14,2","os_name":"macos","os_version":"14.1"})"},
      {"enroll request, required keys kept when empty",
       [] { return marshal(EnrollRequest{}); },
       R"({"enrollment_token":"","platform":"","device_id":""})"},
      {"managed lock report, zero time",
       [] { return marshal(ManagedLockReport{}); },
       R"({"locked":false,"ui_active":false,"command_uuid":"","changed_at":"0001-01-01T00:00:00Z"})"},
      {"managed lock report, nanoseconds with trailing zeros dropped",
       [] {
         ManagedLockReport r;
         r.Locked = true;
         r.UIActive = true;
         r.CommandUUID = "u-1";
         r.ChangedAt = FromUnix(1767323045, 120000000);
         return marshal(r);
       },
       R"({"locked":true,"ui_active":true,"command_uuid":"u-1","changed_at":"2026-01-02T03:04:05.12Z"})"},
      {"managed lock report, full nanoseconds",
       [] {
         ManagedLockReport r;
         r.ChangedAt = FromUnix(1767323045, 123456789);
         return marshal(r);
       },
       R"({"locked":false,"ui_active":false,"command_uuid":"","changed_at":"2026-01-02T03:04:05.123456789Z"})"},
      {"empty check-in is an empty object",
       [] { return marshal(CheckinRequest{}); },
       R"({})"},
      {"optional values present with zero are written",
       [] {
         CheckinRequest r;
         r.Latitude = 0.0;
         r.Longitude = 0.0;
         r.AccuracyM = 0.0;
         r.BatteryLevel = 0;
         r.IsCharging = false;
         r.UptimeSeconds = 0;
         r.DiskTotalBytes = 0;
         r.DiskFreeBytes = 0;
         r.MemoryTotalBytes = 0;
         return marshal(r);
       },
       R"({"latitude":0,"longitude":0,"accuracy_m":0,"battery_level":0,"is_charging":false,"uptime_seconds":0,"disk_total_bytes":0,"disk_free_bytes":0,"memory_total_bytes":0})"},
      {"full check-in in table order",
       [] {
         CheckinRequest r;
         ManagedLockReport ml;
         ml.CommandUUID = "c";
         r.ManagedLock = ml;
         r.SerialNumber = "C02XYZ";
         Diagnostics d;
         d.Architecture = "amd64";
         r.Diag = d;
         r.Capabilities = {"inventory", "lock"};
         r.Latitude = 52.52;
         r.Longitude = -13.4;
         r.AccuracyM = 35;
         r.BatteryLevel = 87;
         r.IsCharging = true;
         r.OSVersion = "14.1";
         r.Hostname = "mac";
         r.UptimeSeconds = 9007199254740993;
         r.AgentVersion = "0.4.3";
         r.DiskTotalBytes = 18446744073709551615ull;
         r.DiskFreeBytes = 1;
         r.MemoryTotalBytes = 17179869184ull;
         r.LocationStatus = "available";
         r.LocationRecordedAt = "2026-01-02T03:04:05Z";
         r.Model = "Mac14,2";
         return marshal(r);
       },
       R"({"managed_lock":{"locked":false,"ui_active":false,"command_uuid":"c","changed_at":"0001-01-01T00:00:00Z"},)"
       R"("serial_number":"C02XYZ",)"
       R"("diagnostics":{"recorded_at":"","architecture":"amd64","cpu_count":0,"applications":null,"applications_status":"","applications_recorded_at":"","network":null,"network_status":"","browser":null,"browser_status":"","browser_recorded_at":""},)"
       R"("capabilities":["inventory","lock"],"latitude":52.52,"longitude":-13.4,"accuracy_m":35,"battery_level":87,"is_charging":true,)"
       R"("os_version":"14.1","hostname":"mac","uptime_seconds":9007199254740993,"agent_version":"0.4.3",)"
       R"("disk_total_bytes":18446744073709551615,"disk_free_bytes":1,"memory_total_bytes":17179869184,)"
       R"("location_status":"available","location_recorded_at":"2026-01-02T03:04:05Z","model":"Mac14,2"})"},
      {"empty capabilities list is left out",
       [] {
         CheckinRequest r;
         r.Capabilities = {};
         return marshal(r);
       },
       R"({})"},
      {"diagnostics, filled lists in order, omit rules inside elements",
       [] { return marshal(fullDiagnostics()); },
       R"({"recorded_at":"2026-01-02T03:04:05Z","serial_number":"C02XYZ","architecture":"amd64","cpu_count":8,)"
       R"("applications":[{"name":"Safari","version":"17.1","publisher":"Apple"},{"name":"Tool"}],)"
       R"("applications_status":"available","applications_recorded_at":"2026-01-02T03:04:00Z",)"
       R"("network":[{"name":"en0","received_bytes":18446744073709551615,"sent_bytes":0,"receive_bytes_per_second":12.5,"send_bytes_per_second":0},)"
       R"({"name":"lo0","received_bytes":0,"sent_bytes":0}],"network_status":"available",)"
       R"("browser":[{"browser":"chrome","profile":"Default","url":"https://example.test/?a=<b>&c","visited_at":"2026-01-02T03:00:00Z"}],)"
       R"("browser_status":"available","browser_recorded_at":"2026-01-02T03:04:01Z"})"},
      {"diagnostics, never-filled lists are null and filled-but-empty lists are []",
       [] {
         Diagnostics d;
         d.Applications = std::vector<Application>{};
         d.Browser = std::vector<BrowserVisit>{};
         return marshal(d);
       },
       R"({"recorded_at":"","architecture":"","cpu_count":0,"applications":[],"applications_status":"",)"
       R"("applications_recorded_at":"","network":null,"network_status":"","browser":[],"browser_status":"","browser_recorded_at":""})"},
      {"result, minimal",
       [] {
         ResultRequest r;
         r.CommandUUID = "u";
         r.Status = "acknowledged";
         return marshal(r);
       },
       R"({"command_uuid":"u","status":"acknowledged"})"},
      {"result, full",
       [] {
         ResultRequest r;
         r.RestartRequired = true;
         r.ObservedVersion = "2.0";
         r.CommandUUID = "u";
         r.Status = "error";
         r.Message = "dry_run: no application changes made";
         return marshal(r);
       },
       R"({"restart_required":true,"observed_version":"2.0","command_uuid":"u","status":"error","message":"dry_run: no application changes made"})"},
      {"start request body", [] { return marshal(EmptyObject{}); }, R"({})"},
      {"invalid UTF-8 from the machine is replaced, never thrown",
       [] {
         CheckinRequest r;
         r.Hostname = std::string("mac\xff");
         return marshal(r);
       },
       "{\"hostname\":\"mac\xEF\xBF\xBD\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.encode(), c.want) << c.name;
  }
}

TEST(Records, NonFiniteNumberFailsTheEncoding) {
  CheckinRequest r;
  r.Latitude = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(Marshal(r).has_value());
  NetworkInterface n;
  n.SendBytesPerSecond = std::numeric_limits<double>::infinity();
  Diagnostics d;
  d.Network = std::vector<NetworkInterface>{n};
  CheckinRequest withDiag;
  withDiag.Diag = d;
  EXPECT_FALSE(Marshal(withDiag).has_value());
}

template <class T>
Status decodeText(std::string_view text, T& out) {
  auto j = json::Parse(text);
  if (!j) return Fail(j.error());
  return Decode(*j, out);
}

TEST(Records, DecodesEnrollResponseIgnoringUnknownKeys) {
  EnrollResponse r;
  ASSERT_TRUE(decodeText(
      R"({"ok":true,"agent_token":"at","role":"helper","device":{"id":42,"platform":"macos","hostname":"mac","device_id":"d","extra":1},)"
      R"("checkin_url":"https://x/c","result_url":"https://x/r","next_checkin_seconds":120,"key_id":"k","command_public_key":"pk",)"
      R"("command_public_keys":{"k":"pk"},"unknown":{"nested":[1,2]}})",
      r));
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.AgentToken, "at");
  EXPECT_EQ(r.Role, "helper");
  EXPECT_EQ(r.Device.ID, 42);
  EXPECT_EQ(r.Device.DeviceID, "d");
  EXPECT_EQ(r.CheckinURL, "https://x/c");
  EXPECT_EQ(r.NextCheckinSeconds, 120);
  EXPECT_EQ(r.KeyID, "k");
  EXPECT_EQ(r.CommandPublicKey, "pk");
  EXPECT_EQ(r.CommandPublicKeys.at("k"), "pk");
}

TEST(Records, MissingKeysAndNullLeaveZeroValues) {
  EnrollResponse e;
  ASSERT_TRUE(decodeText(R"({"ok":null,"device":null})", e));
  EXPECT_EQ(e, EnrollResponse{});
  CheckinResponse c;
  ASSERT_TRUE(decodeText("{}", c));
  EXPECT_FALSE(c.OK);
  EXPECT_TRUE(c.Commands.empty());
  EXPECT_EQ(c.NextCheckinSeconds, 0);
}

TEST(Records, DecodesCheckinResponseWithCommands) {
  CheckinResponse r;
  ASSERT_TRUE(decodeText(
      R"({"diagnostic_policy":{"browser_history":true},"ok":true,"server_time":"2026-01-01T00:00:00Z",)"
      R"("next_checkin_seconds":90,"recorded":{"x":1},)"
      R"("commands":[{"version":2,"payload_b64":"e30=","command_uuid":"u1","action":"lock","device_id":7,"message":"m","issued_at":1700000000,"signature":"s","key_id":"k"},)"
      R"({"command_uuid":"u2","action":"inventory","device_id":7,"issued_at":1}],)"
      R"("key_id":"k","command_public_key":"pk","command_public_keys":{}})",
      r));
  EXPECT_TRUE(r.Policy.BrowserHistory);
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.NextCheckinSeconds, 90);
  ASSERT_EQ(r.Commands.size(), 2u);
  EXPECT_EQ(r.Commands[0].Version, 2);
  EXPECT_EQ(r.Commands[0].PayloadB64, "e30=");
  EXPECT_EQ(r.Commands[0].Action, "lock");
  EXPECT_EQ(r.Commands[0].DeviceID, 7);
  EXPECT_EQ(r.Commands[1].CommandUUID, "u2");
  EXPECT_EQ(r.Commands[1].Version, 0);
  EXPECT_EQ(r.KeyID, "k");
  EXPECT_EQ(r.Recorded["x"], 1);
}

TEST(Records, WrongJSONTypeFailsTheWholeRecord) {
  const char* checkin[] = {
      R"({"ok":"true"})",
      R"({"ok":1})",
      R"({"next_checkin_seconds":"60"})",
      R"({"next_checkin_seconds":60.5})",
      R"({"next_checkin_seconds":1e2})",
      R"({"diagnostic_policy":{"browser_history":"yes"}})",
      R"({"diagnostic_policy":[]})",
      R"({"commands":{}})",
      R"({"commands":[{"device_id":"7"}]})",
      R"({"commands":[{"version":2.5}]})",
      R"({"commands":[5]})",
      R"({"key_id":5})",
      R"({"command_public_keys":{"k":1}})",
      R"({"command_public_keys":[]})",
      R"({"recorded":[1]})",
      R"({"recorded":"x"})",
      R"([])",
      R"("ok")",
  };
  for (const char* text : checkin) {
    CheckinResponse r;
    r.KeyID = "untouched";
    EXPECT_FALSE(decodeText(text, r)) << text;
    EXPECT_EQ(r.KeyID, "untouched") << "a failed decode must not change the record: " << text;
  }
  const char* enroll[] = {
      R"({"device":{"id":"42"}})",
      R"({"device":{"id":4.2}})",
      R"({"device":{"id":9223372036854775808}})",
      R"({"device":"x"})",
      R"({"agent_token":null,"role":7})",
      R"({"next_checkin_seconds":true})",
  };
  for (const char* text : enroll) {
    EnrollResponse r;
    EXPECT_FALSE(decodeText(text, r)) << text;
  }
  StartAnswer s;
  EXPECT_FALSE(decodeText(R"({"allowed":"true"})", s));
  ResultRequest rr;
  EXPECT_FALSE(decodeText(R"({"restart_required":0})", rr));
}

TEST(Records, ServerTimeMayBeAnyValue) {
  for (const char* text : {R"({"server_time":1700000000})", R"({"server_time":"now"})",
                           R"({"server_time":{"a":[true]}})"}) {
    CheckinResponse r;
    EXPECT_TRUE(decodeText(text, r)) << text;
  }
}

TEST(Records, RequestsRoundTrip) {
  CheckinRequest c;
  ManagedLockReport ml;
  ml.Locked = true;
  ml.ChangedAt = FromUnix(1767323045, 5);
  c.ManagedLock = ml;
  c.Diag = fullDiagnostics();
  c.BatteryLevel = 0;
  c.Capabilities = {"lock"};
  auto text = Marshal(c);
  ASSERT_TRUE(text);
  CheckinRequest back;
  ASSERT_TRUE(decodeText(*text, back));
  EXPECT_EQ(back, c);

  ResultRequest r;
  r.CommandUUID = "u";
  r.Status = "error";
  r.RestartRequired = true;
  auto rt = Marshal(r);
  ASSERT_TRUE(rt);
  ResultRequest rback;
  ASSERT_TRUE(decodeText(*rt, rback));
  EXPECT_EQ(rback, r);
}

TEST(Records, TimeMustBeRFC3339) {
  ManagedLockReport r;
  EXPECT_FALSE(decodeText(R"({"changed_at":"yesterday"})", r));
  EXPECT_FALSE(decodeText(R"({"changed_at":1700000000})", r));
  ASSERT_TRUE(decodeText(R"({"changed_at":"2026-01-02T04:04:05.5+01:00"})", r));
  EXPECT_EQ(r.ChangedAt, FromUnix(1767323045, 500000000));
}

}  // namespace
}  // namespace tavrin::api
