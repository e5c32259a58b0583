/*
 * Tests SetupView against a real AgentModel wired to temporary paths, a fake clock, a fake
 * privileged runner and a fake location service. A test drives the model mainly by writing the
 * status file and calling refresh(), or by loading an enrollment file, and then checks the view's
 * children found by object name. The runner blocks until the test fulfils a promise, which lets a
 * test observe the busy state in the middle of a connect. TearDown releases the runner and waits
 * for the model to go idle, so that the model and view are destroyed only after its work ends.
 */
#include "app/setup/setupview.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include <future>

#include <gtest/gtest.h>

#include "app/shell/agentmodel.h"
#include "app/testfakes.h"
#include "testing/testsupport.h"

namespace tavrin::app::setup {
namespace {

using app::testing::FakeClock;
using app::testing::FakeLocationService;
using app::testing::FakePrivilegedRunner;
using tavrin::testing::TempDir;
using tavrin::testing::WriteFile;

class SetupViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell::AgentModel::Options o;
    o.statusPath = dir / "agent-status.json";
    o.helperPath = dir / "none";
    o.locationFeedPath = dir / "location.json";
    o.tempDir = QString::fromStdString(dir.path());
    o.now = clock.fn();
    // The runner waits on release, so a started connect keeps the model busy until the test calls
    // set_value.
    o.runner = std::make_shared<FakePrivilegedRunner>([this](const platform::PrivilegedRequest&) {
      release.get_future().wait();
      return platform::PrivilegedOutcome::kSucceeded;
    });
    // The raw pointer is kept before ownership moves into the options; it stays valid as long as
    // the model lives.
    auto service = std::make_unique<FakeLocationService>(location);
    fakeService = service.get();
    o.locationService = std::move(service);
    model = std::make_unique<shell::AgentModel>(std::move(o));
    view = std::make_unique<SetupView>(model.get());
    view->resize(680, 760);
    view->show();
  }
  // A promise can be fulfilled only once, so the released flag records whether a test already did
  // it. Waiting for idle afterwards keeps the runner from outliving the model.
  void TearDown() override {
    if (!released) release.set_value();
    app::testing::WaitFor([&] { return !model->busy(); });
  }

  template <class T = QLabel>
  T* child(const char* name) {
    T* w = view->findChild<T*>(QLatin1String(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  QString text(const char* name) { return child(name)->text(); }
  // Visibility is judged relative to the view, so it reflects the hide and show calls made in
  // sync().
  bool shown(const char* name) { return child<QWidget>(name)->isVisibleTo(view.get()); }

  // refresh() rereads the file; the view updates through the model's changed signal rather than by
  // a direct sync call.
  void status(const std::string& json) {
    WriteFile(dir / "agent-status.json", json);
    model->refresh();
  }
  // ASSERT_TRUE in a void helper returns only from the helper; the calling test carries on.
  void previewFile() {
    WriteFile(dir / "e.json", app::testing::EnrollmentJSON());
    model->load(QString::fromStdString(dir / "e.json"));
    ASSERT_TRUE(model->profile());
  }

  TempDir dir;
  FakeClock clock;
  std::shared_ptr<FakeLocationService::State> location = std::make_shared<FakeLocationService::State>();
  std::promise<void> release;
  bool released = false;
  FakeLocationService* fakeService = nullptr;
  std::unique_ptr<shell::AgentModel> model;
  std::unique_ptr<SetupView> view;
};

TEST_F(SetupViewTest, NotConnectedWithoutAFile) {
  status(R"({"phase":"not_enrolled","message":"Drop the enrollment JSON from Tavrin into this window to connect."})");
  EXPECT_EQ(text("heading"), QStringLiteral("Connect your device"));
  EXPECT_TRUE(shown("dropZone"));
  EXPECT_EQ(text("dropTitle"), QStringLiteral("Drop your enrollment JSON here"));
  EXPECT_EQ(text("dropHint"), QStringLiteral("From Tavrin: MDM \u2192 Device fleet \u2192 enrollment file"));
  EXPECT_EQ(child<QPushButton>("chooseButton")->text(), QStringLiteral("Choose enrollment file"));
  EXPECT_FALSE(shown("preview"));
  EXPECT_FALSE(shown("errorRow"));
  EXPECT_FALSE(shown("changeButton"));
  EXPECT_FALSE(shown("nextCheckin"));
  EXPECT_FALSE(shown("deviceName"));
  EXPECT_FALSE(shown("spinner"));
  EXPECT_EQ(text("statusTitle"), QStringLiteral("Not connected"));
  EXPECT_EQ(text("statusMessage"),
            QStringLiteral("Drop the enrollment JSON from Tavrin into this window to connect."));
  EXPECT_EQ(text("lastCheckin"), QStringLiteral("Last check-in: No check-in yet"));
  EXPECT_EQ(text("inventory"),
            QStringLiteral("Hardware, installed applications, and network counters are reported to "
                           "your IT administrators."));
  EXPECT_EQ(text("websites"), QStringLiteral("Website reporting is off."));
  EXPECT_EQ(text("locationMessage"), QStringLiteral("Waiting for location status\u2026"));
  EXPECT_TRUE(shown("locationButton"));
  EXPECT_EQ(child<QPushButton>("locationButton")->text(), QStringLiteral("Enable location / settings"));
  // The status has no version, so the footer text comes from BundleVersion().
  EXPECT_EQ(text("footer"), QStringLiteral("Tavrin Agent \u00b7 v9.9.9"));
}

TEST_F(SetupViewTest, FilePreviewedAndConnecting) {
  previewFile();
  EXPECT_TRUE(shown("preview"));
  EXPECT_EQ(text("previewName"), QStringLiteral("Ada's MacBook Pro"));
  EXPECT_EQ(text("previewURL"), QStringLiteral("https://mdm.example.com"));
  EXPECT_EQ(text("previewWarning"),
            QStringLiteral("Your IT administrators can lock this computer and delete local accounts "
                           "and their data. Wiping administrator accounts requires a verified "
                           "recovery administrator."));
  auto* primary = child<QPushButton>("primaryButton");
  EXPECT_EQ(primary->text(), QStringLiteral("Connect to workspace"));
  // Starts a connect that blocks in the fake runner, leaving the model busy for the checks below.
  primary->click();
  ASSERT_TRUE(model->busy());
  EXPECT_EQ(primary->text(), QStringLiteral("Connecting\u2026"));
  for (const char* b : {"primaryButton", "cancelButton", "chooseButton"}) {
    EXPECT_FALSE(child<QPushButton>(b)->isEnabled()) << b;
  }
  // A drop is refused while the import runs.
  EXPECT_FALSE(child<DropZone>("dropZone")->acceptDrop({QUrl::fromLocalFile(QString::fromStdString(dir / "e.json"))}));
  release.set_value();
  released = true;
  // After release the model must go idle; the status file has not yet changed, so the view returns
  // to the not-connected heading.
  ASSERT_TRUE(app::testing::WaitFor([&] { return !model->busy(); }));
  // Back to "Connect your device" with the drop zone until the daemon reports.
  EXPECT_EQ(text("heading"), QStringLiteral("Connect your device"));
  EXPECT_FALSE(shown("preview"));
  EXPECT_EQ(text("statusTitle"), QStringLiteral("Connecting"));
  EXPECT_TRUE(shown("spinner"));
  EXPECT_EQ(text("statusMessage"),
            QStringLiteral("Enrollment imported. Connecting to https://mdm.example.com\u2026"));
}

TEST_F(SetupViewTest, ConnectedAndReplacingTheFile) {
  status(R"({"phase":"connected","message":"Connected to Tavrin. Checking for commands automatically.",)"
         R"("device_name":"Ada's Mac","base_url":"https://mdm.example.com","signing_ready":true,)"
         R"("browser_history_enabled":true,"version":"0.4.3","next_checkin_seconds":60,"updated_at":")" +
         app::testing::Rfc3339(clock.now.addMSecs(-18500)) + R"("})");
  EXPECT_EQ(text("heading"), QStringLiteral("Your device is connected"));
  EXPECT_FALSE(shown("dropZone"));
  EXPECT_TRUE(shown("changeButton"));
  EXPECT_EQ(child<QPushButton>("changeButton")->text(), QStringLiteral("Change enrollment file\u2026"));
  EXPECT_EQ(text("deviceName"), QStringLiteral("Ada's Mac"));
  EXPECT_EQ(text("baseURL"), QStringLiteral("https://mdm.example.com"));
  EXPECT_EQ(text("nextCheckin"), QStringLiteral("Next check-in in 42s"));
  EXPECT_EQ(text("websites"),
            QStringLiteral("Website reporting is on: recent site origins and visit times are shared."));
  EXPECT_EQ(text("footer"), QStringLiteral("Tavrin Agent \u00b7 v0.4.3"));
  // This checks the connected dot colour's RGB prefix in the style sheet, not the whole rgba
  // string.
  EXPECT_TRUE(child<QWidget>("statusDot")->styleSheet().contains(QStringLiteral("rgba(61, 166, 117")))
      << child<QWidget>("statusDot")->styleSheet().toStdString();

  // Previewing while connected brings back the drop zone and hides the change button.
  previewFile();
  EXPECT_TRUE(shown("dropZone"));
  EXPECT_TRUE(shown("preview"));
  EXPECT_FALSE(shown("changeButton"));
  EXPECT_EQ(child<QPushButton>("primaryButton")->text(), QStringLiteral("Replace enrollment"));
  // Cancel clears the preview, which restores the connected layout.
  child<QPushButton>("cancelButton")->click();
  EXPECT_FALSE(shown("preview"));
  EXPECT_FALSE(shown("dropZone"));
  EXPECT_TRUE(shown("changeButton"));
}

TEST_F(SetupViewTest, NextCheckinCountdown) {
  struct Case {
    qint64 elapsedMs;
    const char* extra;
    const char* want;  // empty: hidden
  } cases[] = {
      {18500, R"("next_checkin_seconds":60,)", "Next check-in in 42s"},
      {0, "", "Next check-in in 60s"},
      {59999, R"("next_checkin_seconds":60,)", "Next check-in in 1s"},
      {60000, R"("next_checkin_seconds":60,)", "Checking in\u2026"},
      {75000, R"("next_checkin_seconds":60,)", "Checking in\u2026"},
      {-5000, R"("next_checkin_seconds":60,)", "Next check-in in 65s"},
  };
  for (const auto& c : cases) {
    status(std::string(R"({"phase":"connected","message":"m",)") + c.extra + R"("updated_at":")" +
           app::testing::Rfc3339(clock.now.addMSecs(-c.elapsedMs)) + R"("})");
    EXPECT_EQ(text("nextCheckin").toStdString(), c.want) << c.elapsedMs;
    EXPECT_TRUE(shown("nextCheckin"));
  }
  // Any phase other than connected hides the line, even with a valid timestamp.
  status(R"({"phase":"offline","message":"m","updated_at":")" + app::testing::Rfc3339(clock.now) + R"("})");
  EXPECT_FALSE(shown("nextCheckin"));
}

TEST_F(SetupViewTest, RevokedStoppedAndErrors) {
  status(R"({"phase":"revoked","message":"Removed."})");
  EXPECT_EQ(text("heading"), QStringLiteral("Device removed from Tavrin"));
  EXPECT_TRUE(shown("dropZone"));
  // Content that is not JSON produces the unreadable-file sentence in the error row.
  WriteFile(dir / "bad.json", "nope");
  model->load(QString::fromStdString(dir / "bad.json"));
  EXPECT_TRUE(shown("errorRow"));
  EXPECT_EQ(text("errorText"), QStringLiteral("Choose an enrollment JSON downloaded from Tavrin."));
  // With the status file removed, refresh() reports the agent as not responding.
  std::remove((dir / "agent-status.json").c_str());
  model->refresh();
  EXPECT_EQ(text("statusTitle"), QStringLiteral("Agent is not responding"));
  EXPECT_EQ(text("statusMessage"), QStringLiteral("Install Tavrin Agent to start the background service."));
}

TEST_F(SetupViewTest, LocationButtonHiddenWhileReportingIsOn) {
  // start() is called before the status is written; the waiting message is checked once the status
  // reports connected.
  model->start();
  status(R"({"phase":"connected","message":"m","enrolled":true})");
  EXPECT_EQ(text("locationMessage"), QStringLiteral(
      "Waiting for a location from macOS. Battery and device health still report normally."));
  EXPECT_TRUE(shown("locationButton"));
  // One position from the fake service turns the message to reporting-on, which hides the button
  // through sync()'s substring match.
  fakeService->onLocations({platform::Position{52.5, 13.4, 20, clock.now}});
  EXPECT_EQ(text("locationMessage"), QStringLiteral("Location reporting is on."));
  EXPECT_FALSE(shown("locationButton"));
}

TEST_F(SetupViewTest, DropZone) {
  auto* zone = child<DropZone>("dropZone");
  zone->setTargeted(true);
  EXPECT_EQ(text("dropTitle"), QStringLiteral("Release to add your enrollment file"));
  zone->setTargeted(false);
  // An empty URL list is refused.
  EXPECT_FALSE(zone->acceptDrop({}));
  WriteFile(dir / "a.json", app::testing::EnrollmentJSON("https://a.example.com"));
  WriteFile(dir / "b.json", app::testing::EnrollmentJSON("https://b.example.com"));
  // Two files with different base URLs show that only the first URL is loaded.
  EXPECT_TRUE(zone->acceptDrop({QUrl::fromLocalFile(QString::fromStdString(dir / "a.json")),
                                QUrl::fromLocalFile(QString::fromStdString(dir / "b.json"))}));
  // The load is queued, so the test waits for the event loop to run it.
  ASSERT_TRUE(app::testing::WaitFor([&] { return model->profile().has_value(); }));
  EXPECT_EQ(model->profile()->baseURL, "https://a.example.com");
}

}  // namespace
}  // namespace tavrin::app::setup
