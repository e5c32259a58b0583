/*
 * Exercises MacDriver against a fake machine that lives in a temporary directory: FakeMac records
 * every tool run with its program path and arguments, and fake applications and packages are built
 * from JSON manifests. The fixture prefixes both the tool table and the target paths with the fake
 * root, so plutil, pkgutil, installer and app_path all resolve inside the temporary tree. Tests
 * usually call ClearCalls just before the action under test, so that callsOf sees only the runs
 * that action made. EndToEndTest then puts the same driver under an Executor, with an in-memory
 * download.
 */
#include "software/macdriver.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/proc.h"
#include "testing/fakemac/fakemac.h"
#include "testing/fakemac/fakepkg.h"
#include "testing/testsupport.h"

namespace tavrin::software {
namespace {

using nlohmann::json;
using testing::FakeMac;
using testing::TempDir;

// The package's app_path as the target system sees it; tests reach the real location on disk
// through mac.Path, which adds the fake root.
const std::string kApp = "/Applications/Example.app";

class MacDriverTest : public ::testing::Test {
 public:
  // Members are built in declaration order, so root and work exist before FakeMac is constructed
  // on root's path; the driver takes the fake root twice, once for the tool table and once as the
  // prefix for target paths.
  MacDriverTest() : mac(root.path()), driver(platform::WithRoot(mac.root()), mac.root()) {
    pkg.TargetID = 1;
    pkg.PackageID = 2;
    pkg.Operation = "install";
    pkg.Name = "Example";
    pkg.Version = "2.0";
    pkg.Platform = "macos";
    pkg.Identifier = "com.example.app";
    pkg.AppPath = kApp;
    // An empty zone means UTC, and the end minute is exclusive, so Contains is true every day
    // except during the minute 23:59.
    pkg.MaintenanceWindow = {"", {1, 2, 3, 4, 5, 6, 7}, 0, 1439};
  }

  // The path defaults to the approved kApp; the link tests pass another path so that a
  // genuine-looking bundle can sit elsewhere.
  void writeApp(const json& info, const std::string& path = kApp) {
    fakemac::WriteFakeApp(mac.root(), path, info);
  }
  // The returned path is the exact string the driver passes to pkgutil and installer, which is why
  // the call assertions compare against it.
  std::string writePkg(const json& manifest, const std::string& name = "approved.pkg") {
    std::string p = work / name;
    testing::WriteFile(p, fakemac::MakeFakePkg(manifest), 0600);
    return p;
  }
  // A manifest fragment telling the fake installer where to place a bundle and which Info.plist
  // keys to give it; only the impostor test overrides the approved identifier.
  static json bundle(const std::string& version, const std::string& id = "com.example.app") {
    return {{"path", kApp},
            {"info", {{"CFBundleIdentifier", id}, {"CFBundleShortVersionString", version}}}};
  }
  // Keeps the argument arrays, in run order, of the calls whose recorded tool equals the
  // unprefixed program path, such as "/usr/bin/plutil".
  std::vector<json> callsOf(const std::string& tool) {
    std::vector<json> out;
    for (auto& c : mac.Calls()) {
      if (c["tool"] == tool) out.push_back(c["args"]);
    }
    return out;
  }

  TempDir root, work;
  FakeMac mac;
  MacDriver driver;
  Package pkg;
  Context ctx = Context::Background();
};

TEST_F(MacDriverTest, CurrentReadsIdentityAndVersion) {
  struct Case {
    const char* name;
    json info;
    const char* wantVersion;  // nullptr when an error is expected
    const char* wantError;
  } cases[] = {
      {"short version",
       {{"CFBundleIdentifier", "com.example.app"},
        {"CFBundleShortVersionString", "2.0"},
        {"CFBundleVersion", "200"}},
       "2.0",
       nullptr},
      {"empty short version falls back",
       {{"CFBundleIdentifier", "com.example.app"},
        {"CFBundleShortVersionString", ""},
        {"CFBundleVersion", "200"}},
       "200",
       nullptr},
      {"only bundle version",
       {{"CFBundleIdentifier", "com.example.app"}, {"CFBundleVersion", "7"}},
       "7",
       nullptr},
      {"value trimmed",
       {{"CFBundleIdentifier", "com.example.app"}, {"CFBundleShortVersionString", " 2.1 "}},
       "2.1",
       nullptr},
      {"no version keys",
       {{"CFBundleIdentifier", "com.example.app"}},
       nullptr,
       "application version unavailable"},
      {"other identifier",
       {{"CFBundleIdentifier", "com.example.other"}, {"CFBundleShortVersionString", "2.0"}},
       nullptr,
       "installed bundle identity does not match the approved application"},
      {"identifier differs in case",
       {{"CFBundleIdentifier", "com.Example.app"}, {"CFBundleShortVersionString", "2.0"}},
       nullptr,
       "installed bundle identity does not match the approved application"},
      {"no identifier",
       {{"CFBundleShortVersionString", "2.0"}},
       nullptr,
       "installed bundle identity does not match the approved application"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case rebuilds the bundle from nothing, so that a key written by an earlier case cannot
    // satisfy a later one.
    std::filesystem::remove_all(mac.Path(kApp));
    writeApp(c.info);
    auto r = driver.Current(ctx, pkg);
    if (c.wantVersion != nullptr) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_TRUE(r->Present);
      EXPECT_EQ(r->Version, c.wantVersion);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.wantError);
    }
  }
}

// The identity is read first and the version second; each call has the plist path as a single
// argument element, so a path with spaces cannot be split into several arguments.
TEST_F(MacDriverTest, CurrentRunsPlutilWithAnArgumentVector) {
  writeApp({{"CFBundleIdentifier", "com.example.app"}, {"CFBundleShortVersionString", "2.0"}});
  mac.ClearCalls();
  ASSERT_TRUE(driver.Current(ctx, pkg).has_value());
  auto calls = callsOf("/usr/bin/plutil");
  ASSERT_EQ(calls.size(), 2u);
  std::string plist = mac.Path(kApp) + "/Contents/Info.plist";
  EXPECT_EQ(calls[0], json({"-extract", "CFBundleIdentifier", "raw", "-o", "-", plist}));
  EXPECT_EQ(calls[1], json({"-extract", "CFBundleShortVersionString", "raw", "-o", "-", plist}));
}

// A missing app_path counts as not installed: success with Present false and an empty version,
// decided before any tool runs.
TEST_F(MacDriverTest, AbsentApplicationRunsNoTool) {
  mac.ClearCalls();
  auto r = driver.Current(ctx, pkg);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_FALSE(r->Present);
  EXPECT_EQ(r->Version, "");
  EXPECT_TRUE(mac.Calls().empty());
}

// The same refusal message covers a symbolic link and a plain file; only a real directory at the
// path itself is accepted.
TEST_F(MacDriverTest, OnlyARealDirectoryAtThePathCounts) {
  const json info = {{"CFBundleIdentifier", "com.example.app"},
                     {"CFBundleShortVersionString", "2.0"}};
  writeApp(info, "/Applications/Real.app");
  const std::string want = "application path is not a regular application directory";

  // A link to another, genuine-looking bundle.
  std::filesystem::create_directory_symlink(mac.Path("/Applications/Real.app"), mac.Path(kApp));
  auto r = driver.Current(ctx, pkg);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), want);
  // Removal refuses too and leaves both the link and its target alone.
  auto rm = driver.Remove(ctx, pkg);
  // Remove goes through the same check as Current, so it fails with that message before it deletes
  // anything.
  ASSERT_FALSE(rm.has_value());
  EXPECT_EQ(rm.error().Message(), want);
  EXPECT_TRUE(std::filesystem::is_symlink(mac.Path(kApp)));
  EXPECT_TRUE(testing::Exists(mac.Path("/Applications/Real.app/Contents/Info.plist")));

  // A plain file.
  std::filesystem::remove(mac.Path(kApp));
  // A regular file in place of the bundle directory is refused with the same wording as a link.
  testing::WriteFile(mac.Path(kApp), "not a bundle");
  r = driver.Current(ctx, pkg);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), want);
}

// Here the final path element is a real directory, but its parent /Applications is a link, so the
// resolved location differs from app_path and the bundle must still be refused; a separate FakeMac
// is needed because the fixture's /Applications is a real directory.
TEST_F(MacDriverTest, BundleReachedThroughALinkedFolderResolvesElsewhere) {
  TempDir other;
  FakeMac linked(other.path());
  std::filesystem::remove_all(linked.Path("/Applications"));
  std::filesystem::create_directories(linked.Path("/Elsewhere"));
  std::filesystem::create_directory_symlink(linked.Path("/Elsewhere"),
                                            linked.Path("/Applications"));
  fakemac::WriteFakeApp(
      linked.root(), kApp,
      {{"CFBundleIdentifier", "com.example.app"}, {"CFBundleShortVersionString", "2.0"}});
  // This driver is rooted in the linked machine, so its target paths pass through the linked
  // folder.
  MacDriver d(platform::WithRoot(linked.root()), linked.root());
  auto r = d.Current(ctx, pkg);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "application path is not a regular application directory");
}

// Every input, including a missing file and a non-package, runs pkgutil exactly once with the path
// as given; every refusal, whatever its cause, carries the same message.
TEST_F(MacDriverTest, VerifyAcceptsOnlySignedPackages) {
  struct Case {
    const char* name;
    std::function<std::string()> make;
    bool ok;
  } cases[] = {
      {"signed",
       [&] {
         return writePkg({{"signed", true}});
       },
       true},
      {"unsigned",
       [&] {
         return writePkg({{"signed", false}});
       },
       false},
      {"no signature field", [&] { return writePkg(json::object()); }, false},
      {"not a package",
       [&] {
         // The length 9 keeps the two leading bytes, NUL included; built from the literal alone,
         // the string would end at the first NUL.
         testing::WriteFile(work / "junk.pkg", std::string("\x00\x01garbage", 9));
         return work / "junk.pkg";
       },
       false},
      {"missing file", [&] { return work / "missing.pkg"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mac.ClearCalls();
    std::string path = c.make();
    Status s = driver.Verify(ctx, pkg, path);
    EXPECT_EQ(s.has_value(), c.ok);
    if (!s) {
      EXPECT_EQ(s.error().Message(),
                "PKG signature verification failed; use a trusted signed package");
    }
    auto calls = callsOf("/usr/sbin/pkgutil");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], json({"--check-signature", path}));
  }
}

// Only RequireRestart and RecommendRestart report a restart, and RequireLogout does not. Each
// install runs installer twice: first a RestartAction query, then the install with target "/". The
// target is not prefixed with the fake root, because the installer itself works on the machine.
TEST_F(MacDriverTest, InstallPlacesTheBundleAndReportsRestart) {
  struct Case {
    const char* action;
    bool restart;
  } cases[] = {{"None", false},
               {"RequireRestart", true},
               {"RecommendRestart", true},
               {"RequireLogout", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    // Removing the bundle first proves that this round's install placed it, and that it is not
    // left over from the previous case.
    std::filesystem::remove_all(mac.Path(kApp));
    mac.ClearCalls();
    std::string path = writePkg({{"signed", true},
                                 {"package_id", "com.example.app.pkg"},
                                 {"version", "2.0"},
                                 {"restart_action", c.action},
                                 {"bundle", bundle("2.0")}});
    auto r = driver.Install(ctx, pkg, path);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(*r, c.restart);
    auto calls = callsOf("/usr/sbin/installer");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], json({"-query", "RestartAction", "-pkg", path}));
    EXPECT_EQ(calls[1], json({"-pkg", path, "-target", "/"}));
    auto now = driver.Current(ctx, pkg);
    ASSERT_TRUE(now.has_value()) << now.error().Message();
    EXPECT_TRUE(now->Present);
    EXPECT_EQ(now->Version, "2.0");
  }
  // Four installs of the same package id and version leave exactly one receipt, so a repeated
  // install replaces its receipt instead of adding another.
  auto receipts = mac.Machine()["pkg_receipts"];
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0]["package_id"], "com.example.app.pkg");
  EXPECT_EQ(receipts[0]["version"], "2.0");
}

// When the installer fails, the error carries a fixed message and the application path never
// appears.
TEST_F(MacDriverTest, InstallerFailureChangesNothing) {
  std::string path =
      writePkg({{"signed", true}, {"install_fails", true}, {"bundle", bundle("2.0")}});
  auto r = driver.Install(ctx, pkg, path);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "macOS installer failed");
  EXPECT_FALSE(testing::Exists(mac.Path(kApp)));
}

// The fault makes the fake installer sleep 20 seconds before exiting 0; the 300 ms context
// deadline stops it first. The message is the same as for an ordinary failure, and IsDeadline is
// what tells the two apart.
TEST_F(MacDriverTest, InstallerIsStoppedAtTheTimeLimit) {
  json m = mac.Machine();
  m["faults"]["/usr/sbin/installer"] = {{"sleep_ms", 20000}, {"exit", 0}};
  mac.SetMachine(m);
  std::string path = writePkg({{"signed", true}, {"bundle", bundle("2.0")}});
  auto limited = Context::Background().WithTimeout(std::chrono::milliseconds(300));
  auto r = driver.Install(limited, pkg, path);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "macOS installer failed");
  EXPECT_TRUE(r.error().IsDeadline());
}

// Remove reports false (no restart) both when there is nothing to remove and when it did remove; a
// bundle with another identity makes it fail, and the bundle stays.
TEST_F(MacDriverTest, RemoveDeletesOnlyTheApprovedBundle) {
  // Absent: nothing to do.
  auto r = driver.Remove(ctx, pkg);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_FALSE(*r);

  // Another application at the path stays.
  writeApp({{"CFBundleIdentifier", "com.example.other"}, {"CFBundleShortVersionString", "1"}});
  r = driver.Remove(ctx, pkg);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "installed bundle identity does not match the approved application");
  EXPECT_TRUE(testing::Exists(mac.Path(kApp) + "/Contents/Info.plist"));

  // The approved one goes, with everything below it.
  std::filesystem::remove_all(mac.Path(kApp));
  writeApp({{"CFBundleIdentifier", "com.example.app"}, {"CFBundleShortVersionString", "1"}});
  // The extra file below Contents shows that removal is recursive and is not limited to the plist.
  testing::WriteFile(mac.Path(kApp) + "/Contents/MacOS/Example", "binary");
  r = driver.Remove(ctx, pkg);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_FALSE(*r);
  EXPECT_FALSE(testing::Exists(mac.Path(kApp)));
}

// The fake pkgutil is run directly, through proc::Run with its prefixed path, to show that it
// reads the receipts the fake installer wrote.
TEST_F(MacDriverTest, PkgutilListsReceiptsTheInstallerWrote) {
  std::string path = writePkg({{"signed", true},
                               {"package_id", "com.example.app.pkg"},
                               {"version", "2.0"},
                               {"bundle", bundle("2.0")}});
  ASSERT_TRUE(driver.Install(ctx, pkg, path).has_value());
  proc::Options o;
  o.argv = {mac.Path("/usr/sbin/pkgutil"), "--pkg-info", "com.example.app.pkg"};
  auto info = proc::Run(ctx, o);
  ASSERT_TRUE(info.ok()) << info.err;
  // rfind with position 0 only matches at the start, so comparing the result with 0 tests for a
  // prefix; the output may have further lines after these.
  EXPECT_EQ(info.out.rfind("package-id: com.example.app.pkg\nversion: 2.0\nvolume: /\n", 0), 0u)
      << info.out;
  o.argv = {mac.Path("/usr/sbin/pkgutil"), "--pkgs"};
  auto pkgs = proc::Run(ctx, o);
  EXPECT_EQ(pkgs.out, "com.example.app.pkg\n");
}

// The executor over the macOS driver against the fake machine: the download
// is a fake package whose installation makes the application appear.
class EndToEndTest : public MacDriverTest {
 public:
  // The digest and size come from the artifact itself, so the package record always matches what
  // Download delivers; Allow always permits the run, and after Execute the temporary directory
  // must be empty whether the run succeeded or failed.
  Result<Outcome> deploy(const json& manifest) {
    std::string artifact = fakemac::MakeFakePkg(manifest, 1000);
    pkg.SHA256 = crypto::Sha256Hex(artifact);
    pkg.SizeBytes = static_cast<int64_t>(artifact.size());
    Executor e;
    e.Driver = std::make_shared<MacDriver>(platform::WithRoot(mac.root()), mac.root());
    e.TempDir = state.path();
    // The artifact is streamed in 256-byte pieces, the last one shorter because substr clamps at
    // the end; any failing Write aborts the download with that status.
    e.Download = [artifact](const Context&, Sink& sink) -> Status {
      for (size_t i = 0; i < artifact.size(); i += 256) {
        Status s = sink.Write(std::string_view(artifact).substr(i, 256));
        if (!s) return s;
      }
      return Ok();
    };
    e.Allow = [](const Context&) -> Result<bool> { return true; };
    auto r = e.Execute(ctx, pkg);
    EXPECT_TRUE(std::filesystem::is_empty(state.path()));
    return r;
  }
  TempDir state;
};

// One machine goes through install, update and remove; pkg.Version is changed before the update,
// so that the verification after the install compares against 2.1.
TEST_F(EndToEndTest, InstallUpdateRemove) {
  auto r =
      deploy({{"signed", true}, {"restart_action", "RecommendRestart"}, {"bundle", bundle("2.0")}});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->ObservedVersion, "2.0");
  EXPECT_TRUE(r->RestartRequired);
  EXPECT_EQ(r->Message, "install verified for Example");

  pkg.Operation = "update";
  pkg.Version = "2.1";
  r = deploy({{"signed", true}, {"bundle", bundle("2.1")}});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->ObservedVersion, "2.1");
  EXPECT_FALSE(r->RestartRequired);

  pkg.Operation = "remove";
  r = deploy({{"signed", true}});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Message, "remove verified for Example");
  EXPECT_FALSE(testing::Exists(mac.Path(kApp)));
}

// The signature check comes before the installer: a refused signature means no installer run at
// all, and no bundle.
TEST_F(EndToEndTest, UnsignedPackageNeverReachesTheInstaller) {
  mac.ClearCalls();
  auto r = deploy({{"signed", false}, {"bundle", bundle("2.0")}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "PKG signature verification failed; use a trusted signed package");
  EXPECT_TRUE(callsOf("/usr/sbin/installer").empty());
  EXPECT_FALSE(testing::Exists(mac.Path(kApp)));
}

// A wrong version and a missing bundle both give the executor's generic verification error, while
// a wrong identifier surfaces Current's own identity message.
TEST_F(EndToEndTest, InstalledVersionIsVerified) {
  auto r = deploy({{"signed", true}, {"bundle", bundle("1.9")}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "installer finished but application verification failed");
  r = deploy({{"signed", true}});  // installs nothing at all
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "installer finished but application verification failed");
  r = deploy({{"signed", true}, {"bundle", bundle("2.0", "com.example.impostor")}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "installed bundle identity does not match the approved application");
}

}  // namespace
}  // namespace tavrin::software
