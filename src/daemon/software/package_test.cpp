/*
 * Table-driven tests for package validation, maintenance windows, JSON handling and path cleaning.
 * The Validate cases each change a known-good baseline record and check both the refusal message
 * and which rule fires first, when two rules are broken. The Window cases cover zones with
 * daylight saving, half-hour offsets and a skipped calendar day, windows that cross midnight, and
 * zone names that must not resolve; further tests show that the process's TZ setting has no effect
 * and that "Local" matches the configured zone's name. The JSON tests check key order, a full
 * round trip and strict types, and a last table checks CleanPath.
 */
#include "software/package.h"

#include <date/tz.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace tavrin::software {
namespace {

// A moment that fails to parse is reported as a test failure, and the epoch is returned so that
// the case still runs.
Time at(const char* rfc3339) {
  auto t = ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t ? *t : Time{};
}

// The baseline passes Validate("macos"): 64 'a' digits decode to 32 bytes, and the window runs
// from 02:00 to 04:00 on Berlin weekdays.
Package validPackage() {
  Package p;
  p.TargetID = 7;
  p.PackageID = 42;
  p.Operation = "install";
  p.Name = "Example";
  p.Version = "1.2.3";
  p.Platform = "macos";
  p.Identifier = "com.example.app";
  p.AppPath = "/Applications/Example.app";
  p.SHA256 = std::string(64, 'a');
  p.SizeBytes = 1024;
  p.MaintenanceWindow = {"Europe/Berlin", {1, 2, 3, 4, 5}, 120, 240};
  return p;
}

struct ValidateCase {
  const char* name;
  std::function<void(Package&)> change;
  const char* platform;
  const char* want;  // "" when valid
};

constexpr const char* kMeta = "invalid signed package metadata";
constexpr const char* kOp = "unsupported software operation";
constexpr const char* kIdentity = "invalid native application identity";

TEST(Validate, RulesInOrder) {
  const std::string win = "{0123ABCD-abcd-4EF0-89ab-0123456789AB}";
  // Turns the baseline into a valid Windows record; its app_path must be empty, or the Windows
  // identity rule refuses it.
  auto windows = [win](Package& p) {
    p.Platform = "windows";
    p.Identifier = win;
    p.UpgradeCode = win;
    p.AppPath = "";
  };
  // Cases that change two fields pin the order of the rules: metadata before operation, and
  // operation before identity. "windows record on macos" fails on metadata because the platforms
  // differ, before identity is ever looked at.
  const ValidateCase cases[] = {
      {"valid", [](Package&) {}, "macos", ""},
      {"sha256 63 digits", [](Package& p) { p.SHA256.pop_back(); }, "macos", kMeta},
      {"sha256 65 digits", [](Package& p) { p.SHA256 += "a"; }, "macos", kMeta},
      {"sha256 66 digits", [](Package& p) { p.SHA256 += "aa"; }, "macos", kMeta},
      {"sha256 not hex", [](Package& p) { p.SHA256[10] = 'g'; }, "macos", kMeta},
      {"sha256 empty", [](Package& p) { p.SHA256.clear(); }, "macos", kMeta},
      {"sha256 upper case decodes", [](Package& p) { p.SHA256 = std::string(64, 'A'); }, "macos",
       ""},
      {"size 0", [](Package& p) { p.SizeBytes = 0; }, "macos", kMeta},
      {"size negative", [](Package& p) { p.SizeBytes = -1; }, "macos", kMeta},
      {"size 1", [](Package& p) { p.SizeBytes = 1; }, "macos", ""},
      {"size 512 MiB", [](Package& p) { p.SizeBytes = 536870912; }, "macos", ""},
      {"size 512 MiB + 1", [](Package& p) { p.SizeBytes = 536870913; }, "macos", kMeta},
      {"version slash", [](Package& p) { p.Version = "1.0/2"; }, "macos", kMeta},
      {"version space", [](Package& p) { p.Version = "1.0 2"; }, "macos", kMeta},
      {"version newline", [](Package& p) { p.Version = "1.0\n"; }, "macos", kMeta},
      {"version empty", [](Package& p) { p.Version = ""; }, "macos", kMeta},
      {"version 80", [](Package& p) { p.Version = std::string(80, '9'); }, "macos", ""},
      {"version 81", [](Package& p) { p.Version = std::string(81, '9'); }, "macos", kMeta},
      {"version symbols", [](Package& p) { p.Version = "2.0.1-beta+build_7"; }, "macos", ""},
      {"package_id 0", [](Package& p) { p.PackageID = 0; }, "macos", kMeta},
      {"target_id 0", [](Package& p) { p.TargetID = 0; }, "macos", kMeta},
      {"target_id negative", [](Package& p) { p.TargetID = -3; }, "macos", kMeta},
      {"windows record on macos", windows, "macos", kMeta},
      {"platform case", [](Package& p) { p.Platform = "MacOS"; }, "macos", kMeta},
      {"metadata before operation",
       [](Package& p) {
         p.SizeBytes = 0;
         // On its own this operation would give kOp; with size 0 present as well, the metadata
         // refusal wins.
         p.Operation = "upgrade";
       },
       "macos", kMeta},
      {"operation capital", [](Package& p) { p.Operation = "Install"; }, "macos", kOp},
      {"operation upgrade", [](Package& p) { p.Operation = "upgrade"; }, "macos", kOp},
      {"operation empty", [](Package& p) { p.Operation = ""; }, "macos", kOp},
      {"operation update", [](Package& p) { p.Operation = "update"; }, "macos", ""},
      {"operation remove", [](Package& p) { p.Operation = "remove"; }, "macos", ""},
      {"operation before identity",
       [](Package& p) {
         p.Operation = "upgrade";
         // This path would fail the identity rule, but the bad operation is reported first.
         p.AppPath = "/tmp/x.app";
       },
       "macos", kOp},
      {"path outside Applications", [](Package& p) { p.AppPath = "/Users/a/X.app"; }, "macos",
       kIdentity},
      {"path in subfolder", [](Package& p) { p.AppPath = "/Applications/Sub/X.app"; }, "macos",
       kIdentity},
      {"path without .app", [](Package& p) { p.AppPath = "/Applications/Example"; }, "macos",
       kIdentity},
      {"path starts with dot", [](Package& p) { p.AppPath = "/Applications/.Hidden.app"; }, "macos",
       kIdentity},
      {"path double slash", [](Package& p) { p.AppPath = "/Applications//X.app"; }, "macos",
       kIdentity},
      {"path trailing slash", [](Package& p) { p.AppPath = "/Applications/X.app/"; }, "macos",
       kIdentity},
      {"path dot dot", [](Package& p) { p.AppPath = "/Applications/../X.app"; }, "macos",
       kIdentity},
      {"path lower case root", [](Package& p) { p.AppPath = "/applications/X.app"; }, "macos",
       kIdentity},
      {"path with spaces and marks",
       [](Package& p) { p.AppPath = "/Applications/Foo Bar (Beta) 2.0+.app"; }, "macos", ""},
      {"path with dots inside", [](Package& p) { p.AppPath = "/Applications/A..b.app"; }, "macos",
       ""},
      {"identifier one character", [](Package& p) { p.Identifier = "a"; }, "macos", kIdentity},
      {"identifier two characters", [](Package& p) { p.Identifier = "ab"; }, "macos", ""},
      {"identifier leading dot", [](Package& p) { p.Identifier = ".com.example"; }, "macos",
       kIdentity},
      {"identifier space", [](Package& p) { p.Identifier = "com.example app"; }, "macos",
       kIdentity},
      {"identifier 200", [](Package& p) { p.Identifier = std::string(200, 'a'); }, "macos", ""},
      {"identifier 201", [](Package& p) { p.Identifier = std::string(201, 'a'); }, "macos",
       kIdentity},
      {"windows valid", windows, "windows", ""},
      {"windows without braces",
       [&](Package& p) {
         // Removing the braces leaves a bare GUID, which the pattern rejects.
         windows(p);
         p.Identifier = win.substr(1, win.size() - 2);
       },
       "windows", kIdentity},
      {"windows bad upgrade code",
       [&](Package& p) {
         windows(p);
         // 'Z' is not a hex digit, so only the upgrade code fails.
         p.UpgradeCode = "{0123ABCD-abcd-4EF0-89ab-0123456789AZ}";
       },
       "windows", kIdentity},
      {"windows with app path",
       [&](Package& p) {
         windows(p);
         p.AppPath = "/Applications/Example.app";
       },
       "windows", kIdentity},
      {"unknown platform agreed", [](Package& p) { p.Platform = "linux"; }, "linux", kIdentity},
  };
  // Every case starts from a fresh baseline, so no change carries over into the next case.
  for (const auto& c : cases) {
    Package p = validPackage();
    c.change(p);
    Status s = p.Validate(c.platform);
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(s.has_value()) << c.name << ": " << s.error().Message();
    } else {
      ASSERT_FALSE(s.has_value()) << c.name;
      EXPECT_EQ(s.error().Message(), c.want) << c.name;
    }
  }
}

struct WindowCase {
  const char* name;
  Window window;
  const char* moment;
  bool want;
};

// In minutes: berlin is open 02:00 to 04:00 on weekdays; friNight 22:00 to 02:00 from Friday in
// UTC; sunNight 23:00 to 01:00 from Sunday in UTC; allDay 00:00 to 23:59 every day in Berlin.
TEST(Window, Contains) {
  const Window berlin{"Europe/Berlin", {1, 2, 3, 4, 5}, 120, 240};
  const Window friNight{"", {5}, 1320, 120};
  const Window sunNight{"UTC", {7}, 1380, 60};
  const Window allDay{"Europe/Berlin", {1, 2, 3, 4, 5, 6, 7}, 0, 1439};
  // Copies allDay and changes only the zone name, so any false result comes from the zone alone.
  auto zoned = [&](const char* zone) {
    Window w = allDay;
    w.Timezone = zone;
    return w;
  };
  const WindowCase cases[] = {
      // A weekday window in Berlin, summer and winter.
      {"berlin wed 02:00", berlin, "2024-06-05T02:00:00+02:00", true},
      {"berlin wed 03:59:59.9", berlin, "2024-06-05T03:59:59.9+02:00", true},
      {"berlin wed 04:00", berlin, "2024-06-05T04:00:00+02:00", false},
      {"berlin wed 01:59", berlin, "2024-06-05T01:59:00+02:00", false},
      {"berlin sat 03:00", berlin, "2024-06-08T03:00:00+02:00", false},
      {"berlin winter wed 02:00 as UTC", berlin, "2024-01-10T01:00:00Z", true},
      {"berlin winter wed 04:00 as UTC", berlin, "2024-01-10T03:00:00Z", false},
      {"berlin summer same UTC hour is 03:00", berlin, "2024-06-05T01:00:00Z", true},
      // Past midnight: the morning belongs to the day the window opened.
      {"fri night 22:00", friNight, "2024-06-07T22:00:00Z", true},
      {"fri night 23:59", friNight, "2024-06-07T23:59:59Z", true},
      {"fri night sat 00:00", friNight, "2024-06-08T00:00:00Z", true},
      {"fri night sat 01:59", friNight, "2024-06-08T01:59:59Z", true},
      {"fri night sat 02:00", friNight, "2024-06-08T02:00:00Z", false},
      {"fri night sat 22:30", friNight, "2024-06-08T22:30:00Z", false},
      {"fri night fri 01:00 is thursday's", friNight, "2024-06-07T01:00:00Z", false},
      {"fri night thu 22:00", friNight, "2024-06-06T22:00:00Z", false},
      {"sun night mon 00:30", sunNight, "2024-06-10T00:30:00Z", true},
      {"sun night sun 23:30", sunNight, "2024-06-09T23:30:00Z", true},
      {"sun night sun 00:30 is saturday's", sunNight, "2024-06-09T00:30:00Z", false},
      {"sun night mon 01:00", sunNight, "2024-06-10T01:00:00Z", false},
      // Never open.
      {"equal minutes", {"", {1, 2, 3, 4, 5, 6, 7}, 600, 600}, "2024-06-05T10:00:00Z", false},
      {"end 1440", {"", {1, 2, 3, 4, 5, 6, 7}, 0, 1440}, "2024-06-05T10:00:00Z", false},
      {"start negative", {"", {1, 2, 3, 4, 5, 6, 7}, -1, 600}, "2024-06-05T05:00:00Z", false},
      {"end negative", {"", {1, 2, 3, 4, 5, 6, 7}, 600, -1}, "2024-06-05T11:00:00Z", false},
      {"no days", {"", {}, 0, 1439}, "2024-06-05T10:00:00Z", false},
      {"day 0 is not sunday", {"", {0}, 0, 1439}, "2024-06-09T10:00:00Z", false},
      {"day 8 is not monday", {"", {8}, 0, 1439}, "2024-06-10T10:00:00Z", false},
      {"day 0 never opens a morning", {"", {0}, 1380, 60}, "2024-06-10T00:30:00Z", false},
      {"last minute excluded", {"", {3}, 0, 1439}, "2024-06-05T23:59:30Z", false},
      {"empty zone is UTC", {"", {3}, 600, 660}, "2024-06-05T10:30:00Z", true},
      {"UTC by name", {"UTC", {3}, 600, 660}, "2024-06-05T10:30:00Z", true},
      // Zones that do not resolve.
      {"unknown zone", zoned("Mars/Olympus_Mons"), "2024-06-05T10:00:00Z", false},
      {"zone wrong case", zoned("europe/berlin"), "2024-06-05T10:00:00Z", false},
      {"zone trailing space", zoned("Europe/Berlin "), "2024-06-05T10:00:00Z", false},
      {"zone path climb", zoned("../../../../etc/passwd"), "2024-06-05T10:00:00Z", false},
      {"zone absolute path", zoned("/usr/share/zoneinfo/Europe/Berlin"), "2024-06-05T10:00:00Z",
       false},
      {"local in lower case", zoned("local"), "2024-06-05T10:00:00Z", false},
      {"control: all-day Berlin", allDay, "2024-06-05T10:00:00Z", true},
      // Berlin springs forward on Sunday 2024-03-31 at 02:00: 02:xx never happens.
      {"spring 01:59:59 CET", {"Europe/Berlin", {7}, 120, 180}, "2024-03-31T00:59:59Z", false},
      {"spring 03:00 CEST", {"Europe/Berlin", {7}, 120, 180}, "2024-03-31T01:00:00Z", false},
      {"spring 01:30 CET", {"Europe/Berlin", {7}, 60, 180}, "2024-03-31T00:30:00Z", true},
      {"spring jumps past the end", {"Europe/Berlin", {7}, 60, 180}, "2024-03-31T01:00:00Z", false},
      // Berlin falls back on Sunday 2024-10-27 at 03:00: 02:xx happens twice.
      {"fall 01:59 CEST", {"Europe/Berlin", {7}, 120, 180}, "2024-10-26T23:59:00Z", false},
      {"fall first 02:00 CEST", {"Europe/Berlin", {7}, 120, 180}, "2024-10-27T00:00:00Z", true},
      {"fall first 02:59 CEST", {"Europe/Berlin", {7}, 120, 180}, "2024-10-27T00:59:00Z", true},
      {"fall second 02:00 CET", {"Europe/Berlin", {7}, 120, 180}, "2024-10-27T01:00:00Z", true},
      {"fall second 02:59 CET", {"Europe/Berlin", {7}, 120, 180}, "2024-10-27T01:59:00Z", true},
      {"fall 03:00 CET", {"Europe/Berlin", {7}, 120, 180}, "2024-10-27T02:00:00Z", false},
      // New York springs forward on Sunday 2024-03-10 at 02:00 EST.
      {"new york 01:59 EST", {"America/New_York", {7}, 150, 210}, "2024-03-10T06:59:00Z", false},
      {"new york 03:00 EDT", {"America/New_York", {7}, 150, 210}, "2024-03-10T07:00:00Z", true},
      {"new york 03:30 EDT", {"America/New_York", {7}, 150, 210}, "2024-03-10T07:30:00Z", false},
      // Sydney's clocks move the other way round the year.
      {"sydney 01:59 AEST", {"Australia/Sydney", {7}, 60, 180}, "2024-10-05T15:59:00Z", true},
      {"sydney 03:00 AEDT", {"Australia/Sydney", {7}, 60, 180}, "2024-10-05T16:00:00Z", false},
      // A half-hour offset without daylight saving.
      {"kolkata mon 00:00", {"Asia/Kolkata", {1}, 0, 60}, "2024-06-09T18:30:00Z", true},
      {"kolkata sun 23:59", {"Asia/Kolkata", {1}, 0, 60}, "2024-06-09T18:29:00Z", false},
      // Samoa skipped Friday 2011-12-30 entirely.
      {"apia thursday's last minute", {"Pacific/Apia", {4}, 0, 1439}, "2011-12-30T09:58:00Z", true},
      {"apia friday never came", {"Pacific/Apia", {5}, 0, 1439}, "2011-12-30T09:59:59Z", false},
      {"apia straight to saturday", {"Pacific/Apia", {6}, 0, 1439}, "2011-12-30T10:00:00Z", true},
      {"apia not friday after", {"Pacific/Apia", {5}, 0, 1439}, "2011-12-30T10:00:00Z", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.window.Contains(at(c.moment)), c.want) << c.name;
  }
}

// The process's own TZ setting must not change what a window means.
TEST(Window, IgnoresProcessTimeZone) {
  // The old value is saved and restored afterwards; a zone with a very large offset would move the
  // Berlin moments to other hours if Contains read the process's zone.
  const char* old = std::getenv("TZ");
  std::string saved = old != nullptr ? old : "";
  ::setenv("TZ", "Pacific/Kiritimati", 1);
  ::tzset();
  const Window berlin{"Europe/Berlin", {1, 2, 3, 4, 5}, 120, 240};
  EXPECT_TRUE(berlin.Contains(at("2024-06-05T02:30:00+02:00")));
  EXPECT_FALSE(berlin.Contains(at("2024-06-05T04:30:00+02:00")));
  const Window utc{"", {3}, 600, 660};
  EXPECT_TRUE(utc.Contains(at("2024-06-05T10:30:00Z")));
  if (old != nullptr) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// "Local" is the computer's configured zone, the same one its name gives.
TEST(Window, LocalIsTheComputersZone) {
  // current_zone throws when the computer has no usable zone configuration, and then the test is
  // skipped.
  std::string name;
  try {
    name = date::current_zone()->name();
  } catch (const std::exception&) {
    GTEST_SKIP() << "this computer has no configured time zone";
  }
  Window local{"Local", {1, 2, 3, 4, 5, 6, 7}, 120, 240};
  Window named = local;
  named.Timezone = name;
  Time t = at("2024-06-05T00:00:00Z");
  // 7 × 24 × 4 = 672 quarter hours cover one full week, so every weekday and both window edges get
  // compared.
  for (int quarter = 0; quarter < 7 * 24 * 4; ++quarter) {
    Time m = t + std::chrono::minutes(15 * quarter);
    ASSERT_EQ(local.Contains(m), named.Contains(m)) << FormatRFC3339(m);
  }
}

TEST(Package, JSONRoundTripKeepsOrder) {
  Package p = validPackage();
  p.RestartRequired = true;
  std::string text = ToJSON(p).dump();
  // A prefix check through rfind at position 0: the prefix stops before the digest value, and the
  // window's keys are checked separately further on.
  EXPECT_EQ(text.rfind(R"({"target_id":7,"package_id":42,"operation":"install","name":"Example",)"
                       R"("version":"1.2.3","platform":"macos","identifier":"com.example.app",)"
                       R"("upgrade_code":"","app_path":"/Applications/Example.app","sha256":)",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find(R"("maintenance_window":{"timezone":"Europe/Berlin","days":[1,2,3,4,5],)"
                      R"("start_minute":120,"end_minute":240}})"),
            std::string::npos)
      << text;
  auto back = ParsePackage(text);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  // The defaulted operator== compares every field, nested window included, so any field that is
  // lost or changed fails here.
  EXPECT_EQ(*back, p);
}

TEST(Package, DecodeRefusesWrongTypes) {
  // Each text breaks one type rule: a numeric string, a fraction, a value beyond int64, a string
  // for a bool, a string for days, a minute beyond int, an array in place of an object, an array
  // at the top level, and text after the object.
  const char* bad[] = {
      R"({"size_bytes":"1024"})",
      R"({"size_bytes":1.5})",
      R"({"target_id":18446744073709551615})",
      R"({"restart_required":"yes"})",
      R"({"maintenance_window":{"days":"1,2"}})",
      R"({"maintenance_window":{"start_minute":4294967296}})",
      R"({"maintenance_window":[]})",
      R"([1,2])",
      R"({"name":"x"} trailing)",
  };
  for (const char* text : bad) EXPECT_FALSE(ParsePackage(text).has_value()) << text;
  // An empty object decodes, with every field left at its default, so no key is required; the
  // record is then refused by the metadata rule, because the empty digest decodes to fewer than 32
  // bytes.
  auto empty = ParsePackage("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->Validate("macos").error().Message(), kMeta);
}

TEST(CleanPath, Table) {
  // Covers the root, duplicate slashes, a trailing slash, "." elements, ".." at the root being
  // dropped, and ".." kept in a relative path.
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {"/", "/"},
      {"/Applications/X.app", "/Applications/X.app"},
      {"/Applications//X.app", "/Applications/X.app"},
      {"/Applications/X.app/", "/Applications/X.app"},
      {"/Applications/./X.app", "/Applications/X.app"},
      {"/Applications/../X.app", "/X.app"},
      {"/../a", "/a"},
      {"a/../../b", "../b"},
      {"a/b/..", "a"},
      {"./", "."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

}  // namespace
}  // namespace tavrin::software
