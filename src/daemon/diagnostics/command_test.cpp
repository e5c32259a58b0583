#include "diagnostics/command.h"

#include <gtest/gtest.h>

namespace tavrin::diagnostics {
namespace {

using namespace std::chrono_literals;

TEST(CommandOutput, ReturnsStandardOutputOnly) {
  auto out = CommandOutput(Context::Background(), 10s, {"/bin/sh", "-c", "echo out; echo err >&2"});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "out\n");
}

TEST(CommandOutput, Failures) {
  auto exit3 = CommandOutput(Context::Background(), 10s, {"/bin/sh", "-c", "echo partial; exit 3"});
  ASSERT_FALSE(exit3);
  EXPECT_NE(exit3.error().Message().find("exit status 3"), std::string::npos);

  auto missing = CommandOutput(Context::Background(), 10s, {"/nonexistent/tool"});
  EXPECT_FALSE(missing);

  auto slow = CommandOutput(Context::Background(), 200ms, {"/bin/sleep", "30"});
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().IsDeadline());
}

TEST(CommandOutput, FloodIsKilledAtTheCap) {
  // `yes` never stops by itself: only the cap ends it, long before the limit.
  auto out = CommandOutput(Context::Background(), 120s, {"/usr/bin/yes"});
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().Message().find("output reached 16777216 bytes"), std::string::npos)
      << out.error().Message();
  EXPECT_FALSE(out.error().IsDeadline());
}

TEST(CommandOutput, OutputOfExactlyTheCapFails) {
  auto exact = CommandOutput(Context::Background(), 10s, {"/usr/bin/head", "-c", "4096", "/dev/zero"}, 4096);
  EXPECT_FALSE(exact);
  auto under = CommandOutput(Context::Background(), 10s, {"/usr/bin/head", "-c", "4095", "/dev/zero"}, 4096);
  ASSERT_TRUE(under);
  EXPECT_EQ(under->size(), 4095u);
}

}  // namespace
}  // namespace tavrin::diagnostics
