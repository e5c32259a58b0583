/*
 * Tests the inventory parsers and CutText against two kinds of input. One is recorded tool output
 * under testdata. The other is short inline text that reaches each edge case: missing or cut
 * values, wrong JSON shapes, oversize lists, bad counters and malformed UTF-8. Each test compares
 * the parsed records or status word with literal expectations.
 */
#include "diagnostics/parse.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "diagnostics/text.h"
#include "testing/testsupport.h"

namespace tavrin::diagnostics {
namespace {

// Reads a recorded output by name. TAVRIN_SOURCE_DIR, when set, overrides the build-time default
// directory.
std::string fixture(const std::string& name) {
  const char* src = std::getenv("TAVRIN_SOURCE_DIR");
  std::string dir = src != nullptr ? src : TAVRIN_SOURCE_DIR_DEFAULT;
  return tavrin::testing::ReadFile(dir + "/src/daemon/diagnostics/testdata/" + name);
}

// Covers a recorded dump, a dump without a serial, empty input and a key with no spaces around
// "=". A value with no closing quote yields nothing, not the partial text.
TEST(ParseSerial, Fixtures) {
  EXPECT_EQ(ParseSerial(fixture("ioreg_platform.txt")), "C02FK3ZXMD6T");
  // An empty value does not match; nothing else is taken in its place.
  EXPECT_EQ(ParseSerial(fixture("ioreg_noserial.txt")), "");
  EXPECT_EQ(ParseSerial(""), "");
  EXPECT_EQ(ParseSerial("\"IOPlatformSerialNumber\"=\"ABC\""), "ABC");
  EXPECT_EQ(ParseSerial("\"IOPlatformSerialNumber\" = \"ABC"), "");  // cut mid-value
}

// A 300-character serial is cut to its first 255 characters rather than refused.
TEST(ParseSerial, LongSerialIsCutTo255) {
  std::string text = "\"IOPlatformSerialNumber\" = \"" + std::string(300, 'S') + "\"";
  EXPECT_EQ(ParseSerial(text), std::string(255, 'S'));
}

// The order ignores case: "iMovie" sorts between "Archive Utility" and "Keynote". An application
// without a version gets an empty string.
TEST(ParseApplications, RecordedOutput) {
  auto sec = ParseApplications(fixture("system_profiler_apps.json"));
  EXPECT_EQ(sec.Status, "available");
  std::vector<Application> want = {
      {"Archive Utility", "", ""}, {"iMovie", "10.4", ""}, {"Keynote", "14.0", ""},
      {"Safari", "17.5", ""},      {"zoom.us", "6.0.2 (33403)", ""},
  };
  EXPECT_EQ(sec.Apps, want);
}

// None of these inputs is an object holding a list of objects. A single non-object element (the 3)
// makes the whole section unavailable, not partial.
TEST(ParseApplications, UnusableOutputIsUnavailable) {
  for (const char* name : {"system_profiler_truncated.json", "system_profiler_wrongshape.json",
                           "system_profiler_text.txt"}) {
    auto sec = ParseApplications(fixture(name));
    EXPECT_EQ(sec.Status, "unavailable") << name;
    EXPECT_TRUE(sec.Apps.empty()) << name;
  }
  for (const char* text : {"", "[]", "{}", "null", R"({"SPApplicationsDataType": null})",
                           R"({"SPApplicationsDataType": [{"_name": "A"}, 3]})"}) {
    EXPECT_EQ(ParseApplications(text).Status, "unavailable") << text;
  }
}

// An empty list is a real answer, unlike unusable output.
TEST(ParseApplications, EmptyListIsAvailable) {
  auto sec = ParseApplications(R"({"SPApplicationsDataType": []})");
  EXPECT_EQ(sec.Status, "available");
  EXPECT_TRUE(sec.Apps.empty());
}

// Builds 1200 entries counting down from 1199, so input order is the reverse of sorted order.
// Every tenth name is a single space and is dropped, which leaves 1080 names plus "A last one":
// 1081 in all, over the 1000 limit. "A last one" sorts first because the space after "a" comes
// before "p".
TEST(ParseApplications, MoreThanAThousandKeepsFirstThousandByName) {
  std::string text = R"({"SPApplicationsDataType": [)";
  for (int i = 1199; i >= 0; --i) {
    // Mixed case so that the order must ignore case; every tenth name blank.
    std::string name = i % 10 == 0 ? " " : fmt::format("{}pp {:04}", i % 2 ? 'A' : 'a', i);
    text += fmt::format(R"({{"_name": "{}", "version": "{}.0"}},)", name, i);
  }
  text += R"({"_name": "A last one"}]})";
  auto sec = ParseApplications(text);
  // Partial, and the kept 1000 are the first by sorted name, so sorting happens before the cut.
  EXPECT_EQ(sec.Status, "partial");
  ASSERT_EQ(sec.Apps.size(), 1000u);
  EXPECT_EQ(sec.Apps[0].Name, "A last one");
  EXPECT_EQ(sec.Apps[1].Name, "App 0001");
  EXPECT_EQ(sec.Apps[2].Name, "app 0002");
  // Each neighbouring pair must be non-decreasing once both names are lower-cased.
  for (size_t i = 1; i < sec.Apps.size(); ++i) {
    std::string a = sec.Apps[i - 1].Name, b = sec.Apps[i].Name;
    for (auto* s : {&a, &b})
      for (char& c : *s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_LE(a, b);
  }
}

TEST(ParseApplications, LongAndInvalidTextIsCut) {
  std::string name(300, 'n');
  std::string text = R"({"SPApplicationsDataType": [{"_name": ")" + name + R"(", "version": ")" +
                     std::string(256, 'v') + R"("}]})";
  auto sec = ParseApplications(text);
  ASSERT_EQ(sec.Apps.size(), 1u);
  EXPECT_EQ(sec.Apps[0].Name, std::string(255, 'n'));
  EXPECT_EQ(sec.Apps[0].Version, std::string(255, 'v'));
}

TEST(ParseNetstat, RecordedOutput) {
  auto got = ParseNetstat(fixture("netstat_ibn.txt"));
  struct Want {
    std::string name;
    uint64_t rx, tx;
  };
  // lo0 never; en0 once from its link row; utun0 without a hardware address
  // still read from the right columns; en5 with an unreadable count skipped.
  std::vector<Want> want = {{"gif0*", 0, 0},  {"stf0*", 0, 0},
                            {"anpi0", 0, 0},  {"en0", 23847561234, 1748392011},
                            {"awdl0", 312948, 498211}, {"bridge0*", 0, 0},
                            {"utun0", 4152, 7180}};
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].Name, want[i].name);
    EXPECT_EQ(got[i].ReceivedBytes, want[i].rx) << want[i].name;
    EXPECT_EQ(got[i].SentBytes, want[i].tx) << want[i].name;
    // The parser leaves the per-second rates unset.
    EXPECT_FALSE(got[i].ReceiveBytesPerSecond.has_value());
  }
}

// Both of these give no entries rather than a guess at the columns: headings without Obytes, and
// another netstat layout.
TEST(ParseNetstat, OutputsWithoutUsableColumns) {
  EXPECT_TRUE(ParseNetstat(fixture("netstat_no_obytes.txt")).empty());
  EXPECT_TRUE(ParseNetstat(fixture("netstat_linux.txt")).empty());
  EXPECT_TRUE(ParseNetstat("").empty());
  EXPECT_TRUE(ParseNetstat("\n\n   \n").empty());
}

// A file cut mid-row still yields every complete row before the cut, ending with en0.
TEST(ParseNetstat, TruncatedOutputKeepsCompleteRows) {
  auto got = ParseNetstat(fixture("netstat_truncated.txt"));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().Name, "en0");
  EXPECT_EQ(got.back().SentBytes, 1748392011u);
}

// Ibytes appears twice, and the later column (value 3) is used; Obytes comes from its only column
// (value 2).
TEST(ParseNetstat, RepeatedHeadingTakesTheLaterOne) {
  auto got = ParseNetstat(
      "Name Mtu Network Ibytes Obytes Ibytes\n"
      "en0 1500 <Link#1> 1 2 3\n");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ReceivedBytes, 3u);
  EXPECT_EQ(got[0].SentBytes, 2u);
}

// A sign, 2^64, a decimal point or a hex prefix in the Ibytes column drops the whole row.
// 18446744073709551615 is the largest value accepted.
TEST(ParseNetstat, CountsThatAreNotUnsigned64BitNumbersAreSkipped) {
  std::string header = "Name Mtu Network Address Ipkts Ierrs Ibytes Opkts Oerrs Obytes Coll\n";
  for (const char* bad : {"-5", "18446744073709551616", "+5", "5.0", "0x10"}) {
    std::string text = header + "en0 1500 <Link#4> aa:bb 1 0 " + bad + " 1 0 7 0\n";
    EXPECT_TRUE(ParseNetstat(text).empty()) << bad;
  }
  auto ok = ParseNetstat(header + "en0 1500 <Link#4> aa:bb 1 0 18446744073709551615 1 0 7 0\n");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0].ReceivedBytes, UINT64_MAX);
}

TEST(ParseNetstat, AtMostSixtyFourInterfaces) {
  std::string text = "Name Mtu Network Address Ipkts Ierrs Ibytes Opkts Oerrs Obytes Coll\n";
  // 100 link rows; only the first 64 in output order are kept, so the last is en63.
  for (int i = 0; i < 100; ++i) text += fmt::format("en{} 1500 <Link#{}> aa:bb 1 0 {} 1 0 2 0\n", i, i, i);
  auto got = ParseNetstat(text);
  ASSERT_EQ(got.size(), 64u);
  EXPECT_EQ(got[63].Name, "en63");
}

// The limit counts code points, not bytes, and each invalid byte counts as one.
TEST(CutText, CodePointsAndInvalidBytes) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"plain", 255, "plain"},
      {"abcdef", 3, "abc"},
      {"\xC3\xA9t\xC3\xA9", 2, "\xC3\xA9t"},               // é counts once
      {"a\xFF" "b", 255, "a\xEF\xBF\xBD" "b"},             // invalid byte -> U+FFFD
      {"\xE2\x82", 255, "\xEF\xBF\xBD\xEF\xBF\xBD"},       // cut sequence: one per byte
      {"\xED\xA0\x80", 1, "\xEF\xBF\xBD"},                 // surrogate is invalid
      {"\xF0\x9F\x98\x80x", 1, "\xF0\x9F\x98\x80"},        // four-byte sequence is one
  };
  for (const auto& c : cases) EXPECT_EQ(CutText(c.in, c.max), c.want) << c.in;
}

}  // namespace
}  // namespace tavrin::diagnostics
