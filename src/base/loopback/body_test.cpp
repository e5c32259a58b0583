/*
 * Checks that DecodeFirstValue accepts a complete first value whatever follows it. That includes
 * leading whitespace, a second value, garbage, and a body cut off after the value. It also checks
 * that empty, incomplete, invalid-UTF-8 and over-deep bodies are refused, and where the depth
 * boundary lies.
 */
#include "base/loopback/body.h"

#include <gtest/gtest.h>

namespace tavrin::loopback {
namespace {

TEST(DecodeFirstValue, TakesTheFirstValueAndIgnoresTheRest) {
  struct Case {
    std::string body;
    std::string want;  // compact dump of the value
  };
  std::vector<Case> cases = {
      {R"({"pin":"123456"})", R"({"pin":"123456"})"},
      {" \r\n\t{\"a\":1}", R"({"a":1})"},
      {R"({"a":1}{"b":2})", R"({"a":1})"},
      {R"({"a":1} trailing garbage that was cut off mid-stri)", R"({"a":1})"},
      {R"([1,2]xyz)", R"([1,2])"},
      {R"("text")", R"("text")"},
      {"null", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto v = DecodeFirstValue(c.body);
    ASSERT_TRUE(v.has_value()) << v.error().Message();
    EXPECT_EQ(v->dump(), c.want);
  }
}

TEST(DecodeFirstValue, RefusesIncompleteOrBadValues) {
  std::vector<std::string> cases = {
      "",
      "   ",
      R"({"pin":"1234)",
      R"({"pin":)",
      "{\"pin\":\"\xff\"}",
      "nul",
      "}",
      std::string(200, '[') + std::string(200, ']'),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(DecodeFirstValue(c).has_value());
  }
  // Pins the boundary: depth equal to maxDepth is accepted, and one more level is refused.
  EXPECT_TRUE(DecodeFirstValue(std::string(10, '[') + std::string(10, ']'), 10).has_value());
  EXPECT_FALSE(DecodeFirstValue(std::string(11, '[') + std::string(11, ']'), 10).has_value());
}

}  // namespace
}  // namespace tavrin::loopback
