/*
 * Checks the RFC 3339 helpers against fixed instants. Formatting trims fractional zeros, truncates
 * to whole seconds, applies fixed offsets and writes the zero time as year 1. Parsing accepts
 * offsets and lowercase separators and rejects malformed or out-of-range text.
 */
#include "base/timefmt.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(Time, FormatsWithTrimmedFraction) {
  Time t = FromUnix(1738332309);  // 2025-01-31T14:05:09Z
  EXPECT_EQ(FormatRFC3339Nano(t), "2025-01-31T14:05:09Z");
  EXPECT_EQ(FormatRFC3339Nano(t + std::chrono::milliseconds(500)), "2025-01-31T14:05:09.5Z");
  EXPECT_EQ(FormatRFC3339Nano(t + std::chrono::nanoseconds(123456789)),
            "2025-01-31T14:05:09.123456789Z");
  // 1000 ns is 0.000001 s: the nine digits "000001000" lose only their three trailing zeros, so
  // the leading zeros stay.
  EXPECT_EQ(FormatRFC3339Nano(t + std::chrono::nanoseconds(1000)), "2025-01-31T14:05:09.000001Z");
  // The whole-second form truncates rather than rounds, so .999999999 still prints as :09.
  EXPECT_EQ(FormatRFC3339(t + std::chrono::nanoseconds(999999999)), "2025-01-31T14:05:09Z");
  EXPECT_EQ(FormatRFC3339Nano(FromUnix(-1)), "1969-12-31T23:59:59Z");
  EXPECT_EQ(FormatRFC3339NanoOffset(t, 3600), "2025-01-31T15:05:09+01:00");
  // The offset is -(18000 + 1800) = -19800 s, and 14:05:09 minus 5 h 30 min gives 08:35:09 written
  // with "-05:30".
  EXPECT_EQ(FormatRFC3339NanoOffset(t, -(5 * 3600 + 30 * 60)), "2025-01-31T08:35:09-05:30");
  EXPECT_EQ(FormatRFC3339Nano(kZeroTime), "0001-01-01T00:00:00Z");
}

TEST(Time, ParsesAndRoundTrips) {
  Time t = FromUnix(1738332309, 120000000);
  // All three strings name the same instant as t: the +01:00 form shifts back one hour, and a
  // lowercase "t"/"z" with nine digits is accepted.
  for (const char* s : {"2025-01-31T14:05:09.12Z", "2025-01-31T15:05:09.12+01:00",
                        "2025-01-31t14:05:09.120000000z"}) {
    auto p = ParseRFC3339(s);
    ASSERT_TRUE(p.has_value()) << s;
    EXPECT_EQ(*p, t) << s;
  }
  EXPECT_TRUE(IsZero(ParseRFC3339("0001-01-01T00:00:00Z").value()));
  // Year 1500 lies outside the range of int64 nanoseconds counted from 1970, so it cannot become a
  // Time even though it is well formed.
  for (const char* bad : {"", "2025-01-31", "2025-01-31T14:05:09", "2025-02-30T00:00:00Z",
                          "2025-01-31T24:00:00Z", "2025-01-31T14:05:09.Z",
                          "2025-01-31T14:05:09.1234567891Z", "2025-01-31T14:05:09+0100",
                          "2025-01-31T14:05:09Z junk", "1500-01-01T00:00:00Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace tavrin
