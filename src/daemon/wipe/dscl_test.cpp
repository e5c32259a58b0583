/*
 * Tests the dscl parsers on fixture files and inline strings, BuildUsers together with
 * SelectTargets, and MacEnumerator against both a scripted runner and the fake machine. The parser
 * tests pin down trimming, joining of fields, replacement of duplicate names and the fallback to
 * UID 0. The enumerator tests check that exactly three dscl runs happen, each under a time limit,
 * and that the first failing run ends enumeration with its own prefixed message.
 */
#include "wipe/dscl.h"

#include <gtest/gtest.h>

#include "wipe/enumerator.h"
#include "wipe/protect.h"
#include "wipe/testutil.h"

namespace tavrin::wipe {
namespace {

using testutil::Exit;
using testutil::FakeMachine;
using testutil::ScriptedRunner;

// WIPE_TESTDATA is the fixture directory, supplied at build time.
std::string fixture(const std::string& name) {
  return ::tavrin::testing::ReadFile(std::string(WIPE_TESTDATA) + "/" + name);
}

const User* find(const std::vector<User>& users, const std::string& name) {
  for (const auto& u : users) {
    if (u.Username == name) return &u;
  }
  return nullptr;
}

TEST(DsclParse, ListFixtures) {
  auto uids = dscl::ParseList(fixture("dscl-list-uniqueid.txt"));
  // 13 names remain after a repeated name collapsed into its last line; that is why bob reads 505.
  EXPECT_EQ(uids.size(), 13u);
  EXPECT_EQ(uids["nobody"], "-2");
  EXPECT_EQ(uids["bob"], "505") << "a later line for a name replaces an earlier one";
  auto homes = dscl::ParseList(fixture("dscl-list-home.txt"));
  EXPECT_EQ(homes["alice"], "/Users/alice");
  EXPECT_EQ(homes["carol"], "/Users/Carol Smith") << "fields are joined with single spaces";
  EXPECT_EQ(homes.count("nohome"), 0u);
}

TEST(DsclParse, ListEdgeCases) {
  // Carriage returns, tabs and runs of spaces all count as whitespace. Blank lines add no entry,
  // so only "lonely" (empty value) and "x" remain.
  auto l = dscl::ParseList("  lonely  \r\n\tx\t\ty  z\r\n\n\n");
  EXPECT_EQ(l["lonely"], "");
  EXPECT_EQ(l["x"], "y z");
  EXPECT_EQ(l.size(), 2u);
  EXPECT_TRUE(dscl::ParseList("").empty());
}

TEST(DsclParse, GroupMembership) {
  EXPECT_EQ(dscl::ParseGroupMembership(fixture("dscl-read-admin.txt")),
            (std::vector<std::string>{"root", "alice"}));
  EXPECT_EQ(dscl::ParseGroupMembership("root  bob\n"), (std::vector<std::string>{"root", "bob"}));
  EXPECT_TRUE(dscl::ParseGroupMembership("GroupMembership:\n").empty());
  EXPECT_TRUE(dscl::ParseGroupMembership("").empty());
}

TEST(DsclParse, UIDValues) {
  EXPECT_EQ(dscl::ParseUID(" 501\n"), 501);
  EXPECT_EQ(dscl::ParseUID("-2"), -2);
  // "5O1" holds a letter O, so it is not a number and falls back to 0.
  EXPECT_EQ(dscl::ParseUID("5O1"), 0);
  EXPECT_EQ(dscl::ParseUID(""), 0);
  EXPECT_EQ(dscl::ParseUID("99999999999999999999"), 0);
}

TEST(DsclParse, BuildUsersAndTargets) {
  auto users = dscl::BuildUsers(dscl::ParseList(fixture("dscl-list-uniqueid.txt")),
                                dscl::ParseList(fixture("dscl-list-home.txt")),
                                dscl::ParseGroupMembership(fixture("dscl-read-admin.txt")));
  ASSERT_EQ(users.size(), 13u);
  const User* alice = find(users, "alice");
  ASSERT_NE(alice, nullptr);
  // The positional fields are name, an empty second field, UID, IsAdmin, IsSystem and home.
  EXPECT_EQ(*alice, (User{"alice", "", 501, true, false, "/Users/alice"}));
  EXPECT_TRUE(find(users, "_svc")->IsSystem) << "underscore names are system accounts at any UID";
  EXPECT_TRUE(find(users, "_spotlight")->IsSystem);
  EXPECT_TRUE(find(users, "nobody")->IsSystem) << "negative UIDs are system accounts";
  const User* broken = find(users, "broken");
  EXPECT_EQ(broken->UID, 0);
  EXPECT_TRUE(broken->IsSystem) << "an unreadable UID makes the account safer";
  EXPECT_EQ(find(users, "nohome")->HomeDir, "");

  std::vector<std::string> names;
  // By default the administrator alice is left out of the targets; Policy{true} adds her.
  for (const auto& u : SelectTargets(users)) names.push_back(u.Username);
  EXPECT_EQ(names, (std::vector<std::string>{"bob", "carol"}));
  names.clear();
  for (const auto& u : SelectTargets(users, {Policy{true}})) names.push_back(u.Username);
  EXPECT_EQ(names, (std::vector<std::string>{"alice", "bob", "carol"}));
}

TEST(Enumerator, RunsTheThreeListingsInOrder) {
  ScriptedRunner sr;
  sr.On("/usr/bin/dscl . -list /Users UniqueID", Exit(0, fixture("dscl-list-uniqueid.txt")));
  sr.On("/usr/bin/dscl . -list /Users NFSHomeDirectory", Exit(0, fixture("dscl-list-home.txt")));
  sr.On("/usr/bin/dscl . -read /Groups/admin GroupMembership", Exit(0, fixture("dscl-read-admin.txt")));
  MacEnumerator e(Tools{platform::WithRoot(""), sr.runner()});
  auto targets = Plan(e, {Policy{false}});
  ASSERT_TRUE(targets) << targets.error().Message();
  ASSERT_EQ(targets->size(), 2u);
  auto calls = sr.calls();
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& c : calls) EXPECT_GT(c.timeout.count(), 0) << "every tool runs under a limit";
}

// The general "/usr/bin/dscl" script answers every run, and c.failing makes one run exit 70. The
// run count shows that nothing after the failing read ran. The message carries the exit status but
// not the "DS Error" text.
TEST(Enumerator, FailuresStopAtTheFirst) {
  struct Case {
    std::string failing;
    std::string want;
    size_t runs;
  } cases[] = {
      {"/usr/bin/dscl . -list /Users UniqueID", "dscl list UniqueID: exit status 70", 1},
      {"/usr/bin/dscl . -list /Users NFSHomeDirectory", "dscl list NFSHomeDirectory: exit status 70", 2},
      {"/usr/bin/dscl . -read /Groups/admin", "dscl read admin group: exit status 70", 3},
  };
  for (const auto& c : cases) {
    ScriptedRunner sr;
    sr.On("/usr/bin/dscl", Exit(0, "alice 501\n"));
    sr.On(c.failing, Exit(70, "", "DS Error"));
    MacEnumerator e(Tools{platform::WithRoot(""), sr.runner()});
    auto r = Plan(e);
    ASSERT_FALSE(r) << c.failing;
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_EQ(sr.calls().size(), c.runs);
  }
}

TEST(Enumerator, ReadsTheFakeMachine) {
  FakeMachine fm(nlohmann::json::parse(R"({
    "users": [
      {"name": "root", "uid": 0, "home": "/var/root"},
      {"name": "nobody", "uid": -2, "home": "/var/empty"},
      {"name": "alice", "uid": 501, "home": "/Users/alice", "admin": true},
      {"name": "bob", "uid": 502, "home": "/Users/bob"},
      {"name": "weird", "uid": "abc", "home": "/Users/weird"},
      {"name": "nohome", "uid": 503}
    ],
    "groups": [{"name": "admin", "gid": 80, "members": ["root"]}]
  })"));
  MacEnumerator e(fm.tools);
  auto users = e.Enumerate();
  ASSERT_TRUE(users) << users.error().Message();
  // All six accounts are listed, including "weird", whose UID "abc" becomes 0, and "nohome", whose
  // home is empty.
  ASSERT_EQ(users->size(), 6u);
  EXPECT_TRUE(find(*users, "alice")->IsAdmin);
  // root is an administrator through the admin group's member list, and alice through her own
  // flag.
  EXPECT_TRUE(find(*users, "root")->IsAdmin);
  EXPECT_EQ(find(*users, "weird")->UID, 0);
  EXPECT_EQ(find(*users, "nohome")->HomeDir, "");
  auto targets = SelectTargets(*users);
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0].Username, "bob");

  auto m = fm.mac->Machine();
  // The fault makes every dscl run exit 70, so the first listing fails and its prefix names
  // UniqueID.
  m["faults"]["/usr/bin/dscl"] = {{"exit", 70}, {"stderr", "<dscl_cmd> DS Error: -14009"}};
  fm.mac->SetMachine(m);
  auto failed = e.Enumerate();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "dscl list UniqueID: exit status 70");
}

}  // namespace
}  // namespace tavrin::wipe
