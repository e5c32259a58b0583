/*
 * Checks the text helpers against Unicode white space, invalid bytes, both 64-bit integer limits
 * and code-point counting.
 */
#include "wipe/text.h"

#include <gtest/gtest.h>

namespace tavrin::wipe::text {
namespace {

TEST(Text, TrimAndFields) {
  EXPECT_EQ(TrimSpace(" \t a b \r\n"), "a b");
  EXPECT_EQ(TrimSpace("\u00a0x\u2003"), "x");
  EXPECT_EQ(TrimSpace("   "), "");
  // An invalid byte is not white space.
  EXPECT_EQ(TrimSpace(" \xff "), "\xff");
  auto f = Fields("  alice \t  /Users/John   Doe\u00a0x ");
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f[0], "alice");
  EXPECT_EQ(f[1], "/Users/John");
  // f[2] is "Doe": the no-break space between "Doe" and "x" separates fields just as an ASCII
  // space does.
  EXPECT_EQ(f[3], "x");
  EXPECT_TRUE(Fields(" \n ").empty());
}

TEST(Text, ParseInt) {
  struct Case {
    std::string in;
    std::optional<int64_t> want;
  } cases[] = {
      {"501", 501},   {"+501", 501}, {"-2", -2},           {"0", 0},
      {"", {}},       {"-", {}},     {"5O1", {}},          {" 501", {}},
      {"1.5", {}},    {"0x10", {}},  {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", {}},   {"-9223372036854775808", INT64_MIN},
      {"99999999999999999999", {}},
  };
  // INT64_MAX and INT64_MIN both parse, while 9223372036854775808 fails because it is positive and
  // out of range.
  for (const auto& c : cases) EXPECT_EQ(ParseInt(c.in), c.want) << c.in;
}

TEST(Text, RunesAndLower) {
  EXPECT_EQ(RuneCount("a…é"), 3u);
  // The invalid byte 0xff counts as one code point, and FirstRunes turns it into U+FFFD.
  EXPECT_EQ(RuneCount("a\xff"), 2u);
  EXPECT_EQ(FirstRunes("a…éz", 3), "a…é");
  EXPECT_EQ(FirstRunes("a\xffz", 2), "a\uFFFD");
  EXPECT_EQ(LowerForMatch("ROOT \u212Aé\u0130"), "root kéi");
  EXPECT_EQ(ReplaceAll("/Users/a and /Users/a.", "/Users/a", "[p]"), "[p] and [p].");
}

}  // namespace
}  // namespace tavrin::wipe::text
