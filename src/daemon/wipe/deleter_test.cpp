/*
 * Tests the account deleter in two ways. The first uses a fake macOS machine described as JSON,
 * where targets are planned with MacEnumerator and Plan and then deleted through NewDeleter; each
 * test checks the directory listing, the remaining processes, the files under the fake root and
 * the commands that ran. The second uses a scripted runner that fixes the exact command order and
 * the one deadline shared by an account's commands. IsLastSecureTokenHolder is also tested on its
 * own against a table of listings and answers. Each case builds its own machine or runner, so no
 * state carries from one case to the next.
 */
#include "wipe/deleter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "wipe/enumerator.h"
#include "wipe/execute.h"
#include "wipe/testutil.h"

namespace tavrin::wipe {
namespace {

namespace fsys = std::filesystem;
using ::tavrin::testing::Exists;
using ::tavrin::testing::ReadFile;
using ::tavrin::testing::WriteFile;
using testutil::Exit;
using testutil::FakeMachine;
using testutil::ScriptedRunner;
using Json = nlohmann::json;

// alice: administrator with a secure token; bob and carol: ordinary, bob with
// a token. Both have processes running.
Json baseMachine() {
  // Three system accounts (root, _mbsetupuser, nobody) keep the plan to alice, bob and carol. The
  // admin group lists only root, so alice is an administrator through her own "admin" flag. One
  // process each for uid 501, 502 and 503 lets tests count which sessions were ended.
  return Json::parse(R"({
    "console_user": "bob",
    "users": [
      {"name": "root", "uid": 0, "gid": 0, "home": "/var/root", "real_name": "System Administrator"},
      {"name": "_mbsetupuser", "uid": 248, "home": "/var/setup"},
      {"name": "nobody", "uid": -2, "home": "/var/empty"},
      {"name": "alice", "uid": 501, "gid": 20, "home": "/Users/alice", "real_name": "Alice Example",
       "admin": true, "secure_token": true},
      {"name": "bob", "uid": 502, "gid": 20, "home": "/Users/bob", "real_name": "Bob Example",
       "secure_token": true},
      {"name": "carol", "uid": 503, "gid": 20, "home": "/Users/carol", "real_name": "Carol Example"}
    ],
    "groups": [{"name": "admin", "gid": 80, "members": ["root"]}],
    "processes": [
      {"pid": 100, "uid": 502, "command": "/System/Library/CoreServices/Finder.app/Contents/MacOS/Finder"},
      {"pid": 101, "uid": 503, "command": "/Applications/Safari.app/Contents/MacOS/Safari"},
      {"pid": 102, "uid": 501, "command": "/usr/bin/top"}
    ]
  })");
}

// Returns a reference into the JSON so callers edit the record in place. It throws on an unknown
// name, so a misspelt name fails the test instead of silently changing nothing.
Json& userIn(Json& m, const std::string& name) {
  for (auto& u : m["users"]) {
    if (u["name"] == name) return u;
  }
  throw std::runtime_error("no user " + name);
}

// Reads the accounts through the same tools the deleter used, so it shows the fake machine's state
// after the run, in name order. A failed enumeration is recorded as a test failure and yields an
// empty list.
std::vector<std::string> listedNames(FakeMachine& fm) {
  MacEnumerator e(fm.tools);
  auto users = e.Enumerate();
  EXPECT_TRUE(users) << users.error().Message();
  std::vector<std::string> names;
  for (const auto& u : *users) names.push_back(u.Username);
  return names;
}

// rfind(prefix, 0) == 0 is a starts-with test, so a bare tool path such as "/usr/bin/pkill"
// matches every run of that tool, whatever its arguments.
bool ran(const FakeMachine& fm, const std::string& prefix) {
  auto runs = fm.Runs();
  return std::any_of(runs.begin(), runs.end(), [&](const std::string& r) { return r.rfind(prefix, 0) == 0; });
}

// Goes through Plan so the User handed to DeleteUser is exactly what the planner produces,
// including the home as listed at planning time. A name that is not a target adds a failure and
// returns an empty User, so a looping test still reaches its other cases.
User targetNamed(FakeMachine& fm, const std::string& name, const Policies& p = {}) {
  MacEnumerator e(fm.tools);
  auto targets = Plan(e, p);
  EXPECT_TRUE(targets) << targets.error().Message();
  for (const auto& u : *targets) {
    if (u.Username == name) return u;
  }
  ADD_FAILURE() << name << " is not a target";
  return User{};
}

TEST(DeleteEndToEnd, WipesOrdinaryAccountsAndOnlyThem) {
  Json m = baseMachine();
  // The account tool leaves bob's folder for us to remove.
  userIn(m, "bob")["keep_home_on_delete"] = true;
  FakeMachine fm(m);
  std::string bob = fm.Path("/Users/bob");
  WriteFile(bob + "/Documents/report.txt", "bob's");
  WriteFile(fm.Path("/Users/alice/notes.txt"), "alice's");
  WriteFile(fm.Path("/outside/keep.txt"), "must survive");
  // The three links inside bob's home point outside /Users, into alice's home, and at the fake
  // root itself. The checks on keep.txt and alice's notes below show that removing bob's home
  // followed none of them.
  fsys::create_directory_symlink(fm.Path("/outside"), bob + "/Documents/outside-link");
  fsys::create_directory_symlink(fm.Path("/Users/alice"), bob + "/alice-link");
  fsys::create_directory_symlink(fm.root, bob + "/root-link");

  MacEnumerator e(fm.tools);
  // With false, the administrator alice is not a target, which is why only bob and carol are
  // planned. DryRunChangesNothing uses true and plans three accounts.
  const Policy policy{false};
  auto targets = Plan(e, {policy});
  ASSERT_TRUE(targets) << targets.error().Message();
  ASSERT_EQ(targets->size(), 2u);
  EXPECT_EQ((*targets)[0].Username, "bob");
  EXPECT_EQ((*targets)[1].Username, "carol");

  auto deleter = NewDeleter(policy, fm.tools);
  std::vector<std::string> log;
  // The false argument means this is a real run, so every planned account goes through the
  // deleter.
  auto res = Execute(*targets, deleter.get(), false,
                     [&](std::string_view l) { log.emplace_back(l); }, {policy});
  EXPECT_EQ(res.Summary(), "deleted 2 account(s), 0 skipped, 0 error(s)");
  EXPECT_EQ(res.Deleted, (std::vector<std::string>{"bob", "carol"}));

  EXPECT_EQ(listedNames(fm),
            (std::vector<std::string>{"_mbsetupuser", "alice", "nobody", "root"}));
  EXPECT_FALSE(Exists(bob));
  EXPECT_FALSE(Exists(fm.Path("/Users/carol")));
  EXPECT_EQ(ReadFile(fm.Path("/outside/keep.txt")), "must survive");
  EXPECT_EQ(ReadFile(fm.Path("/Users/alice/notes.txt")), "alice's");
  // Only alice's process (uid 501) is left; bob's (502) and carol's (503) sessions were ended
  // before their accounts were deleted.
  auto after = fm.mac->Machine();
  ASSERT_EQ(after["processes"].size(), 1u);
  EXPECT_EQ(after["processes"][0]["uid"], 501);
  EXPECT_TRUE(ran(fm, "/bin/launchctl bootout user/502"));
  EXPECT_TRUE(ran(fm, "/usr/bin/pkill -KILL -u 502"));
  EXPECT_TRUE(ran(fm, "/usr/sbin/sysadminctl -secureTokenStatus bob"));
  EXPECT_TRUE(ran(fm, "/usr/sbin/sysadminctl -deleteUser bob"));
  EXPECT_TRUE(ran(fm, "/usr/sbin/sysadminctl -deleteUser carol"));
}

TEST(DeleteEndToEnd, DryRunChangesNothing) {
  FakeMachine fm(baseMachine());
  WriteFile(fm.Path("/Users/bob/report.txt"), "bob's");
  Json before = fm.mac->Machine();
  MacEnumerator e(fm.tools);
  // Policy{true} adds alice to the targets, giving the three accounts counted below.
  auto targets = Plan(e, {Policy{true}});
  ASSERT_TRUE(targets);
  EXPECT_EQ(targets->size(), 3u);
  // Clearing the calls made while planning means Runs() covers only Execute.
  fm.mac->ClearCalls();
  std::vector<std::string> log;
  // A dry run is given no deleter at all, and the summary and log lines still count each of the
  // three accounts.
  auto res = Execute(*targets, nullptr, true, [&](std::string_view l) { log.emplace_back(l); },
                     {Policy{true}});
  EXPECT_EQ(res.Summary(), "dry_run: would delete 3 account(s), 0 protected skipped");
  EXPECT_EQ(log.size(), 3u);
  EXPECT_EQ(fm.mac->Machine(), before);
  EXPECT_TRUE(fm.Runs().empty()) << "a dry run runs no tool at all";
  EXPECT_EQ(ReadFile(fm.Path("/Users/bob/report.txt")), "bob's");
}

// Every refusal leaves the account, its processes and its home as they were,
// and never reaches the tools that end sessions or delete accounts.
void expectUntouched(FakeMachine& fm, const std::string& name, const std::string& why) {
  // The listing itself runs dscl, but none of those runs match the prefixes checked below.
  auto names = listedNames(fm);
  // In the "missing" case the account was removed from the fake on purpose, so its absence is
  // expected there.
  if (why != "missing") {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << why;
  }
  EXPECT_FALSE(ran(fm, "/usr/bin/pkill")) << why;
  EXPECT_FALSE(ran(fm, "/bin/launchctl")) << why;
  EXPECT_FALSE(ran(fm, "/usr/sbin/sysadminctl -deleteUser")) << why;
}

// Each case edits carol's directory record after planning. The deleter re-reads the directory and
// compares the result with the planned User, so any difference is refused before any session or
// account is touched.
TEST(DeleteRecheck, AccountChangedBetweenPlanAndDelete) {
  struct Case {
    std::string what;
    std::function<void(Json&)> change;
    std::string want;
  } cases[] = {
      {"uid", [](Json& m) { userIn(m, "carol")["uid"] = 510; }, "account changed before deletion"},
      {"home", [](Json& m) { userIn(m, "carol")["home"] = "/Users/carol2"; },
       "account changed before deletion"},
      {"admin", [](Json& m) { userIn(m, "carol")["admin"] = true; }, "account changed before deletion"},
      {"uid unreadable", [](Json& m) { userIn(m, "carol")["uid"] = "5O3"; },
       "account changed before deletion"},
      {"home gone", [](Json& m) { userIn(m, "carol").erase("home"); }, "account changed before deletion"},
      {"missing",
       [](Json& m) {
         // Rebuilds the users array without carol, so the fresh listing no longer has her. This
         // case gets its own message, distinct from "changed".
         Json users = Json::array();
         for (auto& u : m["users"]) {
           if (u["name"] != "carol") users.push_back(u);
         }
         m["users"] = users;
       },
       "account missing; inspect any remaining data"},
  };
  // A fresh machine per case keeps one case's edit from leaking into the next. The "uid
  // unreadable" value "5O3" parses to 0, so it differs from the planned 503 and is reported as a
  // change.
  for (const auto& c : cases) {
    FakeMachine fm(baseMachine());
    WriteFile(fm.Path("/Users/carol/report.txt"), "carol's");
    User carol = targetNamed(fm, "carol", {Policy{false}});
    // Snapshot, edit, write back: planning saw the old state, and the deleter sees the new one.
    Json m = fm.mac->Machine();
    c.change(m);
    fm.mac->SetMachine(m);
    fm.mac->ClearCalls();
    auto st = NewDeleter(Policy{false}, fm.tools)->DeleteUser(carol);
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().Message(), c.want) << c.what;
    expectUntouched(fm, "carol", c.what);
    EXPECT_EQ(ReadFile(fm.Path("/Users/carol/report.txt")), "carol's") << c.what;
  }
}

// Both refusals happen even with Policy{true}, and before the fresh listing. Runs() being empty
// shows that not even dscl ran. A name that begins with a dash is refused on its spelling alone.
TEST(DeleteRecheck, ProtectedAndOddNamesAreRefusedBeforeAnyRun) {
  FakeMachine fm(baseMachine());
  auto d = NewDeleter(Policy{true}, fm.tools);
  auto st = d->DeleteUser(User{"root", "", 0, false, true, "/var/root"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), R"(refusing to delete protected user "root")");
  st = d->DeleteUser(User{"-deleteUser", "", 600, false, false, "/Users/-deleteUser"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), R"(refusing to delete account "-deleteUser": its name begins with a dash)");
  EXPECT_TRUE(fm.Runs().empty());
}

// Each case gives dave a home that is a link, lies outside /Users, lies below a subfolder of
// /Users, or names alice's folder. Every case must end in the same refusal, with dave's session
// and alice's files unharmed.
TEST(DeleteRecheck, UnsafeHomesAreRefused) {
  struct Case {
    std::string what;
    std::string home;
    std::function<void(FakeMachine&)> plant;
  } cases[] = {
      {"link to another user", "/Users/dave",
       [](FakeMachine& fm) { fsys::create_directory_symlink(fm.Path("/Users/alice"), fm.Path("/Users/dave")); }},
      {"link to the machine root", "/Users/dave",
       [](FakeMachine& fm) { fsys::create_directory_symlink(fm.root, fm.Path("/Users/dave")); }},
      {"link to the system root", "/Users/dave",
       [](FakeMachine& fm) { fsys::create_directory_symlink("/", fm.Path("/Users/dave")); }},
      {"dangling link", "/Users/dave",
       [](FakeMachine& fm) { fsys::create_symlink(fm.Path("/gone"), fm.Path("/Users/dave")); }},
      {"below /Users/Shared", "/Users/Shared/dave",
       [](FakeMachine& fm) { fsys::create_directories(fm.Path("/Users/Shared/dave")); }},
      {"outside /Users", "/opt/dave", [](FakeMachine& fm) { fsys::create_directories(fm.Path("/opt/dave")); }},
      {"through dot-dot", "/Users/../opt/dave",
       [](FakeMachine& fm) { fsys::create_directories(fm.Path("/opt/dave")); }},
      {"another account's folder", "/Users/alice", [](FakeMachine&) {}},
      {"another account's folder in other letters", "/Users/./ALICE/",
       [](FakeMachine& fm) { fsys::create_directories(fm.Path("/Users/ALICE")); }},
  };
  for (const auto& c : cases) {
    Json m = baseMachine();
    // dave has UID 504 and one process, so a refusal can be checked by the process count staying
    // at four.
    m["users"].push_back({{"name", "dave"}, {"uid", 504}, {"home", c.home}, {"secure_token", false}});
    m["processes"].push_back({{"pid", 200}, {"uid", 504}, {"command", "/bin/zsh"}});
    FakeMachine fm(m);
    std::error_code ec;
    // Removes whatever the fake created at dave's default path, so plant alone decides what exists
    // there. The error_code overload keeps a missing path from throwing.
    fsys::remove_all(fm.Path("/Users/dave"), ec);
    c.plant(fm);
    // Written after plant so that, in the link cases, any removal reaching through a link would
    // show up as missing notes.
    WriteFile(fm.Path("/Users/alice/notes.txt"), "alice's");
    User dave = targetNamed(fm, "dave", {Policy{false}});
    fm.mac->ClearCalls();
    auto st = NewDeleter(Policy{false}, fm.tools)->DeleteUser(dave);
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().Message(), "unsafe or redirected home directory") << c.what;
    expectUntouched(fm, "dave", c.what);
    EXPECT_EQ(fm.mac->Machine()["processes"].size(), 4u) << c.what;
    EXPECT_EQ(ReadFile(fm.Path("/Users/alice/notes.txt")), "alice's") << c.what;
  }
}

// A home that is simply absent directly under /Users is not unsafe. The deletion goes ahead and
// the account disappears from the listing.
TEST(DeleteRecheck, MissingHomeUnderUsersIsAccepted) {
  Json m = baseMachine();
  m["users"].push_back({{"name", "dave"}, {"uid", 504}, {"home", "/Users/dave"}});
  FakeMachine fm(m);
  fsys::remove_all(fm.Path("/Users/dave"));
  User dave = targetNamed(fm, "dave");
  auto st = NewDeleter(Policy{false}, fm.tools)->DeleteUser(dave);
  ASSERT_TRUE(st) << st.error().Message();
  auto names = listedNames(fm);
  EXPECT_EQ(std::find(names.begin(), names.end(), "dave"), names.end());
}

// alice loses her token, and the two added token holders do not count: _svc because of its
// underscore and low because its UID is 400. That leaves bob as the last holder. The two checks
// below show neither of them is even asked.
TEST(DeleteFileVault, LastSecureTokenHolderIsRefusedAndKeepsItsSession) {
  Json m = baseMachine();
  userIn(m, "alice")["secure_token"] = false;
  // Token holders that do not count: a service account and a low UID.
  m["users"].push_back({{"name", "_svc"}, {"uid", 600}, {"home", "/var/svc"}, {"secure_token", true}});
  m["users"].push_back({{"name", "low"}, {"uid", 400}, {"home", "/var/low"}, {"secure_token", true}});
  FakeMachine fm(m);
  User bob = targetNamed(fm, "bob");
  fm.mac->ClearCalls();
  auto st = NewDeleter(Policy{false}, fm.tools)->DeleteUser(bob);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "bob is the only account with a secure token — it unlocks this Mac's disk (FileVault) — "
            "so macOS will not delete it. Its session was left untouched. To remove it, give another "
            "administrator a secure token first, or erase the Mac (System Settings → General → "
            "Transfer or Reset)");
  expectUntouched(fm, "bob", "filevault");
  EXPECT_FALSE(ran(fm, "/usr/sbin/sysadminctl -secureTokenStatus _svc"));
  EXPECT_FALSE(ran(fm, "/usr/sbin/sysadminctl -secureTokenStatus low"));
  // Three processes remain, so bob's session was left running, as the refusal message says.
  EXPECT_EQ(fm.mac->Machine()["processes"].size(), 3u);
}

// delete_response sets what the fake sysadminctl answers for carol. Both "last" answers map to one
// refusal. Any other failure reports its exit status with the trimmed output. An exit of 0 while
// carol is still listed is caught by the check after deletion.
TEST(DeleteToolAnswers, SysadminctlFailuresBecomeTheDocumentedErrors) {
  struct Case {
    std::string what;
    Json response;  // {"exit", "output"} for carol's deletion
    std::string want;
  } cases[] = {
      {"last admin",
       {{"exit", 1}, {"output", "2024-05-01 10:00:00.000 sysadminctl[1:2] ### Error: cannot delete the last admin user carol\n"}},
       "macOS refused to delete carol: it is the last administrator or the last account with a "
       "secure token (the one that unlocks FileVault)"},
      {"last token",
       {{"exit", 1}, {"output", "Error: the last secure token user cannot be deleted\n"}},
       "macOS refused to delete carol: it is the last administrator or the last account with a "
       "secure token (the one that unlocks FileVault)"},
      {"other failure",
       {{"exit", 64}, {"output", "  Operation not permitted\n\n"}},
       "sysadminctl -deleteUser carol: exit status 64 (Operation not permitted)"},
      {"claims success without acting",
       {{"exit", 0}, {"output", "Authentication required\n"}},
       "account still exists after sysadminctl; administrator authorization may be required"},
  };
  for (const auto& c : cases) {
    Json m = baseMachine();
    userIn(m, "carol")["delete_response"] = c.response;
    FakeMachine fm(m);
    WriteFile(fm.Path("/Users/carol/report.txt"), "carol's");
    User carol = targetNamed(fm, "carol");
    auto st = NewDeleter(Policy{false}, fm.tools)->DeleteUser(carol);
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().Message(), c.want) << c.what;
    // Each failure leaves carol's file in place, because the home is removed only after the
    // account is confirmed gone.
    EXPECT_EQ(ReadFile(fm.Path("/Users/carol/report.txt")), "carol's")
        << c.what << ": the home stays while the account exists";
  }
}

TEST(DeleteToolAnswers, TheAccountToolsOwnRefusalIsRecognised) {
  // The token question says another holder exists, but the account tool
  // still refuses: bob is the last administrator.
  Json m = baseMachine();
  userIn(m, "alice")["admin"] = false;
  userIn(m, "bob")["admin"] = true;
  FakeMachine fm(m);
  // Policy{true} is needed because bob is now an administrator, and Policy{false} would not plan
  // him.
  User bob = targetNamed(fm, "bob", {Policy{true}});
  auto st = NewDeleter(Policy{true}, fm.tools)->DeleteUser(bob);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("macOS refused to delete bob: ", 0), 0u) << st.error().Message();
  auto names = listedNames(fm);
  EXPECT_NE(std::find(names.begin(), names.end(), "bob"), names.end());
}

// The order and limits of the runs, with a scripted system.
class ScriptedDelete : public ::testing::Test {
 protected:
  // canonical resolves any links in the temporary directory's own path, so the paths under root
  // hold no link for the deleter's home checks to refuse.
  void SetUp() override {
    root = fsys::canonical(dir.path()).string();
    fsys::create_directories(root + "/Users/bob");
    WriteFile(root + "/Users/bob/a.txt", "x");
    // The UniqueID answer depends on `deleted`, so the listing after deletion no longer shows bob
    // and the deletion is confirmed.
    sr.On("/usr/bin/dscl . -list /Users UniqueID", [this](const proc::Options&) {
      return Exit(0, deleted ? "root 0\nalice 501\n" : "root 0\nalice 501\nbob 502\n");
    });
    sr.On("/usr/bin/dscl . -list /Users NFSHomeDirectory",
          Exit(0, "root /var/root\nalice /Users/alice\nbob /Users/bob\n"));
    sr.On("/usr/bin/dscl . -read /Groups/admin GroupMembership", Exit(0, "GroupMembership: root alice\n"));
    // Every token question answers ENABLED, so alice holds a token too and bob is not the last
    // holder.
    sr.On("/usr/sbin/sysadminctl -secureTokenStatus", Exit(0, "", "Secure token is ENABLED for user x\n"));
    sr.On("/usr/sbin/sysadminctl -deleteUser bob", [this](const proc::Options&) {
      deleted = true;
      return Exit(0);
    });
    sr.On("/bin/launchctl", Exit(0));
    // pkill exiting 1, its usual status when no process matched, does not stop the deletion.
    sr.On("/usr/bin/pkill", Exit(1));
    // WithRoot(root) puts file paths under the temporary root; the tool paths are then put back to
    // their plain forms.
    paths = platform::WithRoot(root);
    // Tool paths as on the target, so that the script reads naturally.
    auto fresh = platform::WithRoot("");
    paths.dscl = fresh.dscl;
    paths.sysadminctl = fresh.sysadminctl;
    paths.launchctl = fresh.launchctl;
    paths.pkill = fresh.pkill;
  }
  Tools tools() { return Tools{paths, sr.runner()}; }
  std::vector<std::string> runs() {
    std::vector<std::string> out;
    for (const auto& c : sr.calls()) out.push_back(c.joined());
    return out;
  }

  ::tavrin::testing::TempDir dir;
  std::string root;
  platform::Paths paths;
  ScriptedRunner sr;
  bool deleted = false;
  User bob{"bob", "", 502, false, false, "/Users/bob"};
};

// Expected order: the three listings of the re-check, bob's own token question, the UID listing
// for other holders, alice's question, ending the session (launchctl, then pkill), the deletion,
// and a final listing that confirms bob is gone.
TEST_F(ScriptedDelete, RunsInOrderUnderTheSharedLimit) {
  auto start = Context::Clock::now();
  auto st = NewDeleter(Policy{false}, tools())->DeleteUser(bob);
  auto end = Context::Clock::now();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(runs(), (std::vector<std::string>{
                        "/usr/bin/dscl . -list /Users UniqueID",
                        "/usr/bin/dscl . -list /Users NFSHomeDirectory",
                        "/usr/bin/dscl . -read /Groups/admin GroupMembership",
                        "/usr/sbin/sysadminctl -secureTokenStatus bob",
                        "/usr/bin/dscl . -list /Users UniqueID",
                        "/usr/sbin/sysadminctl -secureTokenStatus alice",
                        "/bin/launchctl bootout user/502",
                        "/usr/bin/pkill -KILL -u 502",
                        "/usr/sbin/sysadminctl -deleteUser bob",
                        "/usr/bin/dscl . -list /Users UniqueID",
                    }));
  auto calls = sr.calls();
  std::optional<Context::Clock::time_point> shared;
  // Calls 3 through 8, from bob's token question to the deletion, must carry one identical
  // deadline. The re-check listings before them are not checked here.
  for (size_t i = 3; i < 9; ++i) {
    ASSERT_TRUE(calls[i].deadline) << calls[i].joined();
    if (!shared) shared = calls[i].deadline;
    EXPECT_EQ(*calls[i].deadline, *shared) << "one limit for every command of the account";
  }
  // A deadline between start + 120 s and end + 120 s shows the limit was fixed once, while
  // DeleteUser ran, and shared by every command.
  EXPECT_GE(*shared, start + kDeleteTimeout);
  EXPECT_LE(*shared, end + kDeleteTimeout);
  EXPECT_FALSE(Exists(root + "/Users/bob"));
}

// When the token question about bob himself fails, the deleter still goes on and deletes him.
TEST_F(ScriptedDelete, AFailedTokenQuestionIsNotARefusal) {
  sr.On("/usr/sbin/sysadminctl -secureTokenStatus bob", Exit(1, "", "Unknown user bob"));
  auto st = NewDeleter(Policy{false}, tools())->DeleteUser(bob);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(deleted);
}

// Reuses one fixture for two runs, replacing the deleteUser script between them.
TEST_F(ScriptedDelete, HomeRemovalOutcomes) {
  // The account tool removed the folder itself: nothing left to remove.
  sr.On("/usr/sbin/sysadminctl -deleteUser bob", [this](const proc::Options&) {
    deleted = true;
    fsys::remove_all(root + "/Users/bob");
    return Exit(0);
  });
  EXPECT_TRUE(NewDeleter(Policy{false}, tools())->DeleteUser(bob));

  // The home turns into a link after the checks: it is not followed.
  deleted = false;
  fsys::create_directories(root + "/Users/bob");
  fsys::create_directories(root + "/elsewhere");
  WriteFile(root + "/elsewhere/keep.txt", "keep");
  sr.On("/usr/sbin/sysadminctl -deleteUser bob", [this](const proc::Options&) {
    deleted = true;
    fsys::remove_all(root + "/Users/bob");
    // After the checks have passed, the home is swapped for a link to a folder outside /Users. The
    // cleanup must then fail, with the "home cleanup failed" prefix, and leave keep.txt behind the
    // link intact.
    fsys::create_directory_symlink(root + "/elsewhere", root + "/Users/bob");
    return Exit(0);
  });
  auto st = NewDeleter(Policy{false}, tools())->DeleteUser(bob);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("home cleanup failed: ", 0), 0u) << st.error().Message();
  EXPECT_EQ(ReadFile(root + "/elsewhere/keep.txt"), "keep");
}

// Each case gives the UID listing, the scripted token answers, the expected result, and the names
// asked, in order.
TEST(LastSecureToken, Question) {
  struct Case {
    std::string what;
    std::string listing;
    std::map<std::string, proc::Result> answers;
    std::optional<bool> want;  // nullopt: an error
    std::vector<std::string> asked;
  };
  // The token status is scripted on standard error, the same stream the ScriptedDelete fixture
  // answers on.
  auto on = [](bool b) { return Exit(0, "", std::string("Secure token is ") + (b ? "ENABLED" : "DISABLED") + " for user x"); };
  // bob is asked first, then other accounts in listing order. A "no" from alice does not stop
  // carol being asked. _svc, daemon (UID 1), weird (unreadable UID) and low (UID 500) are never
  // asked. When bob's own question fails, the result is an error and nobody else is asked.
  std::vector<Case> cases = {
      {"holds none", "bob 502\ncarol 503\n", {{"bob", on(false)}}, false, {"bob"}},
      {"another holds one", "alice 501\nbob 502\ncarol 503\n",
       {{"bob", on(true)}, {"alice", on(false)}, {"carol", on(true)}}, false, {"bob", "alice", "carol"}},
      {"only service and system accounts hold one", "_svc 600\ndaemon 1\nweird abc\nlow 500\nbob 502\n",
       {{"bob", on(true)}}, true, {"bob"}},
      {"another's question fails", "alice 501\nbob 502\n", {{"bob", on(true)}, {"alice", Exit(1, "", "error")}},
       true, {"bob", "alice"}},
      {"names that look like options are not asked", "-x 501\nbob 502\n", {{"bob", on(true)}}, true, {"bob"}},
      {"own question fails", "bob 502\n", {{"bob", Exit(1)}}, std::nullopt, {"bob"}},
  };
  for (const auto& c : cases) {
    ScriptedRunner sr;
    sr.On("/usr/bin/dscl . -list /Users UniqueID", Exit(0, c.listing));
    for (const auto& [name, r] : c.answers) sr.On("/usr/sbin/sysadminctl -secureTokenStatus " + name, r);
    auto paths = platform::WithRoot("");
    auto r = IsLastSecureTokenHolder(Tools{paths, sr.runner()}, Context::Background(), "bob");
    if (!c.want) {
      EXPECT_FALSE(r) << c.what;
    } else {
      ASSERT_TRUE(r) << c.what << ": " << r.error().Message();
      EXPECT_EQ(*r, *c.want) << c.what;
    }
    std::vector<std::string> asked;
    for (const auto& call : sr.calls()) {
      // argv[2] is the account name that follows -secureTokenStatus.
      if (call.argv[0] == paths.sysadminctl) asked.push_back(call.argv[2]);
    }
    EXPECT_EQ(asked, c.asked) << c.what;
  }
}

}  // namespace
}  // namespace tavrin::wipe
