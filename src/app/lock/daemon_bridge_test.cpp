// The lock screen against the daemon's real lock manager and loopback bridge:
// the published file, /presence and /unlock are the daemon's own.

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "app/lock/controller.h"
#include "app/lock/locktestsupport.h"
#include "app/lock/lockview.h"
#include "app/lock/lockwindow.h"
#include "base/context.h"
#include "managedlock/testfixture.h"

namespace tavrin::app::lock {
namespace {

using namespace std::chrono_literals;
using testing::FakePresentation;
using testing::WaitFor;

class DaemonBridgeTest : public managedlock::testfixture::LockTest {
 protected:
  void SetUp() override {
    LockTest::SetUp();
    manager = open();
    ASSERT_TRUE(manager);
    auto st = manager->Listen(run.ctx);
    ASSERT_TRUE(st.has_value()) << st.error().Message();

    ManagedLockController::Options o;
    o.lockFile = QString::fromStdString(publicPath);
    o.presentation = presentation;
    o.makeWindow = [](const LockSurfaceSpec& spec) { return MakeLockWindow(spec, QString()); };
    o.pollIntervalMs = 200;
    controller = std::make_unique<ManagedLockController>(std::move(o));
  }
  void TearDown() override {
    controller.reset();
    run.cancel();
    manager.reset();
  }

  std::vector<LockView*> views() {
    std::vector<LockView*> out;
    for (LockSurface* s : controller->windows()) {
      LockWindow* w = WindowOf(s);
      if (w != nullptr && w->isVisible()) out.push_back(w->view());
    }
    return out;
  }
  void type(LockView* v, const QString& pin) {
    for (QChar k : pin) v->pressKey(QString(k));
    v->pressKey(QStringLiteral("go"));
  }
  QString status(LockView* v) { return v->findChild<QLabel*>(QStringLiteral("status"))->text(); }

  Context::Cancelable run = Context::Background().WithCancel();
  std::unique_ptr<managedlock::Manager> manager;
  std::shared_ptr<FakePresentation> presentation = std::make_shared<FakePresentation>();
  std::unique_ptr<ManagedLockController> controller;
};

TEST_F(DaemonBridgeTest, WrongPinIsRefusedRightPinUnlocks) {
  const std::string id = managedlock::testfixture::kLockID;
  ASSERT_TRUE(manager->Engage(id, "246810", "Bring this laptop to the IT desk.").has_value());
  controller->start();
  ASSERT_TRUE(WaitFor([&] { return views().size() == 2; }));
  EXPECT_TRUE(controller->isLocked());
  EXPECT_EQ(views()[0]->findChild<QLabel*>(QStringLiteral("message"))->text(),
            QStringLiteral("Bring this laptop to the IT desk."));

  // The presence reports reach the daemon.
  ASSERT_TRUE(WaitFor([&] { return manager->Snapshot().UIActive; }));

  LockView* second = views()[1];
  type(second, QStringLiteral("111111"));
  ASSERT_TRUE(WaitFor([&] { return !second->busy(); }));
  EXPECT_TRUE(second->failed());
  EXPECT_EQ(status(second), LockView::refusedText());
  EXPECT_EQ(manager->CurrentState().Failures, 1);

  // During the wait even the right PIN is refused, and the count stays.
  type(second, QStringLiteral("246810"));
  ASSERT_TRUE(WaitFor([&] { return !second->busy(); }));
  EXPECT_TRUE(second->failed());
  EXPECT_EQ(manager->CurrentState().Failures, 1);
  EXPECT_TRUE(controller->isLocked());

  advance(3s);
  LockView* first = views()[0];
  type(first, QStringLiteral("246810"));
  ASSERT_TRUE(WaitFor([&] { return controller->windows().empty(); }));
  EXPECT_FALSE(controller->isLocked());
  EXPECT_FALSE(manager->Snapshot().Locked);
  EXPECT_EQ(presentation->current, 0u);
}

TEST_F(DaemonBridgeTest, ARemoteReleaseTakesTheWindowsDown) {
  ASSERT_TRUE(manager->Engage("lock-1", "135790", "").has_value());
  controller->start();
  ASSERT_TRUE(WaitFor([&] { return views().size() == 2; }));
  QPointer<LockView> before = views()[0];

  // A new lock replaces the windows; a release removes them.
  ASSERT_TRUE(manager->Engage("lock-2", "135790", "").has_value());
  ASSERT_TRUE(WaitFor([&] { return before.isNull() && views().size() == 2; }));
  ASSERT_TRUE(WaitFor([&] { return manager->Snapshot().UIActive; }));
  ASSERT_TRUE(manager->Release("lock-2").has_value());
  ASSERT_TRUE(WaitFor([&] { return controller->windows().empty(); }));
  EXPECT_FALSE(controller->isLocked());
}

}  // namespace
}  // namespace tavrin::app::lock
