#include "app/launch.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavrin::app {
namespace {

TEST(LaunchTest, ModesAreChosenInOrderFromExactArguments) {
  struct Case {
    std::vector<const char*> args;
    LaunchMode want;
  } cases[] = {
      {{}, LaunchMode::kDesktop},
      {{"--background"}, LaunchMode::kDesktop},
      {{"--lock-session", "--create-recovery-admin"}, LaunchMode::kCreateRecoveryAdmin},
      {{"--login-window", "--create-recovery-admin"}, LaunchMode::kCreateRecoveryAdmin},
      {{"--login-window", "--lock-session"}, LaunchMode::kLockSession},
      {{"--background", "--login-window"}, LaunchMode::kLoginWindow},
      {{"file.json", "--login-window"}, LaunchMode::kLoginWindow},
      {{"--lock-session=1"}, LaunchMode::kDesktop},
      {{"--create-recovery-admin=yes", "--lock-sessionx"}, LaunchMode::kDesktop},
      {{"-lock-session"}, LaunchMode::kDesktop},
  };
  for (const auto& c : cases) {
    std::vector<const char*> argv = {"tavrin-agent"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(ChooseMode(int(argv.size()), argv.data()), c.want) << argv.size();
  }
  // The program's own name never selects a mode.
  const char* self[] = {"--lock-session"};
  EXPECT_EQ(ChooseMode(1, self), LaunchMode::kDesktop);
}

TEST(LaunchTest, Background) {
  const char* yes[] = {"tavrin-agent", "x.json", "--background"};
  const char* no[] = {"tavrin-agent", "--background=1"};
  EXPECT_TRUE(WantsBackground(3, yes));
  EXPECT_FALSE(WantsBackground(2, no));
}

}  // namespace
}  // namespace tavrin::app
