/*
 * Tests the import pieces and the model's connect step. The quoting tests pin exact outputs for
 * shellQuote, appleQuote and the script from BuildImportRequest, and the digest test compares
 * DigestHex with a fixed value. ConnectTest builds an AgentModel on a temporary folder, a fake
 * clock and a fake privileged runner. Each case first previews an enrollment file, then calls
 * connect() and waits until busy() is false before checking the runner's requests, the copy it saw
 * and the model's status, error and preview.
 */
#include "app/setup/importer.h"

#include <QDir>

#include <future>

#include <gtest/gtest.h>

#include "app/shell/agentmodel.h"
#include "base/fs.h"
#include "base/json.h"
#include "app/testfakes.h"
#include "testing/testsupport.h"

namespace tavrin::app::setup {
namespace {

using app::testing::FakeClock;
using app::testing::FakeLocationService;
using app::testing::FakePrivilegedRunner;
using platform::PrivilegedOutcome;
using tavrin::testing::TempDir;
using tavrin::testing::WriteFile;

// Inside single quotes the shell expands nothing, so backslashes, double quotes, $, backticks,
// newlines and non-ASCII text pass through unchanged; only single quotes grow, each into four
// characters.
TEST(QuotingTest, ShellQuote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "''"},
      {"/usr/local/libexec/tavrin-device-helper", "'/usr/local/libexec/tavrin-device-helper'"},
      {"/tmp/Ada's files/e.json", "'/tmp/Ada'\\''s files/e.json'"},
      {"''", "''\\'''\\'''"},
      {"a\\b \"c\" $HOME `x`", "'a\\b \"c\" $HOME `x`'"},
      {"line1\nline2", "'line1\nline2'"},
      {"caf\u00e9 \u2192 \u6771\u4eac", "'caf\u00e9 \u2192 \u6771\u4eac'"},
  };
  for (const auto& c : cases) EXPECT_EQ(shellQuote(c.in), c.want) << c.in;
}

// Newlines and non-ASCII text pass through unchanged; only backslashes and double quotes gain a
// backslash.
TEST(QuotingTest, AppleQuote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\\b", "\"a\\\\b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      // Backslashes first, then quotes: a quote after a backslash stays escaped.
      {"\\\"", "\"\\\\\\\"\""},
      {"'it'\\''s'", "\"'it'\\\\''s'\""},
      {"line1\nline2", "\"line1\nline2\""},
      {"caf\u00e9 \u2019", "\"caf\u00e9 \u2019\""},
  };
  for (const auto& c : cases) EXPECT_EQ(appleQuote(c.in), c.want) << c.in;
}

// The path's quote becomes '\'' from shellQuote, then appleQuote doubles that backslash, giving
// '\\'' in the script; the argv keeps the path as given.
TEST(QuotingTest, ImportRequest) {
  auto r = BuildImportRequest("/usr/local/libexec/tavrin-device-helper", "/tmp/O'Brien/e.json",
                              std::string(64, 'a'));
  std::vector<std::string> argv = {"/usr/local/libexec/tavrin-device-helper", "--import-enrollment",
                                   "/tmp/O'Brien/e.json", "--enrollment-sha256", std::string(64, 'a')};
  EXPECT_EQ(r.argv, argv);
  EXPECT_EQ(r.script,
            "do shell script \"'/usr/local/libexec/tavrin-device-helper' --import-enrollment "
            "'/tmp/O'\\\\''Brien/e.json' --enrollment-sha256 '" +
                std::string(64, 'a') + "'\" with administrator privileges");
}

TEST(QuotingTest, Digest) {
  EXPECT_EQ(DigestHex(QByteArray("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Each test gets its own temporary folder and clock; the model reads its time from the clock, so
// lastImport can be compared with clock.now.
class ConnectTest : public ::testing::Test {
 protected:
  std::unique_ptr<shell::AgentModel> makeModel(std::shared_ptr<platform::PrivilegedRunner> runner,
                                               const QString& tempDir = QString()) {
    shell::AgentModel::Options o;
    o.statusPath = dir / "agent-status.json";
    o.helperPath = dir / "tavrin-device-helper";
    o.locationFeedPath = dir / "location.json";
    o.tempDir = tempDir.isEmpty() ? QString::fromStdString(dir / "tmp") : tempDir;
    o.now = clock.fn();
    o.runner = std::move(runner);
    o.locationService = std::make_unique<FakeLocationService>(
        std::make_shared<FakeLocationService::State>());
    QDir().mkpath(QString::fromStdString(dir / "tmp"));
    return std::make_unique<shell::AgentModel>(std::move(o));
  }

  // A record the preview accepts under the fixture clock; compact JSON, so a digest of these exact
  // bytes can be compared with argv[4].
  std::string enrollment() {
    return json::DumpCompact(json::OJson{{"format", "co.velmaro.agent-enrollment"},
                                         {"version", 1},
                                         {"base_url", "https://mdm.example.com"},
                                         {"workspace", "acme"},
                                         {"device_name", "Ada's Mac"},
                                         {"device_id", 7},
                                         {"platform", "macos"},
                                         {"role", "helper"},
                                         {"enrollment_token", std::string(40, 't')},
                                         {"expires_at", "2026-03-02T12:00:00Z"}});
  }

  // ASSERT_TRUE in a void helper only returns from the helper; the calling test keeps running.
  void preview(shell::AgentModel& m) {
    WriteFile(dir / "e.json", enrollment());
    m.load(QString::fromStdString(dir / "e.json"));
    ASSERT_TRUE(m.profile());
  }

  TempDir dir;
  FakeClock clock;
};

TEST_F(ConnectTest, SuccessRunsTheImportModeOnAPrivateCopy) {
  auto runner = std::make_shared<FakePrivilegedRunner>(PrivilegedOutcome::kSucceeded);
  auto m = makeModel(runner);
  preview(*m);
  int refreshes = 0;
  m->onRefresh = [&] { ++refreshes; };
  m->connect();
  // connect() returns while the import is still running, so busy() is true at once and WaitFor
  // polls until it clears.
  EXPECT_TRUE(m->busy());
  ASSERT_TRUE(app::testing::WaitFor([&] { return !m->busy(); }));

  auto requests = runner->requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& argv = requests[0].argv;
  ASSERT_EQ(argv.size(), 5u);
  EXPECT_EQ(argv[0], dir / "tavrin-device-helper");
  EXPECT_EQ(argv[1], "--import-enrollment");
  EXPECT_EQ(argv[3], "--enrollment-sha256");
  EXPECT_EQ(argv[4], DigestHex(QByteArray::fromStdString(enrollment())));
  // rfind with position 0 is a starts-with test on the copy's base name.
  EXPECT_EQ(fs::Base(argv[2]).rfind("tavrin-enrollment-", 0), 0u);
  // The copy held exactly the previewed bytes, privately, and is gone now.
  EXPECT_TRUE(runner->copyExisted);
  EXPECT_EQ(runner->copyMode, 0600u);
  EXPECT_EQ(runner->copyContent, enrollment());
  // The copy is deleted once the runner returns.
  EXPECT_FALSE(tavrin::testing::Exists(argv[2]));
  EXPECT_NE(requests[0].script.find("with administrator privileges"), std::string::npos);

  EXPECT_EQ(m->status().phase, "connecting");
  EXPECT_EQ(m->status().message, "Enrollment imported. Connecting to https://mdm.example.com\u2026");
  EXPECT_EQ(m->title(), QStringLiteral("Connecting"));
  // A successful import clears the preview and the selected bytes.
  EXPECT_FALSE(m->profile());
  EXPECT_FALSE(m->selectedData());
  EXPECT_FALSE(m->error());
  EXPECT_EQ(m->lastImport(), clock.now);
  // A successful import triggers onRefresh exactly once.
  EXPECT_EQ(refreshes, 1);

  // The import guard: a status written before the import does not replace it...
  WriteFile(dir / "agent-status.json",
            R"({"phase":"not_enrolled","message":"m","updated_at":")" +
                app::testing::Rfc3339(clock.now.addSecs(-5)) + R"("})");
  // A status stamped 5 seconds before the import is ignored: the phase stays "connecting" and
  // onRefresh does not fire.
  m->refresh();
  EXPECT_EQ(m->status().phase, "connecting");
  EXPECT_EQ(refreshes, 1);
  // ...the first one written after it does.
  clock.now = clock.now.addSecs(10);
  WriteFile(dir / "agent-status.json",
            R"({"phase":"connected","message":"m","signing_ready":true,"updated_at":")" +
                app::testing::Rfc3339(clock.now.addSecs(-1)) + R"("})");
  m->refresh();
  EXPECT_EQ(m->status().phase, "connected");
}

// Cancel and failure give different sentences; in both, the preview and bytes stay so the person
// can try again, and the copy is still deleted.
TEST_F(ConnectTest, FailuresKeepThePreview) {
  struct Case {
    PrivilegedOutcome outcome;
    const char* want;
  } cases[] = {
      {PrivilegedOutcome::kCancelled, shell::kImportCancelled},
      {PrivilegedOutcome::kFailed, shell::kImportFailed},
  };
  for (const auto& c : cases) {
    auto runner = std::make_shared<FakePrivilegedRunner>(c.outcome);
    auto m = makeModel(runner);
    preview(*m);
    m->connect();
    ASSERT_TRUE(app::testing::WaitFor([&] { return !m->busy(); }));
    EXPECT_EQ(m->error().value_or(QString()).toStdString(), c.want);
    EXPECT_TRUE(m->profile());
    EXPECT_TRUE(m->selectedData());
    EXPECT_FALSE(m->lastImport());
    EXPECT_EQ(m->status().phase, "not_enrolled");
    ASSERT_EQ(runner->requests().size(), 1u);
    EXPECT_FALSE(tavrin::testing::Exists(runner->requests()[0].argv[2]));
  }
}

// The copy cannot be written into a missing folder, so connect fails at once with kPrepareFailed
// and the runner gets no request.
TEST_F(ConnectTest, ACopyThatCannotBeWrittenStopsBeforeThePrompt) {
  auto runner = std::make_shared<FakePrivilegedRunner>(PrivilegedOutcome::kSucceeded);
  auto m = makeModel(runner, QString::fromStdString(dir / "no/such/folder"));
  preview(*m);
  m->connect();
  EXPECT_FALSE(m->busy());
  EXPECT_EQ(m->error().value_or(QString()).toStdString(), shell::kPrepareFailed);
  EXPECT_TRUE(m->profile());
  EXPECT_TRUE(runner->requests().empty());
}

// The runner blocks on a shared future until release is set, which holds the import open while a
// second connect and a load are tried.
TEST_F(ConnectTest, NothingStartsWithoutAPreviewOrWhileBusy) {
  std::promise<void> release;
  auto released = release.get_future().share();
  auto runner = std::make_shared<FakePrivilegedRunner>([released](const platform::PrivilegedRequest&) {
    released.wait();
    return PrivilegedOutcome::kSucceeded;
  });
  auto m = makeModel(runner);
  // Without a preview, connect does nothing and the model never becomes busy.
  m->connect();  // no preview
  EXPECT_FALSE(m->busy());
  preview(*m);
  m->connect();
  ASSERT_TRUE(m->busy());
  // A connect while busy is ignored; the single request counted at the end proves it.
  m->connect();  // a second import while the first runs
  // Loading another file while an import runs changes nothing.
  WriteFile(dir / "other.json", "not json");
  // This file would fail to load, but while the import runs the load is ignored, so neither the
  // error nor the profile changes.
  m->load(QString::fromStdString(dir / "other.json"));
  EXPECT_FALSE(m->error());
  EXPECT_TRUE(m->profile());
  // Release must come before waiting, or WaitFor would time out with the runner still blocked.
  release.set_value();
  ASSERT_TRUE(app::testing::WaitFor([&] { return !m->busy(); }));
  EXPECT_EQ(runner->requests().size(), 1u);
}

// "{}" parses but lacks every key, so decoding fails with the unreadable sentence, while the
// earlier profile stays.
TEST_F(ConnectTest, AFailedLoadKeepsTheEarlierPreview) {
  auto m = makeModel(std::make_shared<FakePrivilegedRunner>(PrivilegedOutcome::kSucceeded));
  preview(*m);
  WriteFile(dir / "bad.json", "{}");
  m->load(QString::fromStdString(dir / "bad.json"));
  EXPECT_EQ(m->error().value_or(QString()).toStdString(), setup::kUnreadableSentence);
  ASSERT_TRUE(m->profile());
  EXPECT_EQ(m->profile()->deviceName, "Ada's Mac");
  // clearPreview drops the profile but not the error.
  m->clearPreview();
  EXPECT_FALSE(m->profile());
  EXPECT_TRUE(m->error());  // Cancel leaves the error line alone
}

}  // namespace
}  // namespace tavrin::app::setup
