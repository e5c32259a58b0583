/*
 * Checks the protection rules table by table. The tables cover every listed name and home prefix
 * in any case and with surrounding white space, the path cleaning on its own, IsProtectedUser
 * under different policy lists, the order kept by SelectTargets and the JSON form of a policy.
 * Each loop prints the failing input next to the expectation.
 */
#include "wipe/protect.h"

#include <gtest/gtest.h>

namespace tavrin::wipe {
namespace {

TEST(ProtectedUsername, EveryProtectedNameInAnySpelling) {
  for (std::string_view name : kProtectedNames) {
    std::string n(name);
    std::string upper = n;
    // Upper-casing byte by byte touches only ASCII, which is all the listed names contain.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(IsProtectedUsername(n)) << n;
    EXPECT_TRUE(IsProtectedUsername(upper)) << upper;
    EXPECT_TRUE(IsProtectedUsername("  " + n + "\t\n")) << n;
    // U+00A0 and U+3000 are non-ASCII spaces, and trimming must remove them too.
    EXPECT_TRUE(IsProtectedUsername("\u00a0" + n + "\u3000")) << "unicode spaces around " << n;
  }
}

// The whole trimmed, lowered name must equal a listed one. A plural, a longer word, a doubled
// inner space or an extra word is therefore not protected.
TEST(ProtectedUsername, Table) {
  struct Case {
    std::string name;
    bool want;
  } cases[] = {
      {"Guest", true},
      {"ROOT", true},
      {" daemon", true},
      {"All Users", true},
      {"_MBSetupUser", true},
      // Letters whose lower case is plain ASCII cannot sneak a name past.
      {"ADM\u0130NISTRATOR", true},
      {"guests", false},
      {"rooted", false},
      {"all  users", false},
      {"my guest", false},
      {"alice", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsProtectedUsername(c.name), c.want) << c.name;
}

TEST(ProtectedHome, EveryPrefixItselfAndBelowIt) {
  for (std::string_view prefix : kProtectedHomePrefixes) {
    std::string p(prefix);
    std::string upper = p;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(IsProtectedHome(p)) << p;
    EXPECT_TRUE(IsProtectedHome(upper)) << upper;
    // Paths below a prefix, and the prefix with a trailing slash, are protected as well.
    EXPECT_TRUE(IsProtectedHome(p + "/x/y")) << p;
    EXPECT_TRUE(IsProtectedHome(p + "/")) << p;
    // A longer name that merely starts like a prefix is a different folder.
    EXPECT_FALSE(IsProtectedHome(p + "x")) << p;
  }
}

// The cases cover escapes that cleaning resolves (/Users/../Library/x becomes /library/x) and
// network paths in both slash styles. They also cover other drive letters judged as c:, and homes
// close to a protected one but outside it, such as /Users/Shared/bob.
TEST(ProtectedHome, Table) {
  struct Case {
    std::string home;
    bool want;
  } cases[] = {
      {"", true},
      {"   ", true},
      {"/", true},
      {"/Users", true},
      {"/users/", true},
      {"/Users//", true},
      {"/Users/Shared", true},
      {"/Users/Shared/", true},
      {"/var/root", true},
      {"/private/var/empty", true},
      {"/Library/Foo", true},
      {"/Users/../Library/x", true},
      {"/Users/alice/../../var", true},
      {"/usr", true},
      {"/usr/../usr/local", true},
      {"/System/Volumes/Data/Users/x", true},
      {"//server/share", true},
      {"\\\\server\\share", true},
      {"C:\\Users\\Public", true},
      {"D:\\Windows\\System32", true},
      {"e:/program files (x86)/app", true},
      {"c:", true},
      {"c:/", true},
      {"C:\\", true},
      {"c:/users", true},
      {"d:\\Users", true},
      {"c:/users/default/x", true},
      {".", true},
      {"Users/..", true},
      {"/..", true},
      {"/Users/alice", false},
      {"/Users/alice/", false},
      {" /Users/alice ", false},
      {"/Users/../Users/bob", false},
      {"/Users/Shared/bob", false},
      {"/opt/homes/bob", false},
      {"/home/bob", false},
      {"c:/users/alice", false},
      {"D:\\Users\\bob", false},
      {"/usrlocal", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsProtectedHome(c.home), c.want) << "home " << c.home;
}

// A rooted .. stops at the root and a relative .. stays at the front: a/../.. gives .. and a/..
// gives a dot.
TEST(CleanPath, Lexical) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."},          {"/", "/"},           {"//a//b/", "/a/b"},  {"/a/./b/.", "/a/b"},
      {"/a/../..", "/"},  {"/../a", "/a"},      {"a/../..", ".."},    {"../a/..", ".."},
      {"a/b/../c", "a/c"}, {"./", "."},         {"/a/b/..", "/a"},    {"a/..", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

// An unflagged account with the lowest regular UID and a home under /Users; each case changes one
// thing.
User ordinary(std::string name = "alice", int64_t uid = 501) {
  return User{name, "", uid, false, false, "/Users/" + name};
}

TEST(ProtectedUser, Rules) {
  const Policies none{};
  // Going by these cases, admins lose protection only with exactly one policy that includes them;
  // no policy, or two such policies, keeps them protected.
  const Policies admins{Policy{true}};
  const Policies noAdmins{Policy{false}};
  const Policies two{Policy{true}, Policy{true}};
  // Takes the base user by value, applies one change and returns the changed copy.
  auto with = [](User u, auto change) {
    change(u);
    return u;
  };
  struct Case {
    std::string what;
    User u;
    Policies policies;
    bool want;
  } cases[] = {
      {"ordinary account", ordinary(), none, false},
      {"administrator, no policy", with(ordinary(), [](User& u) { u.IsAdmin = true; }), none, true},
      {"administrator, admins excluded", with(ordinary(), [](User& u) { u.IsAdmin = true; }), noAdmins, true},
      {"administrator, admins included", with(ordinary(), [](User& u) { u.IsAdmin = true; }), admins, false},
      {"administrator, two policies", with(ordinary(), [](User& u) { u.IsAdmin = true; }), two, true},
      {"system flag", with(ordinary(), [](User& u) { u.IsSystem = true; }), admins, true},
      {"uid 500", ordinary("bob", 500), admins, true},
      {"uid 501", ordinary("bob", 501), admins, false},
      {"uid 0", ordinary("bob", 0), admins, true},
      // Negative UIDs are left to the system flag, which the listing sets.
      {"negative uid, not flagged", ordinary("bob", -2), admins, false},
      {"protected name", ordinary("Guest", 600), admins, true},
      {"protected home", with(ordinary(), [](User& u) { u.HomeDir = "/var/root"; }), admins, true},
      {"no home", with(ordinary(), [](User& u) { u.HomeDir = ""; }), admins, true},
      {"home is /Users", with(ordinary(), [](User& u) { u.HomeDir = "/Users"; }), admins, true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsProtectedUser(c.u, c.policies), c.want) << c.what;
}

// carol and alice survive in input order. root falls to its UID and name, guest to its name, and
// dave to the admin rule unless exactly one policy includes admins.
TEST(SelectTargets, KeepsOrderAndDropsProtected) {
  User admin = ordinary("dave", 504);
  admin.IsAdmin = true;
  std::vector<User> users = {ordinary("carol", 503), ordinary("root", 0), admin,
                             ordinary("alice", 501), ordinary("guest", 510)};
  auto names = [](const std::vector<User>& v) {
    std::vector<std::string> n;
    for (const auto& u : v) n.push_back(u.Username);
    return n;
  };
  EXPECT_EQ(names(SelectTargets(users)), (std::vector<std::string>{"carol", "alice"}));
  EXPECT_EQ(names(SelectTargets(users, {Policy{true}})),
            (std::vector<std::string>{"carol", "dave", "alice"}));
  EXPECT_EQ(names(SelectTargets(users, {Policy{true}, Policy{true}})),
            (std::vector<std::string>{"carol", "alice"}));
  EXPECT_TRUE(SelectTargets({}).empty());
}

TEST(PolicyJson, RoundTrip) {
  // A policy serialises to include_admin_accounts, and Decode rejects a value of the wrong type.
  EXPECT_EQ(ToJson(Policy{true}).dump(), R"({"include_admin_accounts":true})");
  Policy p;
  ASSERT_TRUE(Decode(nlohmann::json::parse(R"({"include_admin_accounts":true})"), p));
  EXPECT_TRUE(p.IncludeAdmins);
  EXPECT_FALSE(Decode(nlohmann::json::parse(R"({"include_admin_accounts":"yes"})"), p));
}

}  // namespace
}  // namespace tavrin::wipe
