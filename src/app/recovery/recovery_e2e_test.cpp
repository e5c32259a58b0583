// The built desktop app in its recovery mode against the fake machine: run
// directly with a request on standard input, and through the daemon's own
// recovery step, which picks the UID, hands the request over and re-checks the
// account afterwards.
#include <unistd.h>

#include <climits>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/proc.h"
#include "testing/fakemac/fakemac.h"
#include "testing/testsupport.h"
#include "wipe/recovery.h"

// The process environment, copied by envWithRoot so each child inherits it plus the fake root.
extern char** environ;

namespace tavrin::app::recovery {
namespace {

namespace fsys = std::filesystem;
using Json = nlohmann::json;
using ::tavrin::testing::FakeMac;
using ::tavrin::testing::TempDir;

constexpr const char* kName = "tavrin-r-a1b2c3d4e5f6";
// Holds a non-ASCII letter, so the request carries multi-byte UTF-8 and the password searches look
// for those exact bytes.
constexpr const char* kPassword = "Zebra-\u00e9clair-staple-9";

std::string appBinary() { return ::tavrin::testing::BinDir() + "/tavrin-agent"; }

// The caller's environment with the fake machine's root added.
std::vector<std::string> envWithRoot(const std::string& root) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // rfind at position 0 is a prefix test. Any inherited TAVRIN_TEST_ROOT is dropped, so the
    // child sees exactly one, pointing at this machine.
    if (std::string(*e).rfind("TAVRIN_TEST_ROOT=", 0) != 0) env.emplace_back(*e);
  }
  env.push_back("TAVRIN_TEST_ROOT=" + root);
  return env;
}

std::string request(const std::string& password, int64_t uid, const std::string& name) {
  // nlohmann::json keeps object keys sorted, so the dump always lists password, uid, username in
  // that order.
  return Json{{"password", password}, {"uid", uid}, {"username", name}}.dump();
}

Json machine() {
  // UIDs 0, 501 and 502 are taken, so 503 is the first free one and the daemon test expects it.
  // Only root is listed in the admin group.
  return Json::parse(R"({
    "users": [
      {"name": "root", "uid": 0, "gid": 0, "home": "/var/root"},
      {"name": "alice", "uid": 501, "gid": 20, "home": "/Users/alice", "admin": true},
      {"name": "bob", "uid": 502, "gid": 20, "home": "/Users/bob"}
    ],
    "groups": [{"name": "admin", "gid": 80, "members": ["root"]}]
  })");
}

struct Machine {
  TempDir dir;
  std::string root;
  std::unique_ptr<FakeMac> mac;
  explicit Machine(const Json& m = machine()) {
    char buf[PATH_MAX];
    root = ::realpath(dir.path().c_str(), buf) != nullptr ? std::string(buf) : dir.path();
    mac = std::make_unique<FakeMac>(root, m);
  }
  // prefix goes before the binary so a run can be wrapped, as the unprivileged test does with
  // setpriv. The request goes on standard input, and the child gets the fake root in its
  // environment.
  proc::Result runApp(const std::string& input, std::vector<std::string> prefix = {}) const {
    proc::Options o;
    o.argv = std::move(prefix);
    o.argv.push_back(appBinary());
    o.argv.push_back("--create-recovery-admin");
    o.stdinData = input;
    o.env = envWithRoot(root);
    o.timeout = std::chrono::seconds(60);
    return proc::Run(Context::Background(), o);
  }
  Json user(const std::string& name) const {
    const Json machine = mac->Machine();
    for (const auto& u : machine["users"]) {
      if (u.value("name", "") == name) return u;
    }
    return nullptr;
  }
  std::vector<std::string> subcommands() const {
    std::vector<std::string> out;
    for (const auto& c : mac->Calls()) {
      std::string tool = c.value("tool", "");
      // Each dscl call is reduced to its second argument, the subcommand such as -read, and each
      // other tool to its path. This gives a sequence that can be compared as a whole.
      out.push_back(tool == "/usr/bin/dscl" ? c["args"][1].get<std::string>() : tool);
    }
    return out;
  }
  void expectPasswordNowhere(const std::string& password) const {
    // Scans every regular file under the fake root for the password's bytes.
    for (const auto& e : fsys::recursive_directory_iterator(root)) {
      if (!e.is_regular_file()) continue;
      EXPECT_EQ(::tavrin::testing::ReadFile(e.path()).find(password), std::string::npos) << e.path();
    }
  }
};

TEST(RecoveryMode, CreatesTheAccountAndPrintsNothing) {
  Machine m;
  // A valid request with a free name and UID must exit 0 and print nothing on either stream.
  proc::Result r = m.runApp(request(kPassword, 503, kName));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");

  Json u = m.user(kName);
  ASSERT_TRUE(u.is_object());
  EXPECT_EQ(u["uid"], 503);
  EXPECT_EQ(u["gid"], 20);
  EXPECT_EQ(u["home"], std::string("/Users/") + kName);
  EXPECT_EQ(u["shell"], "/bin/zsh");
  EXPECT_EQ(u["real_name"], "Tavrin Recovery Administrator");
  EXPECT_TRUE(fsys::is_directory(m.root + "/Users/" + kName));
  bool member = false;
  const Json after = m.mac->Machine();
  for (const auto& g : after["groups"]) {
    if (g["name"] == "admin") {
      for (const auto& x : g["members"]) member = member || x == kName;
    }
  }
  EXPECT_TRUE(member);
  // The exact tool sequence of a successful run; any added, dropped or reordered call changes it.
  EXPECT_EQ(m.subcommands(),
            (std::vector<std::string>{"-read", "-search", "-create", "-create", "-create", "-create",
                                      "-create", "-create", "-create", "-passwd", "-read", "-append",
                                      "-read", "-read", "-authonly", "-read", "/usr/sbin/createhomedir"}));
  m.expectPasswordNowhere(kPassword);

  // A second run with the same name stops at the existence check and
  // changes nothing.
  const std::string before = m.mac->Machine().dump();
  // Calls are cleared first, so the sequence checked afterwards belongs to this run alone.
  m.mac->ClearCalls();
  r = m.runApp(request("another password entirely", 504, kName));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(m.mac->Machine().dump(), before);
  EXPECT_EQ(m.subcommands(), (std::vector<std::string>{"-read"}));

  // So does a run for a UID that is taken.
  m.mac->ClearCalls();
  // UID 502 is bob's, so the run gets past the name lookup and stops after the UID search.
  r = m.runApp(request(kPassword, 502, "tavrin-r-000000000001"));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(m.mac->Machine().dump(), before);
  EXPECT_EQ(m.subcommands(), (std::vector<std::string>{"-read", "-search"}));
}

TEST(RecoveryMode, EveryFailingStepExitsOneAndStops) {
  struct Case {
    std::string what;
    Json faults;        // machine["dscl_faults"]
    Json toolFaults;    // machine["faults"]
    std::string lastCall;
    bool created;
  } cases[] = {
      {"search fails", {{"-search", {{"exit", 70}}}}, {}, "-search", false},
      {"create fails", {{"-create", {{"exit", 70}}}}, {}, "-create", false},
      {"password refused", {{"-passwd", {{"exit", 70}}}}, {}, "-passwd", true},
      {"membership refused", {{"-append", {{"exit", 70}}}}, {}, "-append", true},
      {"password does not verify", {{"-authonly", {{"exit", 185}}}}, {}, "-authonly", true},
      {"home folder tool fails", {}, {{"/usr/sbin/createhomedir", {{"exit", 1}}}}, "/usr/sbin/createhomedir", true},
      {"directory tool broken", {}, {{"/usr/bin/dscl", {{"exit", 70}}}}, "-read", false},
  };
  // Each case builds a fresh machine, so faults and records from one case never leak into the
  // next.
  for (const auto& c : cases) {
    Json mj = machine();
    // Faults keyed by dscl subcommand hit only that subcommand. Faults keyed by tool path hit
    // every call of that tool, which is why the broken-dscl case ends at its first -read.
    if (!c.faults.is_null()) mj["dscl_faults"] = c.faults;
    if (!c.toolFaults.is_null()) mj["faults"] = c.toolFaults;
    Machine m(mj);
    proc::Result r = m.runApp(request(kPassword, 503, kName));
    EXPECT_EQ(r.exitCode, 1) << c.what;
    EXPECT_EQ(r.out + r.err, "") << c.what;
    auto calls = m.subcommands();
    ASSERT_FALSE(calls.empty()) << c.what;
    EXPECT_EQ(calls.back(), c.lastCall) << c.what;
    // Nothing is rolled back: a record written before the failure stays.
    EXPECT_EQ(m.user(kName).is_object(), c.created) << c.what;
    // No case gets through a successful createhomedir, so no home folder may appear.
    EXPECT_FALSE(fsys::exists(m.root + "/Users/" + kName)) << c.what;
  }
  // No admin group at all.
  Json mj = machine();
  // Empties the groups and clears every user's admin flag, so the run must fail with a -read as
  // its last call.
  mj["groups"] = Json::array();
  for (auto& u : mj["users"]) u["admin"] = false;
  Machine m(mj);
  EXPECT_EQ(m.runApp(request(kPassword, 503, kName)).exitCode, 1);
  EXPECT_EQ(m.subcommands().back(), "-read");
}

TEST(RecoveryMode, OversizedOrInvalidRequestsNeverReachTheDirectory) {
  Machine m;
  // Padded with spaces to exactly 2048 bytes, one more than kMaxRequestBytes.
  std::string big = request(kPassword, 503, kName);
  big += std::string(2048 - big.size(), ' ');
  // The empty, uid-only, five-character-password and uid-500 requests must each be refused before
  // any directory tool is started.
  for (const std::string& input : {big, std::string(""), std::string("{\"uid\":503}"),
                                   request("short", 503, kName), request(kPassword, 500, kName)}) {
    EXPECT_EQ(m.runApp(input).exitCode, 1) << input;
  }
  // Calls stays empty only if no input led the app to run dscl.
  EXPECT_TRUE(m.mac->Calls().empty());
}

TEST(RecoveryMode, UnprivilegedUserExitsOneWithoutReadingTheDirectory) {
  // When the test already runs unprivileged, the app is run as is. As root it is dropped to UID
  // and GID 65534 through setpriv.
  if (::geteuid() != 0) {
    // Already unprivileged: run as we are.
    Machine m;
    EXPECT_EQ(m.runApp(request(kPassword, 503, kName)).exitCode, 1);
    EXPECT_TRUE(m.mac->Calls().empty());
    return;
  }
  if (!fsys::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv is not installed";
  Machine m;
  // The fake machine's call record must stay writable for the check to mean
  // anything: a call the unprivileged run made would show up there.
  fsys::permissions(m.root + "/.fakemac", fsys::perms::all);
  fsys::permissions(m.root, fsys::perms::all);
  // setpriv switches the real and effective IDs and clears supplementary groups before starting
  // the app, so the app's effective user is not 0.
  proc::Result r = m.runApp(request(kPassword, 503, kName),
                            {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_TRUE(m.mac->Calls().empty());
  EXPECT_TRUE(m.user(kName).is_null());
}

TEST(RecoveryMode, DaemonCreatesAndVerifiesTheAccountThroughTheApp) {
  Machine m;
  // Tools rooted at the fake machine, with the built app substituted for the executable the daemon
  // starts.
  wipe::Tools tools = wipe::Tools::WithRoot(m.root);
  tools.paths.appExecutable = appBinary();
  std::vector<std::vector<std::string>> argvs;
  const std::string root = m.root;
  // Records each argument vector the daemon runs and adds the fake root to its environment before
  // running it for real.
  tools.run = [&argvs, root](const Context& ctx, const proc::Options& o) {
    argvs.push_back(o.argv);
    proc::Options with = o;
    with.env = envWithRoot(root);
    return proc::Run(ctx, with);
  };
  auto st = wipe::CreateRecoveryAdmin(Context::Background(), kName, kPassword, tools);
  ASSERT_TRUE(st) << st.error().Message();
  Json u = m.user(kName);
  ASSERT_TRUE(u.is_object());
  EXPECT_EQ(u["uid"], 503);  // one above the highest listed UID
  EXPECT_TRUE(fsys::is_directory(m.root + "/Users/" + kName));

  // The password appears in no argument vector and no file.
  bool ranApp = false;
  for (const auto& argv : argvs) {
    // The app must run with just its path and the mode flag, so the password can only have
    // travelled over standard input.
    ranApp = ranApp || argv == std::vector<std::string>{appBinary(), "--create-recovery-admin"};
    for (const auto& a : argv) EXPECT_EQ(a.find(kPassword), std::string::npos);
  }
  EXPECT_TRUE(ranApp);
  // The fake's own record of each tool call's arguments, which must not hold the password either.
  for (const auto& c : m.mac->Calls()) {
    for (const auto& a : c["args"]) EXPECT_EQ(a.get<std::string>().find(kPassword), std::string::npos);
  }
  m.expectPasswordNowhere(kPassword);

  // Asked again for the same name, the daemon refuses before running the app.
  argvs.clear();
  st = wipe::CreateRecoveryAdmin(Context::Background(), kName, kPassword, tools);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "recovery account already exists");
}

TEST(RecoveryMode, DaemonSeesTheAppsFailure) {
  Json mj = machine();
  // Only the group membership step fails, after the record already exists, so the daemon must
  // report the app's failure.
  mj["dscl_faults"] = {{"-append", {{"exit", 70}}}};
  Machine m(mj);
  wipe::Tools tools = wipe::Tools::WithRoot(m.root);
  tools.paths.appExecutable = appBinary();
  const std::string root = m.root;
  tools.run = [root](const Context& ctx, const proc::Options& o) {
    proc::Options with = o;
    with.env = envWithRoot(root);
    return proc::Run(ctx, with);
  };
  auto st = wipe::CreateRecoveryAdmin(Context::Background(), kName, kPassword, tools);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "recovery account creation or credential verification failed");
}

}  // namespace
}  // namespace tavrin::app::recovery
