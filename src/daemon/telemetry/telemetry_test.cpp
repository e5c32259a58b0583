/*
 * Tests the parsers on recorded tool outputs from testdata, Collect against a FakeMac machine
 * description with an injected host name and StatFS, and Sanitize through tables of single-field
 * changes. CollectTest builds a fresh fake machine per test; its StatFS lambda records each path
 * asked, so the fallback order can be checked. The Sanitize table starts from one valid Telemetry
 * and compares each changed copy with the expected result of sanitizing it.
 */
#include "telemetry/telemetry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "testing/fakemac/fakemac.h"
#include "testing/testsupport.h"

namespace tavrin::telemetry {
namespace {

using namespace std::chrono_literals;

std::string fixture(const std::string& name) {
  // The environment variable overrides the compiled-in source folder, so fixtures can be read from
  // another checkout.
  const char* src = std::getenv("TAVRIN_SOURCE_DIR");
  std::string dir = src != nullptr ? src : TAVRIN_SOURCE_DIR_DEFAULT;
  return tavrin::testing::ReadFile(dir + "/src/daemon/telemetry/testdata/" + name);
}

TEST(ParseBattery, RecordedOutputs) {
  // An empty level means ParseBattery must return nothing for that file; charging is then not
  // checked.
  struct Case {
    const char* file;
    std::optional<int64_t> level;
    bool charging;
  } cases[] = {
      {"pmset_desktop.txt", {}, false},
      {"pmset_discharging.txt", 95, false},
      {"pmset_charged.txt", 100, true},
      {"pmset_charging.txt", 64, true},
      {"pmset_ac_attached.txt", 87, true},
      {"pmset_bogus.txt", {}, false},
  };
  for (const auto& c : cases) {
    auto b = ParseBattery(fixture(c.file));
    // ASSERT stops the test on a presence mismatch, so *c.level below is only read when a level is
    // expected.
    ASSERT_EQ(b.has_value(), c.level.has_value()) << c.file;
    if (!b) continue;
    EXPECT_EQ(b->Level, *c.level) << c.file;
    EXPECT_EQ(b->Charging, c.charging) << c.file;
  }
  EXPECT_FALSE(ParseBattery(""));
  // The first percentage counts even when a later one would read.
  EXPECT_FALSE(ParseBattery("1500%; 50%"));
  // Zero is a valid level, not a missing one.
  ASSERT_TRUE(ParseBattery("0%; discharging"));
  EXPECT_EQ(ParseBattery("0%; discharging")->Level, 0);
}

TEST(ParseSysctl, BootTimeAndMemory) {
  EXPECT_EQ(ParseBootTime(fixture("sysctl_boottime.txt")), 1764990000);
  EXPECT_EQ(ParseBootTime(""), std::nullopt);
  // The regex needs digits right after "= ", so a minus sign gives no match.
  EXPECT_EQ(ParseBootTime("{ sec = -5 }"), std::nullopt);
  // Too many digits for uint64_t, rejected by from_chars.
  EXPECT_EQ(ParseBootTime("{ sec = 99999999999999999999999 }"), std::nullopt);
  EXPECT_EQ(ParseMemorySize(fixture("sysctl_memsize.txt")), 34359738368u);
  // Any non-digit, including a unit, rejects the whole text.
  EXPECT_EQ(ParseMemorySize("16 GB"), std::nullopt);
  EXPECT_EQ(ParseMemorySize(""), std::nullopt);
  EXPECT_EQ(ParseMemorySize("-1"), std::nullopt);
}

struct CollectTest : ::testing::Test {
  CollectTest() : mac(dir.path(), machine()) {}
  static nlohmann::json machine() {
    auto m = tavrin::testing::FakeMac::DefaultMachine();
    // Boot at 1764990000 against now 1765000000 gives the expected uptime of 10000 s.
    m["hardware"] = {{"model", "Mac14,2"}, {"memsize", 17179869184ull}, {"boottime", 1764990000}};
    m["battery"] = {{"percent", 95}, {"state", "discharging"}};
    m["os"]["product_version"] = "14.6.1";
    return m;
  }
  Options options() {
    Options o;
    // Paths rooted in the fake machine make every tool path resolve to its fake tool.
    o.Paths = platform::WithRoot(mac.root());
    o.RootVolume = mac.Path("/");
    o.Hostname = [] { return std::string("test-mac"); };
    // Records every path asked; the data volume reports 2000 blocks of 4096 bytes with 500 free,
    // the root volume 1000 with 250 free.
    o.StatFS = [this](const std::string& path, DiskStats& ds) {
      statted.push_back(path);
      // Clearing dataVolume makes the data volume fail, forcing the root fallback.
      if (path == mac.Path("/System/Volumes/Data") && !dataVolume) return false;
      ds = path == mac.Path("/") ? DiskStats{4096, 1000, 250} : DiskStats{4096, 2000, 500};
      return true;
    };
    // Fixed so Collect behaves the same whichever user runs the tests.
    o.AsRoot = false;
    return o;
  }
  tavrin::testing::TempDir dir;
  tavrin::testing::FakeMac mac;
  std::vector<std::string> statted;
  bool dataVolume = true;
  Time now = FromUnix(1765000000);
};

TEST_F(CollectTest, EveryFieldFromItsSource) {
  Telemetry t = Collect(Context::Background(), now, options());
  EXPECT_EQ(t.Hostname, "test-mac");
  EXPECT_EQ(t.OSVersion, "14.6.1");
  EXPECT_EQ(t.Model, "Mac14,2");
  EXPECT_EQ(t.MemoryTotalBytes, 17179869184u);
  EXPECT_EQ(t.UptimeSeconds, 10000);
  // 2000 × 4096 = 8192000 and 500 × 4096 = 2048000, as in the JSON below.
  EXPECT_EQ(t.DiskTotalBytes, 2000u * 4096);
  EXPECT_EQ(t.DiskFreeBytes, 500u * 4096);
  EXPECT_EQ(t.BatteryLevel, 95);
  EXPECT_EQ(t.IsCharging, false);
  EXPECT_EQ(t.LocationStatus, "unavailable");
  EXPECT_FALSE(t.Latitude.has_value());
  // Only the filled keys appear, in wire order; location_status is present because Collect always
  // sets it.
  EXPECT_EQ(json::DumpCompact(api::ToJson(t).value()),
            R"({"battery_level":95,"is_charging":false,"os_version":"14.6.1","hostname":"test-mac",)"
            R"("uptime_seconds":10000,"disk_total_bytes":8192000,"disk_free_bytes":2048000,)"
            R"("memory_total_bytes":17179869184,"location_status":"unavailable","model":"Mac14,2"})");
}

TEST_F(CollectTest, DiskFromRootWhenTheDataVolumeFails) {
  dataVolume = false;
  Telemetry t = Collect(Context::Background(), now, options());
  // The data volume is asked first and the root volume only after it fails.
  EXPECT_EQ(statted, (std::vector<std::string>{mac.Path("/System/Volumes/Data"), mac.Path("/")}));
  EXPECT_EQ(t.DiskTotalBytes, 1000u * 4096);
  EXPECT_EQ(t.DiskFreeBytes, 250u * 4096);
}

TEST_F(CollectTest, FailingSourcesLeaveTheirFieldsOut) {
  auto m = machine();
  m.erase("battery");
  m["hardware"]["boottime"] = 1765000100;  // after now: no uptime
  // sw_vers exiting 1 leaves OSVersion empty.
  m["faults"]["/usr/bin/sw_vers"] = {{"exit", 1}};
  // A blank but successful sysctl trims to empty, so model, memory and boot time all fail.
  m["faults"]["/usr/sbin/sysctl"] = {{"exit", 0}, {"stdout", "  \n"}};
  mac.SetMachine(m);
  auto o = options();
  o.StatFS = [](const std::string&, DiskStats& ds) {
    ds = {0, 100, 10};  // a zero block size is no answer
    return true;
  };
  Telemetry t = Collect(Context::Background(), now, o);
  EXPECT_EQ(t.OSVersion, "");
  EXPECT_EQ(t.Model, "");
  EXPECT_FALSE(t.MemoryTotalBytes);
  EXPECT_FALSE(t.UptimeSeconds);
  EXPECT_FALSE(t.DiskTotalBytes);
  EXPECT_FALSE(t.BatteryLevel);
  EXPECT_FALSE(t.IsCharging);
  // Only the injected host name and the default location status remain.
  EXPECT_EQ(json::DumpCompact(api::ToJson(t).value()), R"({"hostname":"test-mac","location_status":"unavailable"})");

  // Without the faults, sysctl now reports a boot time after now, isolating the negative-uptime
  // rule.
  m.erase("faults");
  mac.SetMachine(m);
  t = Collect(Context::Background(), now, options());
  EXPECT_FALSE(t.UptimeSeconds);  // booted "after" now
}

TEST(Sanitize, Table) {
  Time now = FromUnix(1765000000);
  // at(d) formats the time d away from now, as a recorded fix time.
  auto at = [&](std::chrono::seconds d) { return FormatRFC3339Nano(now + d); };
  // A baseline that Sanitize keeps whole except for accuracy, which 12.2 rounds up to 13.
  Telemetry good;
  good.BatteryLevel = 50;
  good.IsCharging = true;
  good.DiskTotalBytes = 1000;
  good.DiskFreeBytes = 1000;
  // Exactly 2^53-1 is still accepted.
  good.MemoryTotalBytes = kMaxExactInteger;
  // Zero uptime is valid; only negative values are dropped.
  good.UptimeSeconds = 0;
  good.LocationStatus = "available";
  good.Latitude = 47.37;
  good.Longitude = 8.54;
  good.AccuracyM = 12.2;
  good.LocationRecordedAt = at(-10s);

  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::function<void(Telemetry&)> change;
    std::function<void(Telemetry&)> want;  // applied to the clean result
  } cases[] = {
      {"all valid", [](Telemetry&) {}, [](Telemetry& t) { t.AccuracyM = 13; }},
      {"battery 0", [](Telemetry& t) { t.BatteryLevel = 0; },
       [](Telemetry& t) { t.BatteryLevel = 0; t.AccuracyM = 13; }},
      {"battery 100", [](Telemetry& t) { t.BatteryLevel = 100; },
       [](Telemetry& t) { t.BatteryLevel = 100; t.AccuracyM = 13; }},
      {"battery -1", [](Telemetry& t) { t.BatteryLevel = -1; },
       [](Telemetry& t) { t.BatteryLevel.reset(); t.IsCharging.reset(); t.AccuracyM = 13; }},
      {"battery 101", [](Telemetry& t) { t.BatteryLevel = 101; },
       [](Telemetry& t) { t.BatteryLevel.reset(); t.IsCharging.reset(); t.AccuracyM = 13; }},
      {"charging without battery", [](Telemetry& t) { t.BatteryLevel.reset(); },
       [](Telemetry& t) { t.BatteryLevel.reset(); t.IsCharging.reset(); t.AccuracyM = 13; }},
      {"free above total", [](Telemetry& t) { t.DiskFreeBytes = 1001; },
       [](Telemetry& t) { t.DiskTotalBytes.reset(); t.DiskFreeBytes.reset(); t.AccuracyM = 13; }},
      {"disk total only", [](Telemetry& t) { t.DiskFreeBytes.reset(); },
       [](Telemetry& t) { t.DiskTotalBytes.reset(); t.DiskFreeBytes.reset(); t.AccuracyM = 13; }},
      {"disk total beyond 2^53-1",
       [](Telemetry& t) { t.DiskTotalBytes = kMaxExactInteger + 1; t.DiskFreeBytes = 1; },
       [](Telemetry& t) { t.DiskTotalBytes.reset(); t.DiskFreeBytes.reset(); t.AccuracyM = 13; }},
      {"disk total at 2^53-1", [](Telemetry& t) { t.DiskTotalBytes = kMaxExactInteger; },
       [](Telemetry& t) { t.DiskTotalBytes = kMaxExactInteger; t.AccuracyM = 13; }},
      {"memory 2^53", [](Telemetry& t) { t.MemoryTotalBytes = kMaxExactInteger + 1; },
       [](Telemetry& t) { t.MemoryTotalBytes.reset(); t.AccuracyM = 13; }},
      {"negative uptime", [](Telemetry& t) { t.UptimeSeconds = -1; },
       [](Telemetry& t) { t.UptimeSeconds.reset(); t.AccuracyM = 13; }},
  };
  // The expected location fields after a drop; the status reset applies only when it was
  // "available".
  auto dropLocation = [](Telemetry& t) {
    t.Latitude.reset();
    t.Longitude.reset();
    t.AccuracyM.reset();
    t.LocationRecordedAt.clear();
    t.LocationStatus = "unavailable";
  };
  struct LocCase {
    const char* name;
    std::function<void(Telemetry&)> change;
    // Whether the location must survive the change.
    bool kept;
  } loc[] = {
      {"latitude 90", [](Telemetry& t) { t.Latitude = 90; }, true},
      {"latitude -90.0001", [](Telemetry& t) { t.Latitude = -90.0001; }, false},
      {"longitude -180", [](Telemetry& t) { t.Longitude = -180; }, true},
      {"longitude 180.5", [](Telemetry& t) { t.Longitude = 180.5; }, false},
      {"accuracy 0", [](Telemetry& t) { t.AccuracyM = 0; }, true},
      {"accuracy 10,000,000", [](Telemetry& t) { t.AccuracyM = 10000000; }, true},
      {"accuracy -0.5", [](Telemetry& t) { t.AccuracyM = -0.5; }, false},
      {"accuracy above 10,000,000", [](Telemetry& t) { t.AccuracyM = 10000000.5; }, false},
      {"latitude NaN", [nan](Telemetry& t) { t.Latitude = nan; }, false},
      {"accuracy NaN", [nan](Telemetry& t) { t.AccuracyM = nan; }, false},
      {"no longitude", [](Telemetry& t) { t.Longitude.reset(); }, false},
      {"fix 300 s old", [&](Telemetry& t) { t.LocationRecordedAt = at(-300s); }, true},
      {"fix 301 s old", [&](Telemetry& t) { t.LocationRecordedAt = at(-301s); }, false},
      {"fix 60 s ahead", [&](Telemetry& t) { t.LocationRecordedAt = at(60s); }, true},
      {"fix 61 s ahead", [&](Telemetry& t) { t.LocationRecordedAt = at(61s); }, false},
      {"fix with fraction and offset",
       [&](Telemetry& t) { t.LocationRecordedAt = "2025-12-06T06:46:30.123456+01:00"; }, true},
      {"fix unparsable", [](Telemetry& t) { t.LocationRecordedAt = "yesterday"; }, false},
      {"fix missing", [](Telemetry& t) { t.LocationRecordedAt.clear(); }, false},
      {"status denied", [](Telemetry& t) { t.LocationStatus = "denied"; }, false},
  };
  for (const auto& c : cases) {
    // Both copies start from good: the change goes to the input, the expected edits to want.
    Telemetry t = good, want = good;
    c.change(t);
    c.want(want);
    Sanitize(t, now);
    EXPECT_EQ(t, want) << c.name;
  }
  for (const auto& c : loc) {
    Telemetry t = good;
    c.change(t);
    Telemetry want = t;
    Sanitize(t, now);
    // A kept location changes only by having its accuracy rounded up.
    if (c.kept) {
      want.AccuracyM = std::ceil(*want.AccuracyM);
    } else {
      // A status other than "available", such as "denied", is expected to stay as given.
      std::string status = want.LocationStatus;
      dropLocation(want);
      if (status != "available") want.LocationStatus = status;
    }
    if (c.kept) {
      EXPECT_EQ(t, want) << c.name;
    } else {
      // Dropped cases check only the location fields and the status.
      EXPECT_FALSE(t.Latitude || t.Longitude || t.AccuracyM) << c.name;
      EXPECT_EQ(t.LocationRecordedAt, "") << c.name;
      EXPECT_EQ(t.LocationStatus, want.LocationStatus) << c.name;
    }
  }
}

}  // namespace
}  // namespace tavrin::telemetry
