// Remote support end to end, on a private X server: the local management
// server invites, the real armed daemon relays the invitation, the real
// desktop app shows the consent panel, and the test plays both people. The
// person at the computer clicks the panel's buttons through XTest; the
// technician reads the frames that reach the server and sends a click and a
// key, which must arrive in a window of the test's own.
//
// The server keeps only the size of each frame, so the daemon's server
// address points at a small TLS tap in this test that forwards every request
// to the management server unchanged and keeps the frame texts that pass.

#include <sys/stat.h>

#include <QByteArray>
#include <QImage>

#include <climits>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/transport.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "testing/fakemac/fakemac.h"
#include "testing/testsupport.h"
#include "tests/e2e/device.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/support_ui_x11.h"
#include "tools/devserver/devserver.h"
#include "tools/devserver/http.h"

namespace tavrin::e2e {
namespace {

using namespace std::chrono_literals;
using json::Json;
using json::OJson;

constexpr int kWidth = 1280;
constexpr int kHeight = 800;
constexpr uint32_t kLeftColour = 0x2060C0;   // the backdrop's left half
constexpr uint32_t kRightColour = 0xE0C020;  // and right half
constexpr uint32_t kTerracotta = 0xD64A45;   // the brand's prominent button fill
constexpr const char* kPanelTitle = "Tavrin \u00b7 Remote support";

bool near(uint32_t a, uint32_t b, int tolerance) {
  for (int shift : {16, 8, 0}) {
    if (std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)) > tolerance) return false;
  }
  return true;
}

class SupportUIE2E : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::unique_ptr<x11::Xvfb> xvfb;
  std::unique_ptr<x11::Screen> screen;
  FakeDevice dev;
  testing::FakeMac* mac = nullptr;
  devserver::Server* server = nullptr;
  std::unique_ptr<devserver::HttpServer> tap;
  std::string state, desktopFile;
  std::unique_ptr<Process> daemon;
  std::unique_ptr<Process> app;
  int daemons = 0;

  std::mutex framesMu;
  std::vector<std::string> frames;  // frame texts in the order they passed

  void SetUp() override {
    if (!x11::Xvfb::Installed()) GTEST_SKIP() << "Xvfb is not installed (./dev deps installs it)";
    // Installed but not starting is a failure, not a reason to skip.
    std::string why;
    xvfb = x11::Xvfb::Start(kWidth, kHeight, dir / "xvfb.log", &why);
    ASSERT_TRUE(xvfb) << why;
    screen = x11::Screen::Open(xvfb->display(), &why);
    ASSERT_TRUE(screen) << why;
    ASSERT_EQ(screen->width(), kWidth);
    ASSERT_EQ(screen->height(), kHeight);
    screen->ShowBackdrop(kLeftColour, kRightColour);

    auto d = FakeDevice::Start(dir.path());
    ASSERT_TRUE(d.has_value()) << d.error().Message();
    dev = std::move(*d);
    mac = dev.mac.get();
    server = dev.server.get();
    state = dev.state;
    desktopFile = dev.support + "/agent-desktop.json";
    // The tap's own client trusts the test CA like the daemon does.
    ::setenv("SSL_CERT_FILE", server->CAFile().c_str(), 1);

    devserver::ServerOptions to;
    to.certPEM = testing::ReadFile(dir / "server/server.pem");
    to.keyPEM = testing::ReadFile(dir / "server/server-key.pem");
    auto t = devserver::HttpServer::Start(to, [this](const devserver::Request& r) { return forward(r); });
    ASSERT_TRUE(t.has_value()) << t.error().Message();
    tap = std::move(*t);

    auto r = dev.Enroll(dir / "enroll.json", {{"base_url", tap->URL()}});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  void TearDown() override {
    if (app) app->Stop(SIGTERM);
    if (daemon) daemon->Stop(SIGTERM);
    app.reset();
    daemon.reset();
    if (tap) tap->Stop();
  }

  std::map<std::string, std::string> env() const { return dev.Env(); }

  // The tap: forwards one request to the management server as it came.
  devserver::Response forward(const devserver::Request& r) {
    api::Exchange ex;
    ex.method = r.method;
    ex.url = server->URL() + r.target;
    for (const char* h : {"content-type", "accept", "authorization"}) {
      if (std::string v = r.Header(h); !v.empty()) ex.headers.push_back(std::string(h) + ": " + v);
    }
    if (r.method == "POST") ex.body = &r.body;
    ex.timeout = 10s;
    ex.bodyLimit = 8u << 20;
    if (r.path.starts_with("/api/v1/mdm/support/")) {
      auto body = json::Parse(r.body);
      if (body && body->is_object() && body->value("action", "") == "frame") {
        std::lock_guard<std::mutex> lk(framesMu);
        frames.push_back(body->value("jpeg", ""));
      }
    }
    devserver::Response res;
    auto a = api::Perform(Context::Background(), ex);
    if (!a) {
      ADD_FAILURE() << "tap: " << a.error().Message();
      res.drop = true;
      return res;
    }
    res.status = a->status;
    res.headers.emplace_back("Content-Type", "application/json");
    res.body = a->body;
    return res;
  }

  void startDaemon() {
    daemon = std::make_unique<Process>(
        std::vector<std::string>{Bin("tavrin-device-helper"), "-state-dir", state, "-arm"}, env(),
        dir / fmt::format("daemon-{}.log", ++daemons));
  }
  void stopDaemon() {
    ASSERT_EQ(daemon->Stop(SIGTERM), 0) << daemon->Output();
    daemon.reset();
  }

  void startApp() {
    const std::string runtime = dir / "runtime";
    ::mkdir(runtime.c_str(), 0700);
    auto e = env();
    e["DISPLAY"] = xvfb->display();
    e["QT_QPA_PLATFORM"] = "xcb";
    e["XDG_RUNTIME_DIR"] = runtime;
    e["HOME"] = dir.path();
    app = std::make_unique<Process>(std::vector<std::string>{Bin("tavrin-agent"), "--background"}, e,
                                    dir / "app.log");
  }

  // Queues a remote-support invitation; returns the queued command's answer.
  OJson invite(const Json& body) {
    auto q = server->Call("POST", "/commands", body);
    EXPECT_TRUE(q.has_value()) << (q ? "" : q.error().Message());
    return q ? *q : OJson();
  }

  OJson session(const std::string& id) {
    auto r = server->Call("GET", "/support/" + id);
    return r ? *r : OJson();
  }
  std::vector<std::string> actions(const std::string& id) {
    std::vector<std::string> out;
    OJson s = session(id);
    if (s.contains("actions")) {
      for (const auto& a : s["actions"]) out.push_back(a["action"].get<std::string>());
    }
    return out;
  }
  static bool has(const std::vector<std::string>& list, const std::string& v) {
    return std::find(list.begin(), list.end(), v) != list.end();
  }

  std::optional<x11::Rect> panel() { return screen->FindWindow(kPanelTitle); }

  // The panel's prominent (terracotta-filled) button: Allow on the request
  // face, Stop sharing once sharing. The rows with a long run of the fill
  // colour are the button; the header's small symbol never makes such a run.
  std::optional<x11::Rect> prominentButton(const x11::Rect& p) {
    const std::vector<uint32_t> px = screen->Grab(p);
    if (px.size() != size_t(p.w) * size_t(p.h)) return std::nullopt;
    int minX = INT_MAX, maxX = -1, minY = INT_MAX, maxY = -1;
    for (int y = 0; y < p.h; ++y) {
      int run = 0;
      for (int x = 0; x < p.w; ++x) {
        run = near(px[size_t(y) * size_t(p.w) + size_t(x)], kTerracotta, 6) ? run + 1 : 0;
        if (run >= 40) {
          minX = std::min(minX, x - run + 1);
          maxX = std::max(maxX, x);
          minY = std::min(minY, y);
          maxY = std::max(maxY, y);
        }
      }
    }
    if (maxX < 0) return std::nullopt;
    return x11::Rect{p.x + minX, p.y + minY, maxX - minX + 1, maxY - minY + 1};
  }

  x11::Rect waitForPanel() {
    std::optional<x11::Rect> p;
    EXPECT_TRUE(WaitFor([&] { return (p = panel()).has_value() && prominentButton(*p).has_value(); }, 60s))
        << "no consent panel; app running: " << app->Running() << "\napp output:\n"
        << app->Output() << "\npublished: " << (testing::Exists(desktopFile) ? testing::ReadFile(desktopFile) : "none")
        << "\ndaemon:\n"
        << daemon->Output();
    return p.value_or(x11::Rect{});
  }

  // Collects the backdrop's presses until one matches.
  std::vector<x11::Press> seen;
  bool sawPress(const std::function<bool(const x11::Press&)>& match) {
    return WaitFor([&] {
      for (auto& p : screen->TakePresses()) seen.push_back(p);
      return std::any_of(seen.begin(), seen.end(), match);
    });
  }
};

TEST_F(SupportUIE2E, ConsentFramesInputStopAndDecline) {
  // ---- A control session: allowed, streamed, driven, stopped. ----
  OJson first = invite({{"action", "remote_support"}, {"support", {{"technician", "Alex Doe"}, {"mode", "control"}}}});
  const std::string id = first["session_id"];
  startDaemon();
  startApp();
  x11::Rect p = waitForPanel();
  ASSERT_GT(p.w, 0);
  EXPECT_EQ(session(id)["status"], "requested");
  // The panel is centred on the screen.
  EXPECT_NEAR(p.x + p.w / 2, kWidth / 2, 2);
  EXPECT_NEAR(p.y + p.h / 2, kHeight / 2, 2);

  x11::Rect allow = prominentButton(p).value();
  EXPECT_GT(allow.x - p.x, 60) << "Allow sits right of Decline";
  screen->Click(allow.x + allow.w / 2, allow.y + allow.h / 2);

  // The technician sees the screen: frames the size of the display, with the
  // backdrop's two colours where they are and the white panel in the middle.
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lk(framesMu);
    return !frames.empty() && session(id)["status"] == "active" && session(id).value("frames", 0) > 0;
  }, 60s)) << session(id).dump() << "\napp:\n" << app->Output() << "\ndaemon:\n" << daemon->Output();
  std::string text;
  {
    std::lock_guard<std::mutex> lk(framesMu);
    text = frames.back();
  }
  auto jpeg = DecodeBase64Std(text);
  ASSERT_TRUE(jpeg.has_value()) << "frame text is not standard Base64";
  QImage image = QImage::fromData(QByteArray(reinterpret_cast<const char*>(jpeg->data()), qsizetype(jpeg->size())), "JPEG");
  ASSERT_FALSE(image.isNull()) << "frame is not a JPEG";
  EXPECT_EQ(image.width(), kWidth);
  EXPECT_EQ(image.height(), kHeight);
  auto at = [&](int x, int y) { return uint32_t(image.pixel(x, y)) & 0xFFFFFFu; };
  EXPECT_TRUE(near(at(100, 100), kLeftColour, 16)) << fmt::format("{:06x}", at(100, 100));
  EXPECT_TRUE(near(at(kWidth - 100, kHeight - 100), kRightColour, 16)) << fmt::format("{:06x}", at(kWidth - 100, kHeight - 100));
  EXPECT_TRUE(near(at(p.x + p.w - 8, p.y + p.h - 8), 0xFFFFFF, 16)) << fmt::format("{:06x}", at(p.x + p.w - 8, p.y + p.h - 8));

  // The face changes to sharing: the prominent button is now the first one.
  std::optional<x11::Rect> stopButton;
  ASSERT_TRUE(WaitFor([&] { return (stopButton = prominentButton(p)) && stopButton->x - p.x < 60; }));

  // The technician clicks (left, then right) and types shift+Z.
  const double expires = double(UnixSeconds(Now()) + 120);
  ASSERT_TRUE(server->Call("POST", "/support/" + id + "/events",
                           {{"events",
                             {{{"sequence", 1}, {"expires_at", expires}, {"type", "click"}, {"x", 0.1}, {"y", 0.1}},
                              {{"sequence", 2},
                               {"expires_at", expires},
                               {"type", "click"},
                               {"button", "right"},
                               {"x", 0.9},
                               {"y", 0.9}}}}}));
  // Positions are fractions of (size - 1), rounded to the pixel.
  EXPECT_TRUE(sawPress([](const x11::Press& e) { return !e.key && e.button == 1 && e.x == 128 && e.y == 80; }));
  EXPECT_TRUE(sawPress([](const x11::Press& e) { return !e.key && e.button == 3 && e.x == 1151 && e.y == 719; }));
  screen->FocusBackdrop();
  ASSERT_TRUE(server->Call("POST", "/support/" + id + "/events",
                           {{"events",
                             {{{"sequence", 3},
                               {"expires_at", expires},
                               {"type", "key"},
                               {"key", "KeyZ"},
                               {"modifiers", {"shift"}}}}}}));
  EXPECT_TRUE(sawPress([](const x11::Press& e) { return e.key && e.keysym == "z" && (e.state & x11::kShiftMask) != 0; }));

  // The person stops sharing; the server records the stop, the panel goes.
  screen->Click(stopButton->x + stopButton->w / 2, stopButton->y + stopButton->h / 2);
  EXPECT_TRUE(WaitFor([&] { return session(id)["status"] == "ended" && has(actions(id), "stop"); }))
      << session(id).dump();
  EXPECT_TRUE(WaitFor([&] { return !panel(); }));
  EXPECT_FALSE(has(actions(id), "decline"));
  stopDaemon();

  // ---- A view session: declined. ----
  OJson second = invite({{"action", "remote_support"}, {"support", {{"technician", "Sam Roe"}, {"mode", "view"}}}});
  const std::string declined = second["session_id"];
  startDaemon();
  p = waitForPanel();
  ASSERT_GT(p.w, 0);
  allow = prominentButton(p).value();
  // Decline is the first button: it starts at the content's 24-point margin.
  screen->Click(p.x + 24 + 10, allow.y + allow.h / 2);
  EXPECT_TRUE(WaitFor([&] { return session(declined)["status"] == "declined" && has(actions(declined), "decline"); }))
      << session(declined).dump();
  EXPECT_TRUE(WaitFor([&] { return !panel(); }));
  EXPECT_EQ(session(declined)["frames"], 0);
  stopDaemon();

  // ---- The declined session offered again: the app never shows it. ----
  const size_t before = actions(declined).size();
  invite({{"action", "remote_support"}, {"payload_b64", second["command"]["payload_b64"]}});
  startDaemon();
  ASSERT_TRUE(WaitFor([&] {
    auto j = json::Parse(testing::ReadFile(desktopFile));
    return j && j->contains("support") && (*j)["support"]["session_id"] == declined;
  })) << daemon->Output();
  // Six of the app's ticks with the invitation on offer: no panel, no poll.
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_FALSE(panel().has_value()) << "a declined session came back";
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(actions(declined).size(), before);
  EXPECT_TRUE(app->Running());
}

}  // namespace
}  // namespace tavrin::e2e
