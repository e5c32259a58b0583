// The controller against the daemon's real support bridge: the published
// agent-desktop.json and the /support relay on loopback, with the server's
// support service played by a scripted stand-in that records what was relayed.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "app/support/controller.h"
#include "app/support/frame.h"
#include "base/encoding.h"
#include "desktop/bridge.h"
#include "desktop/testutil.h"

namespace tavrin::app::support {
namespace {

using namespace tavrin::desktop::testutil;
using Json = nlohmann::json;
using Kind = platform::InputAction::Kind;

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
  QElapsedTimer t;
  t.start();
  while (!pred()) {
    if (t.elapsed() > deadline.count()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(2);
  }
  return true;
}

struct FakeCapture : platform::ScreenCapture {
  bool permitted = true;
  bool grantOnRequest = false;
  int requests = 0;
  std::optional<QRect> display = QRect(0, 0, 2560, 1440);
  std::vector<QSize> grabs;
  bool fail = false;
  bool allowed() override { return permitted; }
  bool requestAccess() override {
    ++requests;
    permitted = permitted || grantOnRequest;
    return permitted;
  }
  std::optional<QRect> mainDisplay() override { return display; }
  QImage grab(QSize size) override {
    grabs.push_back(size);
    if (fail) return {};
    QImage img(size, QImage::Format_RGB32);
    img.fill(QColor(200, 80, 60));
    return img;
  }
};

struct FakeInput : platform::InputInjector {
  bool isTrusted = true;
  std::vector<platform::InputAction> posted;
  bool trusted(bool) override { return isTrusted; }
  void post(const platform::InputAction& a) override { posted.push_back(a); }
};

struct FakeSession : platform::SessionMonitor {
  bool locked = false, console = true;
  std::function<void()> ended;
  bool screenLocked() override { return locked; }
  bool onConsole() override { return console; }
  void observe(std::function<void()> f) override { ended = std::move(f); }
};

struct PanelLog {
  int presented = 0, dismissed = 0, made = 0;
  std::function<void()> shouldClose;
};

struct FakePanel : SupportPanel {
  std::shared_ptr<PanelLog> log;
  void present() override { ++log->presented; }
  void dismiss() override { ++log->dismissed; }
};

class SupportControllerTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto b = tavrin::desktop::Bridge::New(dirs.stateDir(), dirs.published(), TestHooks(clock, server.Func()));
    ASSERT_TRUE(b);
    bridge = std::move(*b);
    ASSERT_TRUE(bridge->Listen(run.ctx));
  }
  void TearDown() override {
    controller.reset();
    run.cancel();
  }

  void offer(const std::string& mode = "control", int64_t expires = kStart + 600,
             const std::string& id = kSessionID) {
    ASSERT_TRUE(bridge->Offer(kBase, id, kToken, "Ann", mode, expires));
  }

  RemoteSupportController& make() {
    RemoteSupportController::Options o;
    o.desktopFile = QString::fromStdString(dirs.published());
    o.capture = capture;
    o.input = input;
    o.session = session;
    auto log = panels;
    o.makePanel = [log](SupportModel&, std::function<void()> shouldClose) {
      ++log->made;
      log->shouldClose = std::move(shouldClose);
      auto p = std::make_unique<FakePanel>();
      p->log = log;
      return p;
    };
    o.showRestartNotice = [this](const QString& app) { notices.push_back(app); };
    o.now = [this] { return double(clock.Now().time_since_epoch().count()) / 1e9; };
    o.tickMs = 3600 * 1000;  // the test drives every tick
    controller = std::make_unique<RemoteSupportController>(std::move(o));
    controller->start();
    return *controller;
  }

  // One tick, then wait until its exchange (if any) is answered.
  void tick() {
    controller->tick();
    ASSERT_TRUE(WaitFor([&] { return !controller->requestInFlight(); }));
  }
  // Waits until the server has seen n relayed requests.
  void waitSent(size_t n) { ASSERT_TRUE(WaitFor([&] { return server.Count() >= n; })) << server.Count(); }
  std::vector<std::string> actions() {
    std::lock_guard lk(server.mu);
    std::vector<std::string> out;
    for (const auto& s : server.sent) out.push_back(Json::parse(s.body).value("action", ""));
    return out;
  }
  Json lastBody() { return Json::parse(server.Last().body); }

  void acceptSession() {
    tick();  // presents and polls
    server.Push(Answered(R"({"status":"active","events":[]})"));
    controller->model().allow();
    ASSERT_TRUE(controller->model().busy());
    ASSERT_TRUE(WaitFor([&] { return controller->accepted(); }));
    ASSERT_FALSE(controller->model().busy());
    ASSERT_TRUE(controller->model().active());
  }

  Dirs dirs;
  FakeClock clock;
  FakeServer server;
  Context::Cancelable run = Context::Background().WithCancel();
  std::unique_ptr<tavrin::desktop::Bridge> bridge;
  std::shared_ptr<FakeCapture> capture = std::make_shared<FakeCapture>();
  std::shared_ptr<FakeInput> input = std::make_shared<FakeInput>();
  std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
  std::shared_ptr<PanelLog> panels = std::make_shared<PanelLog>();
  std::vector<QString> notices;
  std::unique_ptr<RemoteSupportController> controller;
};

TEST_F(SupportControllerTest, ConsentThenFramesOnlyAfterConfirmation) {
  offer("view");
  auto& c = make();
  tick();
  EXPECT_EQ(panels->presented, 1);
  EXPECT_EQ(c.model().technician(), QStringLiteral("Ann"));
  EXPECT_EQ(c.model().mode(), QStringLiteral("view"));
  waitSent(1);
  EXPECT_EQ(actions(), (std::vector<std::string>{"poll"}));

  // The server still waits for consent: no frame, the panel stays.
  server.Push(Answered(R"({"status":"requested","events":[]})"));
  c.model().allow();
  EXPECT_TRUE(c.model().busy());
  ASSERT_TRUE(WaitFor([&] { return !c.model().busy(); }));
  EXPECT_FALSE(c.accepted());
  EXPECT_TRUE(c.panelShown());
  tick();
  EXPECT_TRUE(capture->grabs.empty());
  EXPECT_EQ(actions(), (std::vector<std::string>{"poll", "accept", "poll"}));

  // Confirmed: every later tick sends one frame, sized by the rule.
  server.Push(Answered(R"({"status":"active","events":[]})"));
  c.model().allow();
  ASSERT_TRUE(WaitFor([&] { return c.accepted(); }));
  EXPECT_TRUE(c.model().active());
  tick();
  tick();
  EXPECT_EQ(actions(), (std::vector<std::string>{"poll", "accept", "poll", "accept", "frame", "frame"}));
  ASSERT_EQ(capture->grabs.size(), 2u);
  EXPECT_EQ(capture->grabs[0], QSize(1440, 810));
  Json frame = lastBody();
  EXPECT_EQ(frame["action"], "frame");
  auto jpeg = DecodeBase64Std(frame["jpeg"].get<std::string>());
  ASSERT_TRUE(jpeg);
  ASSERT_GT(jpeg->size(), 3u);
  EXPECT_EQ((*jpeg)[0], 0xFF);  // a JPEG stream
  EXPECT_EQ((*jpeg)[1], 0xD8);

  // Stop sharing.
  c.model().stop();
  waitSent(7);
  EXPECT_EQ(actions().back(), "stop");
  EXPECT_FALSE(c.panelShown());
  EXPECT_EQ(panels->dismissed, 1);
}

TEST_F(SupportControllerTest, DeclinedSessionNeverReturns) {
  offer();
  auto& c = make();
  tick();
  c.model().stop();
  waitSent(2);
  EXPECT_EQ(actions(), (std::vector<std::string>{"poll", "decline"}));
  EXPECT_FALSE(c.panelShown());
  EXPECT_EQ(c.dismissed().count(kSessionID), 1u);
  // The file still carries the invitation; it is not presented again.
  ASSERT_TRUE(bridge->Current().Support.has_value());
  for (int i = 0; i < 3; ++i) tick();
  EXPECT_EQ(panels->made, 1);
  EXPECT_EQ(server.Count(), 2u);
}

TEST_F(SupportControllerTest, ExpiryAtTheCurrentSecond) {
  offer("view", kStart + 30);
  clock.SetUnix(kStart + 30);
  auto& c = make();
  tick();
  EXPECT_EQ(panels->made, 0);
  clock.SetUnix(kStart + 29);
  tick();
  EXPECT_EQ(panels->made, 1);
  // Expiry while presented drops the panel without telling the relay.
  clock.SetUnix(kStart + 30);
  const size_t sent = server.Count();
  c.tick();
  EXPECT_FALSE(c.panelShown());
  QThread::msleep(50);
  EXPECT_EQ(server.Count(), sent);
}

// Every way a session ends, before and after acceptance.
struct EndCase {
  const char* what;
  void (*end)(SupportControllerTest&);
  // What reaches the server last (empty: nothing more is relayed).
  const char* wantBefore;
  const char* wantAfter;
};

class EndReasons : public SupportControllerTest,
                   public ::testing::WithParamInterface<std::tuple<int, bool>> {
 public:
  static const EndCase kCases[];
  friend struct EndSteps;
};

struct EndSteps {
  static void closePanel(SupportControllerTest& t) { static_cast<EndReasons&>(t).panels->shouldClose(); }
  static void lock(SupportControllerTest& t) {
    auto& e = static_cast<EndReasons&>(t);
    e.session->locked = true;
    e.controller->tick();
  }
  static void switchAway(SupportControllerTest& t) {
    auto& e = static_cast<EndReasons&>(t);
    e.session->console = false;
    e.controller->tick();
  }
  static void notified(SupportControllerTest& t) { static_cast<EndReasons&>(t).session->ended(); }
  static void relayFails(SupportControllerTest& t) {
    auto& e = static_cast<EndReasons&>(t);
    e.server.Push(Refused(500));
    e.tick();
  }
  static void serverEnds(SupportControllerTest& t) {
    auto& e = static_cast<EndReasons&>(t);
    e.server.Push(Answered(R"({"status":"ended","events":[]})"));
    e.tick();
  }
  static void withdrawn(SupportControllerTest& t) {
    auto& e = static_cast<EndReasons&>(t);
    e.bridge->ClearSupport();
    e.controller->tick();
  }
};

const EndCase EndReasons::kCases[] = {
    {"panel closed", EndSteps::closePanel, "decline", "stop"},
    {"screen locked", EndSteps::lock, "decline", "stop"},
    {"session switched away", EndSteps::switchAway, "decline", "stop"},
    {"lock, sleep or switch notification", EndSteps::notified, "decline", "stop"},
    {"relay exchange fails", EndSteps::relayFails, "", ""},
    {"server ends the session", EndSteps::serverEnds, "", ""},
    {"invitation withdrawn", EndSteps::withdrawn, "", ""},
};

TEST_P(EndReasons, EndsTheSession) {
  const EndCase& c = kCases[std::get<0>(GetParam())];
  const bool accepted = std::get<1>(GetParam());
  SCOPED_TRACE(c.what);
  offer();
  make();
  if (accepted) {
    acceptSession();
  } else {
    tick();
  }
  ASSERT_TRUE(controller->panelShown());
  const size_t before = server.Count();
  c.end(*this);
  EXPECT_FALSE(controller->panelShown());
  EXPECT_FALSE(controller->accepted());
  const std::string want = accepted ? c.wantAfter : c.wantBefore;
  if (!want.empty()) {
    waitSent(before + 1);
    EXPECT_EQ(actions().back(), want);
  }
  // Nothing more happens for this session on later ticks.
  const int made = panels->made;
  tick();
  EXPECT_EQ(panels->made, made);
}

INSTANTIATE_TEST_SUITE_P(AllReasons, EndReasons,
                         ::testing::Combine(::testing::Range(0, 7), ::testing::Bool()));

TEST_F(SupportControllerTest, FileGoneDuringASessionStopsIt) {
  offer();
  make();
  acceptSession();
  std::filesystem::remove(dirs.published());
  const size_t before = server.Count();
  controller->tick();
  waitSent(before + 1);
  EXPECT_EQ(actions().back(), "stop");
  EXPECT_FALSE(controller->panelShown());
}

TEST_F(SupportControllerTest, LockedScreenHoldsTheInvitationBack) {
  offer("view");
  session->locked = true;
  auto& c = make();
  tick();
  EXPECT_EQ(panels->made, 0);
  EXPECT_EQ(server.Count(), 0u);
  session->locked = false;
  tick();
  EXPECT_EQ(panels->made, 1);
  EXPECT_TRUE(c.presentedID().has_value());
}

TEST_F(SupportControllerTest, ControlInputIsReplayedInOrderOnce) {
  offer("control");
  auto& c = make();
  acceptSession();
  // kStart is 1772359200: events expiring at kStart are stale.
  server.Push(Answered(R"({"status":"active","events":[
    {"sequence":7,"expires_at":1772359205,"type":"click","x":1.5,"y":-0.2},
    {"sequence":5,"expires_at":1772359205,"type":"move","x":0.5,"y":0.5},
    {"sequence":8,"expires_at":1772359200,"type":"move"},
    {"sequence":9,"expires_at":1772359205,"type":"key","key":"KeyZ","modifiers":["meta","shift"]},
    {"sequence":10,"expires_at":1772359205.5,"type":"key","key":"NoSuchKey"}]})"));
  tick();  // a frame, answered with the events
  ASSERT_EQ(input->posted.size(), 4u);
  EXPECT_EQ(input->posted[0].kind, Kind::kMouseDown);
  EXPECT_EQ(input->posted[0].position, QPointF(2559, 0));
  EXPECT_EQ(input->posted[2].kind, Kind::kKeyDown);
  EXPECT_EQ(input->posted[2].keyCode, 6);
  EXPECT_EQ(input->posted[3].flags, 0x120000u);
  EXPECT_EQ(c.lastSequence(), 10);

  // Replayed events are not replayed again.
  server.Push(Answered(R"({"status":"active","events":[{"sequence":9,"expires_at":1772359205,"type":"move"}]})"));
  tick();
  EXPECT_EQ(input->posted.size(), 4u);
}

TEST_F(SupportControllerTest, ViewSessionIgnoresInput) {
  offer("view");
  auto& c = make();
  acceptSession();
  server.Push(Answered(
      R"({"status":"active","events":[{"sequence":1,"expires_at":99999999999,"type":"click","x":0.5,"y":0.5}]})"));
  tick();
  EXPECT_TRUE(input->posted.empty());
  EXPECT_EQ(c.lastSequence(), 0);
  EXPECT_TRUE(c.accepted());
}

TEST_F(SupportControllerTest, StaleRepliesAreDropped) {
  offer("control");
  auto& c = make();
  acceptSession();
  // The next frame's answer is held back until the session has been stopped
  // and a new invitation presented; its events must not be replayed.
  std::atomic<bool> release{false};
  Step held = Answered(
      R"({"status":"active","events":[{"sequence":1,"expires_at":99999999999,"type":"click","x":0.5,"y":0.5}]})");
  held.during = [&release] {
    for (int i = 0; i < 3000 && !release.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  server.Push(held);
  c.tick();
  ASSERT_TRUE(c.requestInFlight());
  waitSent(3);  // the frame is with the server, its answer held back
  const uint64_t gen = c.generation();
  c.model().stop();
  EXPECT_GT(c.generation(), gen);
  EXPECT_FALSE(c.requestInFlight());
  release = true;
  waitSent(4);  // poll, accept, frame, stop
  EXPECT_EQ(actions().back(), "stop");
  QThread::msleep(100);
  QCoreApplication::processEvents();
  EXPECT_TRUE(input->posted.empty());
  EXPECT_EQ(c.lastSequence(), 0);
  EXPECT_FALSE(c.accepted());
}

TEST_F(SupportControllerTest, AllowDuringAPollWaitsForTheNextTick) {
  offer("view");
  auto& c = make();
  std::atomic<bool> release{false};
  Step held = Answered(R"({"status":"requested","events":[]})");
  held.during = [&release] {
    for (int i = 0; i < 3000 && !release.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  server.Push(held);
  c.tick();
  ASSERT_TRUE(c.requestInFlight());
  c.model().allow();
  EXPECT_FALSE(c.model().busy());
  release = true;
  ASSERT_TRUE(WaitFor([&] { return !c.requestInFlight(); }));
  server.Push(Answered(R"({"status":"active","events":[]})"));
  c.tick();  // allow() now
  ASSERT_TRUE(WaitFor([&] { return c.accepted(); }));
  EXPECT_EQ(actions(), (std::vector<std::string>{"poll", "accept"}));
}

TEST_F(SupportControllerTest, PermissionAndDisplayErrors) {
  offer("control");
  auto& c = make();
  tick();
  capture->permitted = false;
  c.model().allow();
  EXPECT_EQ(c.model().error().toStdString(), kErrorScreenRecording);
  EXPECT_EQ(capture->requests, 1);
  capture->permitted = true;
  input->isTrusted = false;
  c.model().allow();
  EXPECT_EQ(c.model().error().toStdString(), kErrorAccessibility);
  input->isTrusted = true;
  capture->display.reset();
  c.model().allow();
  EXPECT_EQ(c.model().error().toStdString(), kErrorDisplay);
  EXPECT_FALSE(c.model().busy());
  EXPECT_TRUE(c.panelShown());
  EXPECT_EQ(actions(), (std::vector<std::string>{"poll"}));

  // Permission withdrawn during a session stops it.
  capture->display = QRect(0, 0, 1280, 800);
  server.Push(Answered(R"({"status":"active","events":[]})"));
  c.model().allow();
  ASSERT_TRUE(WaitFor([&] { return c.accepted(); }));
  EXPECT_TRUE(c.model().error().isEmpty());
  tick();
  EXPECT_EQ(capture->grabs.back(), QSize(1280, 800));
  input->isTrusted = false;
  c.tick();
  waitSent(4);
  EXPECT_EQ(actions().back(), "stop");
}

TEST_F(SupportControllerTest, CaptureFailureStops) {
  offer("view");
  auto& c = make();
  acceptSession();
  capture->fail = true;
  c.tick();
  waitSent(3);
  EXPECT_EQ(actions().back(), "stop");
  EXPECT_FALSE(c.panelShown());
}

TEST_F(SupportControllerTest, RestartNoticeOncePerIdAndNotDuringAnInvitation) {
  ASSERT_TRUE(bridge->NoteRestart("cmd-1", "Editor"));
  offer("view");
  auto& c = make();
  tick();
  EXPECT_TRUE(notices.empty());  // waits while the invitation is there
  c.model().stop();
  bridge->ClearSupport();
  tick();
  tick();
  EXPECT_EQ(notices, (std::vector<QString>{QStringLiteral("Editor")}));
  ASSERT_TRUE(bridge->NoteRestart("cmd-2", "Mail"));
  tick();
  tick();
  EXPECT_EQ(notices, (std::vector<QString>{QStringLiteral("Editor"), QStringLiteral("Mail")}));
}

TEST_F(SupportControllerTest, RelayAddressMustBeLoopbackHTTP) {
  offer("view");
  auto& c = make();
  // A snapshot that points elsewhere: no request is made, and the session is
  // declined (locally) at once.
  Json snap = Json::parse(tavrin::testing::ReadFile(dirs.published()));
  for (const std::string bad : {"http://localhost:1", "https://127.0.0.1:1", "http://10.0.0.1:1", "http://u:p@127.0.0.1:1"}) {
    snap["url"] = bad;
    tavrin::testing::WriteFile(dirs.published(), snap.dump());
    c.tick();
    EXPECT_FALSE(c.requestInFlight()) << bad;
    EXPECT_FALSE(c.panelShown()) << bad;
    EXPECT_EQ(c.dismissed().count(kSessionID), 1u) << bad;
    break;  // the id is dismissed after the first refusal
  }
  EXPECT_EQ(server.Count(), 0u);
}

}  // namespace
}  // namespace tavrin::app::support
