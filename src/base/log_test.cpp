/*
 * Checks the UTC prefix format and that each logging call reaches the sink as exactly one
 * newline-terminated line.
 */
#include "base/log.h"

#include <regex>

#include <gtest/gtest.h>

namespace tavrin::log {
namespace {

TEST(Log, PrefixIsUtcDateAndTime) {
  EXPECT_EQ(Prefix(1738332309), "2025/01/31 14:05:09 ");
  EXPECT_EQ(Prefix(0), "1970/01/01 00:00:00 ");
}

TEST(Log, OneLinePerCall) {
  std::vector<std::string> lines;
  SetSink([&](std::string_view s) { lines.emplace_back(s); });
  Printf("mode: {}", "DRY-RUN (no accounts will be deleted)");
  Line("already ends\n");
  // Restores standard error so later tests do not write into a dead capture.
  SetSink(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d mode: DRY-RUN \(no accounts will be deleted\)\n)")));
  // The prefix "YYYY/MM/DD HH:MM:SS " is 20 characters long.
  EXPECT_EQ(lines[1].substr(20), "already ends\n");
}

}  // namespace
}  // namespace tavrin::log
