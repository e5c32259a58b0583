// The import end to end: the model previews a file and runs the real daemon
// binary in its import mode through a privileged runner that runs the argument
// vector directly (tests run with the rights the import needs), against a
// fake machine root.

#include <unistd.h>

#include <QDir>

#include <gtest/gtest.h>

#include "app/shell/agentmodel.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/proc.h"
#include "app/testfakes.h"
#include "testing/testsupport.h"

namespace tavrin::app::setup {
namespace {

using app::testing::FakeLocationService;
using app::testing::FakePrivilegedRunner;
using platform::PrivilegedOutcome;
using tavrin::testing::TempDir;
using tavrin::testing::WriteFile;

// What the runner last got back from the daemon process; exitCode stays -1 until a run, and both
// fields are overwritten on each run.
struct DaemonRun {
  int exitCode = -1;
  std::string err;
};

// Skips unless the daemon binary is built and executable and the test runs as root.
TEST(ImportEndToEndTest, TheDaemonQueuesTheReviewedFile) {
  std::string daemon = tavrin::testing::BinDir() + "/tavrin-device-helper";
  if (::access(daemon.c_str(), X_OK) != 0) GTEST_SKIP() << "the daemon binary is not built";
  if (::geteuid() != 0) GTEST_SKIP() << "the import mode needs root";

  TempDir root;
  // The fake machine root gets the folder the daemon queues into and a 0700 temporary folder for
  // the model's copies.
  ASSERT_TRUE(fs::MkdirAll(root / "Library/Application Support/Tavrin", 0755));
  ASSERT_TRUE(fs::MkdirAll(root / "tmp", 0700));
  // The result is shared because the runner lambdas outlive makeRunner and write it after each
  // run.
  auto lastRun = std::make_shared<DaemonRun>();
  // Each runner runs the request's argv directly; beforeRun receives argv[2], the copy path,
  // before the daemon starts, so a case can alter the copy after its digest was taken.
  auto makeRunner = [&](std::function<void(const std::string&)> beforeRun) {
    return std::make_shared<FakePrivilegedRunner>(
        [&root, lastRun, beforeRun](const platform::PrivilegedRequest& r) {
          if (beforeRun) beforeRun(r.argv[2]);
          proc::Options o;
          o.argv = r.argv;
          // The daemon gets a minimal environment: the fake root and a fixed PATH, nothing
          // inherited.
          o.env = std::vector<std::string>{"TAVRIN_TEST_ROOT=" + root.path(), "PATH=/usr/bin:/bin"};
          o.timeout = std::chrono::seconds(60);
          proc::Result res = proc::Run(Context::Background(), o);
          lastRun->exitCode = res.exitCode;
          lastRun->err = res.err;
          // Only a successful process result counts as kSucceeded; a nonzero exit or any other
          // failure maps to kFailed.
          return res.ok() ? PrivilegedOutcome::kSucceeded : PrivilegedOutcome::kFailed;
        });
  };
  auto makeModel = [&](std::shared_ptr<platform::PrivilegedRunner> runner) {
    shell::AgentModel::Options o;
    o.statusPath = root / "status.json";
    o.helperPath = daemon;
    o.locationFeedPath = root / "location.json";
    o.tempDir = QString::fromStdString(root / "tmp");
    o.runner = std::move(runner);
    o.locationService =
        std::make_unique<FakeLocationService>(std::make_shared<FakeLocationService::State>());
    return std::make_unique<shell::AgentModel>(std::move(o));
  };
  // Expiry is one day after the current time, so the preview's expiry check passes whenever the
  // test runs.
  std::string expires =
      QDateTime::currentDateTimeUtc().addDays(1).toString(Qt::ISODate).toStdString();
  std::string file = json::DumpIndent(json::OJson{{"format", "co.velmaro.agent-enrollment"},
                                                  {"version", 1},
                                                  {"base_url", "https://127.0.0.1:8443/"},
                                                  {"workspace", "acme"},
                                                  {"device_name", "Ada's Mac"},
                                                  {"device_id", 7},
                                                  {"platform", "macos"},
                                                  {"role", "helper"},
                                                  {"enrollment_token", std::string(40, 't')},
                                                  {"expires_at", expires}});
  WriteFile(root / "download.json", file);
  // The daemon is expected to queue an accepted file here, under the fake root.
  std::string pending = root / "Library/Application Support/Tavrin/device-helper/pending-enrollment.json";

  // A file that changes after it was reviewed is refused by the daemon.
  {
    // Overwriting the copy with "{}" makes its bytes differ from the digest passed in argv[4].
    auto m = makeModel(makeRunner([](const std::string& copy) { WriteFile(copy, "{}", 0600); }));
    m->load(QString::fromStdString(root / "download.json"));
    ASSERT_TRUE(m->profile());
    m->connect();
    ASSERT_TRUE(app::testing::WaitFor([&] { return !m->busy(); }));
    // Checked after the first run, because only then is the daemon's error output known.
    if (lastRun->err.find("not available in this build") != std::string::npos) {
      GTEST_SKIP() << "the daemon's import mode is not built yet";
    }
    EXPECT_NE(lastRun->exitCode, 0);
    EXPECT_EQ(m->error().value_or(QString()).toStdString(), shell::kImportFailed);
    // A refused import must leave nothing queued.
    EXPECT_FALSE(tavrin::testing::Exists(pending));
  }

  // The reviewed bytes are queued unchanged.
  {
    // A null beforeRun leaves the copy exactly as the model wrote it.
    auto m = makeModel(makeRunner(nullptr));
    m->load(QString::fromStdString(root / "download.json"));
    ASSERT_TRUE(m->profile());
    m->connect();
    ASSERT_TRUE(app::testing::WaitFor([&] { return !m->busy(); }));
    EXPECT_EQ(lastRun->exitCode, 0) << lastRun->err;
    EXPECT_FALSE(m->error()) << m->error()->toStdString();
    EXPECT_EQ(m->status().phase, "connecting");
    EXPECT_EQ(m->status().message, "Enrollment imported. Connecting to https://127.0.0.1:8443/\u2026");
    ASSERT_TRUE(tavrin::testing::Exists(pending));
    // The queued file must match the indented JSON in download.json byte for byte and be readable
    // only by its owner.
    EXPECT_EQ(tavrin::testing::ReadFile(pending), file);
    EXPECT_EQ(tavrin::testing::FileMode(pending), 0600u);
    // No copy is left behind in the temporary folder.
    EXPECT_TRUE(QDir(QString::fromStdString(root / "tmp")).isEmpty());
  }
}

}  // namespace
}  // namespace tavrin::app::setup
