/*
 * Tests AgentDelegate against fakes: each test builds a delegate through makeDelegate with a
 * status file in a temporary folder, plus a fake location service, lock and remote support whose
 * shared State objects count calls and let the test flip the lock. Tests call
 * applicationDidFinishLaunching directly, then inspect the window, tray item and menu; the quit
 * test runs the real event loop to see which quits succeed.
 */
#include "app/shell/agentdelegate.h"

#include <QApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include "app/setup/setupview.h"
#include "app/shell/setupwindow.h"
#include "app/testfakes.h"
#include "testing/testsupport.h"

namespace tavrin::app::shell {
namespace {

using app::testing::FakeLocationService;
using app::testing::FakeManagedLock;
using app::testing::FakeRemoteSupport;
using tavrin::testing::TempDir;
using tavrin::testing::WriteFile;

class AgentDelegateTest : public ::testing::Test {
 protected:
  // helperPath names a file that is never created, so an unreadable status becomes "stopped"
  // rather than "update_required"; refreshMs lets one test poll every 100 ms instead of 3000.
  std::unique_ptr<AgentDelegate> makeDelegate(const QString& iconPath = QStringLiteral(":/TavrinIcon.png"),
                                              int refreshMs = 3000) {
    AgentModel::Options o;
    o.statusPath = dir / "agent-status.json";
    o.helperPath = dir / "none";
    o.locationFeedPath = dir / "location.json";
    o.refreshIntervalMs = refreshMs;
    // The State objects outlive each delegate, so counters accumulate across delegates built in
    // one test.
    o.locationService = std::make_unique<FakeLocationService>(locationState);
    AgentDelegate::Deps d;
    d.model = std::make_unique<AgentModel>(std::move(o));
    d.managedLock = std::make_unique<FakeManagedLock>(lock);
    d.remoteSupport = std::make_unique<FakeRemoteSupport>(support);
    d.iconPath = iconPath;
    return std::make_unique<AgentDelegate>(std::move(d));
  }

  QStringList menuTexts(AgentDelegate& d) {
    QStringList out;
    // Separators become "---" so an expected list can spell out the whole layout.
    for (QAction* a : d.menu()->actions()) out << (a->isSeparator() ? QStringLiteral("---") : a->text());
    return out;
  }

  void writeStatus(const std::string& json) { WriteFile(dir / "agent-status.json", json); }

  TempDir dir;
  std::shared_ptr<FakeLocationService::State> locationState =
      std::make_shared<FakeLocationService::State>();
  std::shared_ptr<FakeManagedLock::State> lock = std::make_shared<FakeManagedLock::State>();
  std::shared_ptr<FakeRemoteSupport::State> support = std::make_shared<FakeRemoteSupport::State>();
};

TEST_F(AgentDelegateTest, LaunchSequence) {
  struct Case {
    bool background;
    bool locked;
    bool windowShown;
  } cases[] = {{false, false, true}, {true, false, false}, {false, true, false}, {true, true, false}};
  for (const auto& c : cases) {
    lock->locked = c.locked;
    auto d = makeDelegate();
    d->applicationDidFinishLaunching(c.background);
    EXPECT_EQ(d->window()->isVisible(), c.windowShown) << c.background << c.locked;
    EXPECT_FALSE(QApplication::quitOnLastWindowClosed());
  }
  // One launch per case, each starting the lock and remote support once, so the shared counts
  // reach 4.
  EXPECT_EQ(lock->starts, 4);
  EXPECT_EQ(support->starts, 4);
}

TEST_F(AgentDelegateTest, TheSetupWindow) {
  auto d = makeDelegate();
  d->applicationDidFinishLaunching(false);
  SetupWindow* w = d->window();
  EXPECT_EQ(w->size(), QSize(680, 760));
  EXPECT_EQ(w->minimumSize(), QSize(580, 620));
  EXPECT_EQ(w->windowTitle(), QStringLiteral("Tavrin Agent"));
  EXPECT_EQ(w->palette().color(QPalette::Window), QColor::fromRgbF(0.72, 0.32, 0.23));
  // Closing hides; reopening shows the same window again.
  w->close();
  EXPECT_FALSE(w->isVisible());
  EXPECT_EQ(d->window(), w);
  EXPECT_TRUE(d->applicationShouldHandleReopen(true));
  EXPECT_TRUE(w->isVisible());
}

TEST_F(AgentDelegateTest, StatusItemAndMenu) {
  // Connected with signing_ready false adds the signing note to the header; no last_checkin gives
  // "No check-in yet".
  writeStatus(R"({"phase":"connected","message":"m","signing_ready":false})");
  auto d = makeDelegate();
  d->applicationDidFinishLaunching(true);
  EXPECT_FALSE(d->item()->icon().isNull());
  EXPECT_EQ(d->accessibilityLabel(), QStringLiteral("Tavrin Agent"));
  EXPECT_EQ(d->item()->toolTip(), QStringLiteral("Tavrin Agent \u00b7 Connected \u00b7 signing key needed"));
  EXPECT_EQ(menuTexts(*d), (QStringList{QStringLiteral("Tavrin Agent \u00b7 Connected \u00b7 signing key needed"),
                                        QStringLiteral("Last check-in: No check-in yet"),
                                        QStringLiteral("---"), QStringLiteral("Open Tavrin Agent\u2026"),
                                        QStringLiteral("Quit status app")}));
  auto actions = d->menu()->actions();
  // Index 0 is the header, 1 the check-in line, 2 the separator, 3 Open and 4 Quit, enabled here
  // because the lock is off.
  EXPECT_FALSE(actions[0]->isEnabled());
  EXPECT_FALSE(actions[1]->isEnabled());
  EXPECT_TRUE(actions[3]->isEnabled());
  EXPECT_TRUE(actions[4]->isEnabled());
  EXPECT_EQ(d->item()->contextMenu(), d->menu());
  // "Open Tavrin Agent…" shows the window.
  actions[3]->trigger();
  EXPECT_TRUE(d->window()->isVisible());
}

TEST_F(AgentDelegateTest, WithoutTheIconTheItemHasNoImageAndNoLabel) {
  // A path in the temp folder that never exists; the menu still has all five entries.
  auto d = makeDelegate(QString::fromStdString(dir / "missing.png"));
  d->applicationDidFinishLaunching(true);
  EXPECT_TRUE(d->item()->icon().isNull());
  EXPECT_TRUE(d->accessibilityLabel().isEmpty());
  EXPECT_EQ(d->menu()->actions().size(), 5);
}

TEST_F(AgentDelegateTest, TheMenuFollowsAStatusChangeWithinOneRefresh) {
  writeStatus(R"({"phase":"offline","message":"m"})");
  // A 100 ms refresh lets WaitFor see the rewritten status quickly.
  auto d = makeDelegate(QStringLiteral(":/TavrinIcon.png"), 100);
  d->applicationDidFinishLaunching(true);
  EXPECT_EQ(d->menu()->actions()[0]->text(), QStringLiteral("Tavrin Agent \u00b7 Offline \u00b7 retrying"));
  int refreshesBefore = lock->refreshes;
  // A check-in 120 seconds ago must render as "2 minutes ago".
  writeStatus(R"({"phase":"connected","message":"m","signing_ready":true,"last_checkin":")" +
              app::testing::Rfc3339(QDateTime::currentDateTimeUtc().addSecs(-120)) + R"("})");
  ASSERT_TRUE(app::testing::WaitFor([&] {
    return d->menu()->actions()[0]->text() == QStringLiteral("Tavrin Agent \u00b7 Connected");
  }));
  EXPECT_EQ(d->menu()->actions()[1]->text(), QStringLiteral("Last check-in: 2 minutes ago"));
  EXPECT_EQ(d->item()->toolTip(), QStringLiteral("Tavrin Agent \u00b7 Connected"));
  // The lock controller is refreshed with every status refresh.
  EXPECT_GT(lock->refreshes, refreshesBefore);
}

TEST_F(AgentDelegateTest, WhileLockedNothingQuitsAndTheWindowStaysBack) {
  lock->locked = true;
  auto d = makeDelegate();
  d->applicationDidFinishLaunching(false);
  EXPECT_FALSE(d->menu()->actions()[4]->isEnabled());
  EXPECT_FALSE(d->applicationShouldTerminate());
  int refreshes = lock->refreshes;
  d->openWindow();
  EXPECT_FALSE(d->window()->isVisible());
  // While locked, openWindow leaves the window hidden and refreshes the lock exactly once.
  EXPECT_EQ(lock->refreshes, refreshes + 1);

  // A quit request (the menu or the system's) is refused while locked, and
  // honoured once the lock is released.
  QTimer::singleShot(0, [&] {
    d->quitUI();
    QCoreApplication::postEvent(qApp, new QEvent(QEvent::Quit));
  });
  QTimer::singleShot(300, [] { QCoreApplication::exit(7); });
  EXPECT_EQ(QCoreApplication::exec(), 7);

  lock->locked = false;
  // The menu reads the lock only when rebuilt, so the test rebuilds it after unlocking.
  d->updateMenu();
  EXPECT_TRUE(d->menu()->actions()[4]->isEnabled());
  // Now the quit succeeds and exec returns 0 well before the 5000 ms fallback; aboutToQuit shuts
  // remote support down exactly once.
  QTimer::singleShot(0, [&] { d->quitUI(); });
  QTimer::singleShot(5000, [] { QCoreApplication::exit(7); });
  EXPECT_EQ(QCoreApplication::exec(), 0);
  EXPECT_EQ(support->shutdowns, 1);
}

TEST_F(AgentDelegateTest, OpenedFiles) {
  WriteFile(dir / "first.json", app::testing::EnrollmentJSON("https://first.example.com"));
  WriteFile(dir / "second.json", app::testing::EnrollmentJSON("https://second.example.com"));
  auto d = makeDelegate();
  d->applicationDidFinishLaunching(true);
  // An empty list loads nothing and leaves the window hidden.
  d->applicationOpen({});
  EXPECT_FALSE(d->window()->isVisible());
  EXPECT_FALSE(d->model().profile());
  // Only the first file is previewed, and the window opens because the lock is off.
  d->applicationOpen({QString::fromStdString(dir / "first.json"), QString::fromStdString(dir / "second.json")});
  ASSERT_TRUE(d->model().profile());
  EXPECT_EQ(d->model().profile()->baseURL, "https://first.example.com");
  EXPECT_TRUE(d->window()->isVisible());
}

TEST_F(AgentDelegateTest, BecomingActiveAsksForTheLocationAgain) {
  // enrolled true makes each refresh report an enrolled state to the location reporter; becoming
  // active must then add exactly one location request.
  writeStatus(R"({"phase":"connected","message":"m","enrolled":true})");
  auto d = makeDelegate();
  d->applicationDidFinishLaunching(true);
  int before = locationState->locationRequests;
  d->applicationDidBecomeActive();
  EXPECT_EQ(locationState->locationRequests, before + 1);
}

}  // namespace
}  // namespace tavrin::app::shell
