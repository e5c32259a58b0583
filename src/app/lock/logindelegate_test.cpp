#include "app/lock/logindelegate.h"

#include <QApplication>

#include <gtest/gtest.h>

#include "app/lock/locktestsupport.h"
#include "testing/testsupport.h"

namespace tavrin::app::lock {
namespace {

using testing::FakePresentation;
using testing::FakeWindows;
using testing::LockJSON;
using tavrin::testing::TempDir;
using tavrin::testing::WriteFile;

TEST(LoginWindowLockDelegateTest, ShieldsAboveTheLoginWindowAndRefusesToQuitWhileLocked) {
  TempDir dir;
  WriteFile(dir / "agent-lock.json", LockJSON(true, "A", "", "", ""));
  auto presentation = std::make_shared<FakePresentation>();
  FakeWindows windows;
  ManagedLockController::Options o;
  o.lockFile = QString::fromStdString(dir / "agent-lock.json");
  o.presentation = presentation;
  o.makeWindow = windows.factory();
  o.pollIntervalMs = 60000;
  LoginWindowLockDelegate::Deps deps;
  deps.managedLock = std::make_unique<ManagedLockController>(std::move(o));
  deps.presentation = presentation;
  deps.fontDir = QString::fromStdString(dir.path());
  LoginWindowLockDelegate delegate(std::move(deps));

  delegate.applicationDidFinishLaunching();
  EXPECT_TRUE(delegate.managedLock().aboveLoginWindow());
  EXPECT_EQ(presentation->accessory, 1);
  EXPECT_FALSE(QApplication::quitOnLastWindowClosed());
  ASSERT_EQ(windows.made.size(), 2u);
  for (const auto& w : windows.made) EXPECT_EQ(w->spec.level, platform::ShieldLevel::kAboveLoginWindow);

  EXPECT_FALSE(delegate.applicationShouldTerminate());
  QEvent quit(QEvent::Quit);
  QCoreApplication::sendEvent(qApp, &quit);  // swallowed: nothing closes
  for (const auto& w : windows.made) EXPECT_FALSE(w->closed);

  WriteFile(dir / "agent-lock.json", LockJSON(false, "A", "", "", ""));
  delegate.managedLock().refresh();
  EXPECT_TRUE(delegate.applicationShouldTerminate());
}

}  // namespace
}  // namespace tavrin::app::lock
