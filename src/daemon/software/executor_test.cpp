/*
 * Tests Executor against an in-memory FakeDriver and fixture callbacks that count downloads,
 * approvals and clock reads, and record driver calls. The fixture sets up a package whose digest
 * and size match kArtifact, a window open at all times and a fixed clock. Every run also checks
 * that the temporary directory is empty afterwards. Table-driven cases cover restart rules,
 * artifact checks and driver failures. Separate tests cover BoundedSink's whole-chunk refusal and
 * RemoveStaleDownloads' prefix filter.
 */
#include "software/executor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "testing/testsupport.h"

namespace tavrin::software {
namespace {

using testing::TempDir;

// An in-memory platform: what is installed, what each operation answers, and
// every call in order.
struct FakeDriver : Driver {
  // The current install state; Current returns it, and Install and Remove change it.
  Installed state;
  // When set, the matching operation fails with this error instead of acting.
  std::optional<Error> currentErr, verifyErr, installErr, removeErr;
  bool installRestart = false;
  bool removeRestart = false;
  // What Install leaves behind; by default the package's version.
  std::optional<Installed> afterInstall;
  // Makes Remove succeed without clearing state, so the read-back after removal fails.
  bool removeLeavesApp = false;
  // Driver operations in call order; Allow and Download are counted on the fixture, not here.
  std::vector<std::string> calls;
  // Read while Install runs, before the temporary folder is deleted.
  std::string installerSeen;  // the installer's bytes when Install ran

  Result<Installed> Current(const Context&, const Package&) override {
    calls.push_back("Current");
    if (currentErr) return Fail(*currentErr);
    return state;
  }
  // Records the installer's bytes even when installErr is set, since the file exists only during
  // Execute.
  Result<bool> Install(const Context&, const Package& pkg, const std::string& path) override {
    calls.push_back("Install");
    installerSeen = testing::ReadFile(path);
    if (installErr) return Fail(*installErr);
    // By default, a successful install leaves exactly the package's version present, so the
    // read-back passes.
    state = afterInstall.value_or(Installed{pkg.Version, true});
    return installRestart;
  }
  Result<bool> Remove(const Context&, const Package&) override {
    calls.push_back("Remove");
    if (removeErr) return Fail(*removeErr);
    if (!removeLeavesApp) state = Installed{};
    return removeRestart;
  }
  Status Verify(const Context&, const Package&, const std::string&) override {
    calls.push_back("Verify");
    if (verifyErr) return Fail(*verifyErr);
    return Ok();
  }
};

// This string is 58 bytes long, which the chunk arithmetic in the oversize tests relies on.
const std::string kArtifact = "fake installer bytes, streamed in small chunks to the sink";

// Used to watch the temporary directory both during the download and after Execute returns.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  return out;
}

class ExecutorTest : public ::testing::Test {
 public:
  ExecutorTest() {
    pkg.TargetID = 1;
    pkg.PackageID = 2;
    pkg.Operation = "install";
    pkg.Name = "Example";
    pkg.Version = "2.0";
    pkg.Platform = "macos";
    pkg.Identifier = "com.example.app";
    pkg.AppPath = "/Applications/Example.app";
    // The digest and size are taken from kArtifact, so the default served bytes pass both checks.
    pkg.SHA256 = crypto::Sha256Hex(kArtifact);
    pkg.SizeBytes = static_cast<int64_t>(kArtifact.size());
    // Open on every listed day and across the whole range, so only tests that narrow it hit
    // ErrOutsideWindow.
    pkg.MaintenanceWindow = {"", {1, 2, 3, 4, 5, 6, 7}, 0, 1439};
    served = kArtifact;

    exec.Driver = driver;
    exec.TempDir = tmp.path();
    // Wednesday 2024-06-05 10:00 UTC unless a test says otherwise.
    exec.Now = [this] {
      ++clockReads;
      return FromUnix(1717581600);
    };
    // Checks what exists on disk while the download is happening, then serves served in 7-byte
    // pieces. It stops with ctx.Err() before any piece once the context is done, and passes on the
    // sink's refusal unchanged.
    exec.Download = [this](const Context& ctx, Sink& sink) -> Status {
      ++downloads;
      // While the download runs, the private folder and file exist.
      for (const auto& name : listDir(tmp.path())) {
        seenFolder = name;
        seenFolderMode = testing::FileMode(tmp / name);
        seenFileMode = testing::FileMode(tmp / name + "/approved.pkg");
      }
      if (downloadErr) return Fail(*downloadErr);
      // 58 bytes give eight 7-byte pieces and a final piece of 2 bytes.
      for (size_t i = 0; i < served.size(); i += 7) {
        if (ctx.Done()) return Fail(ctx.Err());
        Status s = sink.Write(std::string_view(served).substr(i, 7));
        if (!s) return s;
        ++chunksAccepted;
      }
      return Ok();
    };
    exec.Allow = [this](const Context&) -> Result<bool> {
      ++approvals;
      if (allowErr) return Fail(*allowErr);
      return allow;
    };
  }

  // Every test that uses run also checks that Execute deleted its private folder, on success and
  // failure alike.
  Result<Outcome> run(const Context& ctx = Context::Background()) {
    auto r = exec.Execute(ctx, pkg);
    EXPECT_TRUE(listDir(tmp.path()).empty()) << "temporary files left behind";
    return r;
  }

  // Also checks that the error is not ErrOutsideWindow, so these failures are reported instead of
  // retried.
  void expectError(const Result<Outcome>& r, const std::string& text) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), text);
    EXPECT_FALSE(r.error().Is(ErrOutsideWindow));
  }

  TempDir tmp;
  Package pkg;
  std::shared_ptr<FakeDriver> driver = std::make_shared<FakeDriver>();
  Executor exec;
  std::string served;
  std::optional<Error> downloadErr, allowErr;
  bool allow = true;
  int downloads = 0, approvals = 0, clockReads = 0, chunksAccepted = 0;
  std::string seenFolder;
  unsigned seenFolderMode = 0, seenFileMode = 0;
};

// Allow is not a driver call, so approval does not appear between Verify and Install in calls;
// approvals counts it instead.
TEST_F(ExecutorTest, InstallsAbsentApplication) {
  auto r = run();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->ObservedVersion, "2.0");
  EXPECT_FALSE(r->RestartRequired);
  EXPECT_EQ(r->Message, "install verified for Example");
  EXPECT_EQ(driver->calls, (std::vector<std::string>{"Current", "Verify", "Install", "Current"}));
  EXPECT_EQ(driver->installerSeen, kArtifact);
  EXPECT_EQ(approvals, 1);
  EXPECT_EQ(seenFolder.rfind("tavrin-package-", 0), 0u) << seenFolder;
  EXPECT_GT(seenFolder.size(), std::string("tavrin-package-").size());
  EXPECT_EQ(seenFolderMode, 0700u);
  EXPECT_EQ(seenFileMode, 0600u);
}

// needInstall is false, so the package flag alone does not make RestartRequired true. Approval is
// still asked once.
TEST_F(ExecutorTest, InstallOfInstalledVersionDownloadsNothing) {
  driver->state = {"2.0", true};
  driver->installRestart = true;  // never asked: the installer does not run
  pkg.RestartRequired = true;
  auto r = run();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(downloads, 0);
  EXPECT_EQ(approvals, 1);
  EXPECT_EQ(driver->calls, (std::vector<std::string>{"Current", "Current"}));
  EXPECT_EQ(r->Message, "install verified for Example");
  EXPECT_FALSE(r->RestartRequired);
}

TEST_F(ExecutorTest, UpdateOfOlderVersionInstalls) {
  pkg.Operation = "update";
  pkg.RestartRequired = true;
  driver->state = {"1.9", true};
  auto r = run();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(downloads, 1);
  EXPECT_EQ(r->Message, "update verified for Example");
  EXPECT_EQ(r->ObservedVersion, "2.0");
  EXPECT_TRUE(r->RestartRequired);
}

// "2.0.0" and "2.0" compare unequal as strings, so calls goes Current, Verify, Install.
TEST_F(ExecutorTest, VersionComparisonIsExact) {
  driver->state = {"2.0.0", true};
  auto r = run();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(downloads, 1);
  EXPECT_EQ(driver->calls[2], "Install");
}

// The update check comes straight after the first Current, before both the download and approval.
TEST_F(ExecutorTest, UpdateOfAbsentApplicationIsRefusedBeforeDownload) {
  pkg.Operation = "update";
  auto r = run();
  expectError(r, "application is absent; use install instead");
  EXPECT_EQ(downloads, 0);
  EXPECT_EQ(approvals, 0);
}

// Removing an absent application calls no Remove and needs no restart, but still asks approval. It
// passes the read-back because nothing is present.
TEST_F(ExecutorTest, RemovalRestartRules) {
  struct Case {
    const char* name;
    bool present, restartRequired, driverRestart;
    bool wantRemove, wantRestart;
  } cases[] = {
      {"present, flag set", true, true, false, true, true},
      {"present, no flag", true, false, false, true, false},
      {"present, driver asks", true, false, true, true, true},
      {"absent, flag set", false, true, false, false, false},
  };
  for (const auto& c : cases) {
    // A fresh driver for each case keeps state and calls from leaking; approvals is compared
    // against its value before the case.
    auto d = std::make_shared<FakeDriver>();
    d->state = c.present ? Installed{"1.0", true} : Installed{};
    d->removeRestart = c.driverRestart;
    exec.Driver = d;
    pkg.Operation = "remove";
    pkg.RestartRequired = c.restartRequired;
    int approvalsBefore = approvals;
    auto r = run();
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
    EXPECT_EQ(approvals, approvalsBefore + 1) << c.name;
    bool removed = std::find(d->calls.begin(), d->calls.end(), "Remove") != d->calls.end();
    EXPECT_EQ(removed, c.wantRemove) << c.name;
    EXPECT_EQ(r->RestartRequired, c.wantRestart) << c.name;
    EXPECT_EQ(r->Message, "remove verified for Example");
    // After removal the state is Installed{}, so the observed version is empty.
    EXPECT_EQ(r->ObservedVersion, "");
  }
  EXPECT_EQ(downloads, 0);
}

TEST_F(ExecutorTest, InstallerRestartWinsOverFlag) {
  driver->installRestart = true;
  auto r = run();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_TRUE(r->RestartRequired);
}

// Only day 1 is allowed, so the first window check fails before any driver call.
TEST_F(ExecutorTest, OutsideWindowAtStartTouchesNothing) {
  pkg.MaintenanceWindow = {"", {1}, 600, 660};  // Mondays only; the clock says Wednesday
  auto r = run();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrOutsideWindow));
  EXPECT_EQ(r.error().Message(), "deployment is outside its maintenance window or paused");
  EXPECT_TRUE(driver->calls.empty());
  EXPECT_EQ(downloads, 0);
  EXPECT_EQ(approvals, 0);
}

// The first clock read (630 minutes) falls inside 600 to 660; every later read returns 690,
// outside it. The start check passes and the check after the download fails.
TEST_F(ExecutorTest, WindowClosingDuringDownloadStopsBeforeApproval) {
  // Thursday 1970-01-01 10:30 UTC, then 11:30 after the download.
  pkg.MaintenanceWindow = {"", {4}, 600, 660};
  exec.Now = [this] {
    ++clockReads;
    return Time(std::chrono::minutes(clockReads == 1 ? 630 : 690));
  };
  auto r = run();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrOutsideWindow));
  EXPECT_EQ(downloads, 1);
  EXPECT_EQ(approvals, 0);
  EXPECT_EQ(driver->calls, (std::vector<std::string>{"Current", "Verify"}));
}

// A refused approval stops before Install and carries ErrOutsideWindow.
TEST_F(ExecutorTest, ApprovalRefusedIsOutsideWindow) {
  allow = false;
  auto r = run();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrOutsideWindow));
  EXPECT_EQ(driver->calls, (std::vector<std::string>{"Current", "Verify"}));
}

// An error from the approval call itself is returned as it is, not turned into ErrOutsideWindow.
TEST_F(ExecutorTest, ApprovalFailureKeepsItsText) {
  allowErr = Error("package start HTTP 500");
  auto r = run();
  expectError(r, "package start HTTP 500");
  EXPECT_EQ(driver->calls, (std::vector<std::string>{"Current", "Verify"}));
}

TEST_F(ExecutorTest, ArtifactChecksStopBeforeTheInstaller) {
  struct Case {
    const char* name;
    std::function<void(ExecutorTest&)> setup;
    const char* want;
  } cases[] = {
      {"one byte more", [](ExecutorTest& t) { t.served = kArtifact + "!"; },
       "approved package download failed"},
      {"much more", [](ExecutorTest& t) { t.served = kArtifact + std::string(4096, 'x'); },
       "approved package download failed"},
      {"one byte less",
       [](ExecutorTest& t) {
         // The digest is recomputed for the shorter bytes, so only the size check catches it:
         // Remaining() is 1.
         t.served = kArtifact.substr(0, kArtifact.size() - 1);
         t.pkg.SHA256 = crypto::Sha256Hex(t.served);
       },
       "package SHA-256 or size mismatch; nothing installed"},
      {"nothing served", [](ExecutorTest& t) { t.served.clear(); },
       "package SHA-256 or size mismatch; nothing installed"},
      {"other bytes, same size", [](ExecutorTest& t) { t.served[3] ^= 1; },
       "package SHA-256 or size mismatch; nothing installed"},
      {"digest in upper case",
       [](ExecutorTest& t) {
         // The comparison is exact against lowercase hex, so upper-casing an otherwise correct
         // digest is enough to fail.
         for (auto& ch : t.pkg.SHA256) ch = static_cast<char>(std::toupper(ch));
       },
       "package SHA-256 or size mismatch; nothing installed"},
      {"transport failure",
       [](ExecutorTest& t) { t.downloadErr = Error("package download HTTP 404"); },
       "approved package download failed"},
      {"signature refused",
       [](ExecutorTest& t) {
         // A Verify error is returned unwrapped, so its own text is the message.
         t.driver->verifyErr =
             Error("PKG signature verification failed; use a trusted signed package");
       },
       "PKG signature verification failed; use a trusted signed package"},
  };
  // Resets everything the cases change, since they all share one fixture.
  for (const auto& c : cases) {
    driver->calls.clear();
    served = kArtifact;
    pkg.SHA256 = crypto::Sha256Hex(kArtifact);
    downloadErr.reset();
    driver->verifyErr.reset();
    approvals = 0;
    c.setup(*this);
    auto r = run();
    SCOPED_TRACE(c.name);
    expectError(r, c.want);
    EXPECT_EQ(approvals, 0);
    EXPECT_EQ(std::find(driver->calls.begin(), driver->calls.end(), "Install"),
              driver->calls.end());
  }
}

// 758 bytes are served against a limit of 58. Eight pieces make 56 bytes and leave 2; the ninth
// 7-byte piece is refused whole. The download error wraps the sink's error as its Cause.
TEST_F(ExecutorTest, OversizeStopsAtTheFirstChunkPastTheBound) {
  served = kArtifact + std::string(700, 'x');
  auto r = run();
  expectError(r, "approved package download failed");
  ASSERT_NE(r.error().Cause(), nullptr);
  EXPECT_EQ(r.error().Cause()->Message(), "package exceeds signed size");
  // Chunks of 7: every whole chunk that fits, and not one more.
  EXPECT_EQ(chunksAccepted, static_cast<int>(kArtifact.size() / 7));
}

// The first case fails at the opening Current call. The others reach the installer or the
// read-back.
TEST_F(ExecutorTest, DriverFailuresAreReturned) {
  struct Case {
    const char* name;
    std::function<void(FakeDriver&)> setup;
    const char* want;
  } cases[] = {
      {"current fails",
       [](FakeDriver& d) { d.currentErr = Error("application version unavailable"); },
       "application version unavailable"},
      {"installer fails", [](FakeDriver& d) { d.installErr = Error("macOS installer failed"); },
       "macOS installer failed"},
      {"another version afterwards",
       [](FakeDriver& d) {
         // The installer succeeds but leaves a different version, so the read-back check fails.
         d.afterInstall = Installed{"1.9", true};
       },
       "installer finished but application verification failed"},
      {"no bundle afterwards", [](FakeDriver& d) { d.afterInstall = Installed{}; },
       "installer finished but application verification failed"},
  };
  for (const auto& c : cases) {
    auto d = std::make_shared<FakeDriver>();
    c.setup(*d);
    exec.Driver = d;
    SCOPED_TRACE(c.name);
    expectError(run(), c.want);
  }
}

// The second run starts from the same driver, still present because removeLeavesApp kept it. This
// time Remove's own error is returned.
TEST_F(ExecutorTest, RemovalThatLeavesTheAppFailsVerification) {
  pkg.Operation = "remove";
  driver->state = {"1.0", true};
  driver->removeLeavesApp = true;
  expectError(run(), "installer finished but application verification failed");
  driver->removeErr = Error("application bundle could not be removed");
  expectError(run(), "application bundle could not be removed");
}

// With a zero timeout the context is already done. Executor does no cancellation check before the
// download, so the fake download returns the deadline error at its first piece. That error is
// wrapped, and the test expects it still to report a deadline.
TEST_F(ExecutorTest, TimeLimitDuringDownloadRemovesTheFolder) {
  auto ctx = Context::Background().WithTimeout(std::chrono::milliseconds(0));
  ASSERT_TRUE(ctx.Done());
  auto r = run(ctx);
  expectError(r, "approved package download failed");
  EXPECT_TRUE(r.error().IsDeadline());
  EXPECT_EQ(approvals, 0);
}

// No download is needed, so the first cancellation check before Allow stops the run, and no
// approval is asked.
TEST_F(ExecutorTest, CancelledRunChangesNothingEvenWhenAlreadyCurrent) {
  driver->state = {"2.0", true};
  auto c = Context::Background().WithCancel();
  c.cancel();
  auto r = run(c.ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().IsCanceled());
  EXPECT_EQ(approvals, 0);
}

// mkdir fails and the system error names the missing path. The download is never reached.
TEST_F(ExecutorTest, MissingTempDirIsAnError) {
  exec.TempDir = tmp / "missing";
  auto r = exec.Execute(Context::Background(), pkg);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("missing"), std::string::npos) << r.error().Message();
  EXPECT_EQ(downloads, 0);
}

// Limit 5: "abc" leaves 2, "def" is refused whole, "de" fits exactly, "f" is refused and the empty
// chunk is still accepted.
TEST(BoundedSink, RefusesAWholeChunkThatWouldOverrun) {
  struct Collect : Sink {
    std::string got;
    Status Write(std::string_view c) override {
      got += c;
      return Ok();
    }
  } inner;
  BoundedSink b(inner, 5);
  ASSERT_TRUE(b.Write("abc").has_value());
  auto s = b.Write("def");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "package exceeds signed size");
  EXPECT_EQ(inner.got, "abc");
  EXPECT_EQ(b.Remaining(), 2);
  ASSERT_TRUE(b.Write("de").has_value());
  EXPECT_EQ(b.Remaining(), 0);
  EXPECT_FALSE(b.Write("f").has_value());
  EXPECT_TRUE(b.Write("").has_value());
  EXPECT_EQ(inner.got, "abcde");
}

// Any name starting with the prefix is removed, even with a short suffix; other files and folders
// stay.
TEST(RemoveStaleDownloads, OnlyOurFolders) {
  TempDir tmp;
  testing::WriteFile(tmp / "tavrin-package-0011/approved.pkg", "x");
  testing::WriteFile(tmp / "tavrin-package-ff/approved.pkg", "x");
  testing::WriteFile(tmp / "agent.json", "{}");
  std::filesystem::create_directory(tmp / "other");
  RemoveStaleDownloads(tmp.path());
  auto left = listDir(tmp.path());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"agent.json", "other"}));
}

}  // namespace
}  // namespace tavrin::software
