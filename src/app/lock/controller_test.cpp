#include "app/lock/controller.h"

#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QScreen>

#include <gtest/gtest.h>

#include "app/lock/locktestsupport.h"
#include "app/lock/lockview.h"
#include "app/lock/lockwindow.h"
#include "testing/testsupport.h"

namespace tavrin::app::lock {
namespace {

using namespace std::chrono_literals;
using testing::FakePresentation;
using testing::FakeWindows;
using testing::LockJSON;
using testing::Pump;
using testing::RecordingPeer;
using testing::WaitFor;
using tavrin::testing::TempDir;
using tavrin::testing::WriteFile;

class ControllerTest : public ::testing::Test {
 protected:
  std::unique_ptr<ManagedLockController> make(LockSurfaceFactory factory = {}) {
    ManagedLockController::Options o;
    o.lockFile = QString::fromStdString(lockPath());
    o.presentation = presentation;
    o.makeWindow = factory ? std::move(factory) : windows.factory();
    o.pollIntervalMs = 100;  // the production second, shortened
    return std::make_unique<ManagedLockController>(std::move(o));
  }
  std::string lockPath() const { return dir / "agent-lock.json"; }
  std::string peerURL(const std::string& tail = "") const {
    return "http://127.0.0.1:" + std::to_string(peer.port()) + tail;
  }
  void writeLock(bool locked, const std::string& uuid = "A", const std::string& message = "",
                 std::string url = "-", const std::string& session = "S") {
    if (url == "-") url = peerURL();
    WriteFile(lockPath(), LockJSON(locked, uuid, message, url, session));
  }
  size_t liveWindows() const {
    size_t n = 0;
    for (const auto& w : windows.made) n += w->closed ? 0 : 1;
    return n;
  }

  TempDir dir;
  std::shared_ptr<FakePresentation> presentation = std::make_shared<FakePresentation>();
  FakeWindows windows;
  RecordingPeer peer;
};

TEST_F(ControllerTest, LockedFileCoversEveryDisplayAndReportsPresence) {
  presentation->current = 0x4;
  writeLock(true, "A", "", peerURL("/ignored/path?q=1#frag"));
  auto c = make();
  EXPECT_FALSE(c->isLocked());
  c->start();
  EXPECT_TRUE(c->isLocked());
  ASSERT_EQ(windows.made.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(windows.made[i]->spec.frame, presentation->screens[i]);
    EXPECT_EQ(windows.made[i]->spec.level, platform::ShieldLevel::kScreenSaver);
    EXPECT_EQ(windows.made[i]->spec.message, QString());
    ASSERT_FALSE(windows.made[i]->placed.empty());
    EXPECT_EQ(windows.made[i]->placed.back(), presentation->screens[i]);
  }
  EXPECT_GE(windows.made[0]->keyed, 1);
  EXPECT_EQ(windows.made[1]->keyed, 0);
  EXPECT_EQ(presentation->current, 0x1FAu);
  EXPECT_GE(presentation->activations, 1);

  ASSERT_TRUE(WaitFor([&] { return peer.requests.size() >= 3; }));
  for (const auto& r : peer.requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/presence");
    EXPECT_EQ(r.headers.at("x-tavrin-session"), "S");
    EXPECT_EQ(r.headers.at("content-type"), "application/json");
    EXPECT_EQ(r.headers.at("host"), "127.0.0.1:" + QByteArray::number(peer.port()));
    EXPECT_EQ(r.headers.count("origin"), 0u);
    EXPECT_EQ(r.body, R"({"command_uuid":"A"})");
  }
  // Re-asserted on every tick, never rebuilt.
  EXPECT_EQ(windows.made.size(), 2u);
  EXPECT_GE(windows.made[0]->placed.size(), 3u);
}

TEST_F(ControllerTest, RebuildsOnlyForDisplayCountIdOrMessage) {
  writeLock(true, "A", "first");
  auto c = make();
  c->start();
  ASSERT_EQ(windows.made.size(), 2u);

  struct Step {
    const char* name;
    std::function<void()> change;
    size_t made;  // windows made so far after the change
    size_t live;
  } steps[] = {
      {"nothing", [] {}, 2, 2},
      {"new session", [&] { writeLock(true, "A", "first", "-", "T"); }, 2, 2},
      {"new url", [&] { writeLock(true, "A", "first", peerURL("/x"), "T"); }, 2, 2},
      {"new message", [&] { writeLock(true, "A", "second", "-", "T"); }, 4, 2},
      {"new id", [&] { writeLock(true, "B", "second", "-", "T"); }, 6, 2},
      {"third display", [&] { presentation->screens.push_back(QRect(3360, 0, 800, 600)); }, 9, 3},
      {"display removed", [&] { presentation->screens.pop_back(); }, 11, 2},
  };
  for (const auto& s : steps) {
    s.change();
    c->refresh();
    EXPECT_EQ(windows.made.size(), s.made) << s.name;
    EXPECT_EQ(liveWindows(), s.live) << s.name;
  }
  EXPECT_EQ(windows.made.back()->spec.message, QStringLiteral("second"));
  // Later requests use the new session (earlier ones may still be arriving).
  peer.requests.clear();
  ASSERT_TRUE(WaitFor([&] { return peer.requests.size() >= 4; }));
  EXPECT_EQ(peer.requests.last().headers.at("x-tavrin-session"), "T");
  EXPECT_EQ(peer.requests.last().body, R"({"command_uuid":"B"})");
}

TEST_F(ControllerTest, AnUnreadableFileLeavesTheLockShowing) {
  writeLock(true);
  auto c = make();
  c->refresh();
  ASSERT_EQ(liveWindows(), 2u);
  for (const char* content : {"", "{}", "not json", R"({"locked":false})", R"({"locked":"no","command_uuid":"A"})"}) {
    WriteFile(lockPath(), content);
    c->refresh();
    EXPECT_TRUE(c->isLocked()) << content;
    EXPECT_EQ(liveWindows(), 2u) << content;
  }
  std::remove(lockPath().c_str());
  c->refresh();
  EXPECT_TRUE(c->isLocked());
  EXPECT_EQ(liveWindows(), 2u);
  EXPECT_EQ(windows.made.size(), 2u);
}

TEST_F(ControllerTest, ReleaseRestoresTheOptionsFromBeforeTheLock) {
  presentation->current = 0x4;
  writeLock(true);
  auto c = make();
  c->refresh();
  presentation->current = 0x8;  // someone changes them while locked
  c->refresh();
  EXPECT_EQ(presentation->current, 0x1FAu);
  writeLock(false);
  c->refresh();
  EXPECT_FALSE(c->isLocked());
  EXPECT_EQ(liveWindows(), 0u);
  for (const auto& w : windows.made) EXPECT_TRUE(w->destroyed);
  EXPECT_EQ(presentation->current, 0x4u);
}

TEST_F(ControllerTest, NoDisplayStillRestoresTheUsersOptions) {
  presentation->screens.clear();
  presentation->current = 0x4;
  writeLock(true);
  auto c = make();
  c->refresh();
  c->refresh();
  EXPECT_TRUE(windows.made.empty());
  EXPECT_EQ(presentation->current, 0x1FAu);
  presentation->screens.push_back(QRect(0, 0, 800, 600));
  c->refresh();
  EXPECT_EQ(liveWindows(), 1u);
  writeLock(false);
  c->refresh();
  EXPECT_EQ(liveWindows(), 0u);
  EXPECT_EQ(presentation->current, 0x4u);
}

TEST_F(ControllerTest, UnlockedWhileIdleChangesNothing) {
  writeLock(false);
  auto c = make();
  c->refresh();
  EXPECT_FALSE(c->isLocked());
  EXPECT_TRUE(windows.made.empty());
  EXPECT_TRUE(presentation->history.empty());
  Pump(200ms);
  EXPECT_TRUE(peer.requests.isEmpty());
}

TEST_F(ControllerTest, AboveLoginWindowUsesTheShieldingLevel) {
  writeLock(true);
  auto c = make();
  c->setAboveLoginWindow(true);
  c->refresh();
  ASSERT_EQ(windows.made.size(), 2u);
  for (const auto& w : windows.made) EXPECT_EQ(w->spec.level, platform::ShieldLevel::kAboveLoginWindow);
}

TEST_F(ControllerTest, HostileBridgeAddressesSendNothing) {
  const std::string port = std::to_string(peer.port());
  struct Case {
    std::string url, session;
  } cases[] = {
      {"http://localhost:" + port, "S"},
      {"https://127.0.0.1:" + port, "S"},
      {"http://user@127.0.0.1:" + port, "S"},
      {"http://user:pw@127.0.0.1:" + port, "S"},
      {"http://127.0.0.1", "S"},
      {"http://127.0.0.1:0", "S"},
      {"", "S"},           // no url key
      {peerURL(), ""},     // no session key
  };
  for (const auto& k : cases) {
    writeLock(true, "A", "", k.url, k.session);
    auto c = make();
    c->refresh();
    ASSERT_EQ(liveWindows(), 2u) << k.url;
    bool called = false, outcome = true;
    c->submitFunction()(QStringLiteral("123456"), [&](bool ok) {
      called = true;
      outcome = ok;
    });
    EXPECT_TRUE(called) << k.url << ": a refused address fails the PIN at once";
    EXPECT_FALSE(outcome) << k.url;
    Pump(300ms);
    EXPECT_TRUE(peer.requests.isEmpty()) << k.url;
    c.reset();
    windows.made.clear();
  }
}

TEST_F(ControllerTest, PINOutcomeFollowsTheStatusCode) {
  writeLock(true);
  auto c = make();
  c->refresh();
  struct Case {
    int status;
    bool ok;
  } cases[] = {{200, true}, {429, false}, {403, false}, {400, false}, {409, false}, {302, false}, {500, false}};
  for (const auto& k : cases) {
    peer.status = k.status;
    peer.requests.clear();
    std::optional<bool> outcome;
    c->submitFunction()(QStringLiteral("123456"), [&](bool ok) { outcome = ok; });
    EXPECT_FALSE(outcome) << "the answer arrives later, on the event loop";
    ASSERT_TRUE(WaitFor([&] { return outcome.has_value(); })) << k.status;
    EXPECT_EQ(*outcome, k.ok) << k.status;
    bool sawUnlock = false;
    for (const auto& r : peer.requests) {
      if (r.path != "/unlock") continue;
      sawUnlock = true;
      EXPECT_EQ(r.body, R"({"pin":"123456"})");
      EXPECT_EQ(r.headers.at("x-tavrin-session"), "S");
    }
    EXPECT_TRUE(sawUnlock);
  }
}

TEST_F(ControllerTest, ASilentBridgeTimesOut) {
  writeLock(true);
  ManagedLockController::Options o;
  o.lockFile = QString::fromStdString(lockPath());
  o.presentation = presentation;
  o.makeWindow = windows.factory();
  o.pollIntervalMs = 60000;
  o.requestTimeoutMs = 300;
  ManagedLockController c(std::move(o));
  c.refresh();
  peer.silent = true;
  std::optional<bool> outcome;
  c.submitFunction()(QStringLiteral("123456"), [&](bool ok) { outcome = ok; });
  ASSERT_TRUE(WaitFor([&] { return outcome.has_value(); }));
  EXPECT_FALSE(*outcome);
}

TEST_F(ControllerTest, AGoneControllerNeverAnswers) {
  writeLock(true);
  auto c = make();
  c->refresh();
  SubmitFunction submit = c->submitFunction();
  c.reset();
  bool called = false;
  submit(QStringLiteral("123456"), [&](bool) { called = true; });
  Pump(200ms);
  EXPECT_FALSE(called);
}

// ---- with real windows on the offscreen platform's screens ----

class RealWindowsTest : public ControllerTest {
 protected:
  // lock_testmain.cpp gives the offscreen platform two screens.
  void SetUp() override { ASSERT_EQ(QGuiApplication::screens().size(), 2); }

  std::unique_ptr<ManagedLockController> makeReal() {
    ManagedLockController::Options o;
    o.lockFile = QString::fromStdString(lockPath());
    o.presentation = platform::SystemPresentation();
    o.makeWindow = [](const LockSurfaceSpec& spec) { return MakeLockWindow(spec, QString()); };
    o.pollIntervalMs = 100;
    return std::make_unique<ManagedLockController>(std::move(o));
  }
  static std::vector<LockWindow*> shown() {
    std::vector<LockWindow*> out;
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (auto* l = qobject_cast<LockWindow*>(w); l != nullptr && l->isVisible()) out.push_back(l);
    }
    return out;
  }
};

TEST_F(RealWindowsTest, OneShieldingWindowPerScreen) {
  writeLock(true, "A", "Call IT");
  auto c = makeReal();
  c->start();
  ASSERT_TRUE(WaitFor([&] { return shown().size() == 2; }));
  const auto screens = QGuiApplication::screens();
  for (size_t i = 0; i < 2; ++i) {
    LockWindow* w = WindowOf(c->windows()[i]);
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(w->geometry(), screens[int(i)]->geometry());
    EXPECT_EQ(w->screen(), screens[int(i)]);
    EXPECT_TRUE(w->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(w->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(w->isFullScreen());
    EXPECT_EQ(w->property("shieldLevel").toInt(), 1000);
    EXPECT_EQ(w->property("collectionBehavior").toUInt(), 0x111u);
    EXPECT_EQ(w->findChild<QLabel*>(QStringLiteral("message"))->text(), QStringLiteral("Call IT"));
  }
  QPointer<LockWindow> first = WindowOf(c->windows()[0]);

  // Escape and closing are both refused.
  QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QApplication::sendEvent(first, &escape);
  first->close();
  Pump(150ms);
  EXPECT_TRUE(first->isVisible());

  // Ticks re-assert the same windows.
  Pump(400ms);
  EXPECT_EQ(WindowOf(c->windows()[0]), first.data());

  writeLock(false);
  ASSERT_TRUE(WaitFor([&] { return shown().empty(); }));
  EXPECT_FALSE(c->isLocked());
}

}  // namespace
}  // namespace tavrin::app::lock
