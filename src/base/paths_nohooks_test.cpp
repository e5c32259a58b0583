// This test links the paths table compiled without the test hooks, as the
// release build compiles it, and shows the environment cannot redirect it.
#include <cstdlib>

#include <gtest/gtest.h>

#include "base/paths.h"

TEST(PathsWithoutHooks, IgnoresTestRoot) {
  ::setenv("TAVRIN_TEST_ROOT", "/tmp/evil-root", 1);
  EXPECT_FALSE(tavrin::platform::TestHooksCompiledIn());
  EXPECT_EQ(tavrin::platform::TestRoot(), "");
  EXPECT_EQ(tavrin::platform::Get().dscl, "/usr/bin/dscl");
  EXPECT_EQ(tavrin::platform::Get().stateDir, "/Library/Application Support/Tavrin/device-helper");
  EXPECT_EQ(tavrin::platform::Resolve("/Users"), "/Users");
}
