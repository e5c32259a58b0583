/*
 * Runs the fake sw_vers through a real root to check that answers come from machine.json, that
 * calls are logged, and that faults override a tool.
 */
#include "testing/fakemac/fakemac.h"

#include <gtest/gtest.h>

#include "base/paths.h"
#include "base/proc.h"
#include "testing/testsupport.h"

namespace tavrin::testing {
namespace {

TEST(FakeMac, ToolsAnswerFromTheMachineAndRecordCalls) {
  TempDir dir;
  auto machine = FakeMac::DefaultMachine();
  machine["os"]["product_version"] = "15.1";
  FakeMac mac(dir.path(), machine);
  auto paths = platform::WithRoot(mac.root());

  proc::Options o;
  o.argv = {paths.swVers, "-productVersion"};
  auto r = proc::Run(Context::Background(), o);
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(r.out, "15.1\n");

  auto calls = mac.Calls();
  ASSERT_EQ(calls.size(), 1u);
  // The log records the tool's target path, without the root prefix.
  EXPECT_EQ(calls[0]["tool"], "/usr/bin/sw_vers");
  EXPECT_EQ(calls[0]["args"], nlohmann::json::array({"-productVersion"}));

  // Faults make a tool misbehave on purpose.
  machine["faults"]["/usr/bin/sw_vers"] = {{"exit", 7}, {"stderr", "broken\n"}};
  mac.SetMachine(machine);
  // The same command now hits the fault entry, so its exit status and stderr replace the normal
  // answer.
  r = proc::Run(Context::Background(), o);
  EXPECT_EQ(r.exitCode, 7);
  EXPECT_EQ(r.err, "broken\n");
  EXPECT_TRUE(Exists(mac.Path("/Users/alice")));
  EXPECT_TRUE(Exists(mac.Path("/dev/console")));
}

}  // namespace
}  // namespace tavrin::testing
