#include "app/shell/instance.h"

#include <gtest/gtest.h>

#include "app/testfakes.h"
#include "testing/testsupport.h"

namespace tavrin::app::shell {
namespace {

TEST(InstanceChannelTest, ALaterLaunchHandsOverItsRequest) {
  tavrin::testing::TempDir d;
  QString name = QString::fromStdString(d / "agent.sock");
  InstanceChannel running(name);
  int reopens = 0;
  QStringList opened;
  running.onReopen = [&] { ++reopens; };
  running.onOpen = [&](const QStringList& f) { opened = f; };
  ASSERT_TRUE(running.listen());

  InstanceChannel later(name);
  EXPECT_TRUE(later.forwardToRunning({}));
  ASSERT_TRUE(app::testing::WaitFor([&] { return reopens == 1; }));
  EXPECT_TRUE(later.forwardToRunning({QStringLiteral("/tmp/a b.json"), QStringLiteral("/tmp/c.json")}));
  ASSERT_TRUE(app::testing::WaitFor([&] { return !opened.isEmpty(); }));
  EXPECT_EQ(opened, (QStringList{QStringLiteral("/tmp/a b.json"), QStringLiteral("/tmp/c.json")}));
  EXPECT_EQ(reopens, 1);
}

TEST(InstanceChannelTest, NoRunningAppOrNoRuntimeFolder) {
  tavrin::testing::TempDir d;
  InstanceChannel nobody(QString::fromStdString(d / "none.sock"));
  EXPECT_FALSE(nobody.forwardToRunning({}));
  InstanceChannel unnamed{QString()};
  EXPECT_FALSE(unnamed.forwardToRunning({}));
  EXPECT_FALSE(unnamed.listen());
  qunsetenv("XDG_RUNTIME_DIR");
  EXPECT_TRUE(DefaultInstanceName().isEmpty());
}

}  // namespace
}  // namespace tavrin::app::shell
