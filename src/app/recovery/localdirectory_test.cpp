// The tool-backed local directory against the fake machine's dscl and
// createhomedir.
#include <climits>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "app/platform/localdirectory.h"
#include "testing/fakemac/fakemac.h"
#include "testing/testsupport.h"

namespace tavrin::app::platform {
namespace {

namespace fsys = std::filesystem;
using Json = nlohmann::json;
using ::tavrin::testing::FakeMac;
using ::tavrin::testing::TempDir;

// A name the default fake machine does not hold, as the first existence check expects.
constexpr const char* kName = "tavrin-r-00000000beef";
// Searched for by its middle words in every call record and file, to show the password never lands
// there.
constexpr const char* kPassword = "a secret only for this test";

// Fields are built in declaration order, so the temporary directory exists before the fake machine
// and the tool directory are rooted in it. It is also destroyed after both.
struct Machine {
  TempDir dir;
  std::string root;
  std::unique_ptr<FakeMac> mac;
  std::unique_ptr<LocalDirectory> directory;

  explicit Machine(const Json& machine = FakeMac::DefaultMachine()) {
    char buf[PATH_MAX];
    // realpath needs a PATH_MAX buffer. The canonical path is used when it resolves and the raw
    // temporary path otherwise, so the fake machine and the tools share one root string.
    root = ::realpath(dir.path().c_str(), buf) != nullptr ? std::string(buf) : dir.path();
    mac = std::make_unique<FakeMac>(root, machine);
    directory = ToolDirectory(tavrin::platform::WithRoot(root));
  }
  // Returns the named user's stored record from the fake machine's current state, or a JSON null
  // when no user has that name.
  Json user(const std::string& name) const {
    const Json machine = mac->Machine();
    for (const auto& u : machine["users"]) {
      if (u.value("name", "") == name) return u;
    }
    return nullptr;
  }
};

// "true", "false" or the error's message.
std::string show(const Result<bool>& r) {
  // Folding an error into the string lets one EXPECT_EQ show its message instead of only a failed
  // boolean.
  if (!r) return "error: " + r.error().Message();
  return *r ? "true" : "false";
}

// Values are given as strings; the record checks further down expect them stored as typed fields,
// e.g. UniqueID "503" as uid 503.
const Attributes kAttributes = {{kAttrUniqueID, "503"},
                                {kAttrPrimaryGroupID, "20"},
                                {kAttrHome, std::string("/Users/") + kName},
                                {kAttrShell, "/bin/zsh"},
                                {kAttrFullName, "Tavrin Recovery Administrator"},
                                {kAttrGUID, "0A1B2C3D-0000-4000-8000-00000000BEEF"}};

TEST(ToolDirectory, CreatesAnAdministratorOnTheFakeMachine) {
  Machine m;
  LocalDirectory& d = *m.directory;
  ASSERT_TRUE(d.Open());
  // Before creation the default machine holds alice and UID 502 but neither this name nor UID 503,
  // so the later true answers come from CreateUser.
  EXPECT_EQ(show(d.UserExistsByName(kName)), "false");
  EXPECT_EQ(show(d.UserExistsByName("alice")), "true");
  EXPECT_EQ(show(d.UserExistsByUID(503)), "false");
  EXPECT_EQ(show(d.UserExistsByUID(502)), "true");

  ASSERT_TRUE(d.CreateUser(kName, kAttributes));
  EXPECT_EQ(show(d.UserExistsByName(kName)), "true");
  EXPECT_EQ(show(d.UserExistsByUID(503)), "true");
  ASSERT_TRUE(d.SetPassword(kName, kPassword));
  ASSERT_TRUE(d.LookupGroup("admin"));
  EXPECT_EQ(show(d.IsMember("admin", kName)), "false");
  ASSERT_TRUE(d.AddMember("admin", kName));
  ASSERT_TRUE(d.SynchronizeUser(kName));
  ASSERT_TRUE(d.SynchronizeGroup("admin"));
  EXPECT_EQ(show(d.VerifyPassword(kName, kPassword)), "true");
  // Differs from the password only in the case of its last letter, so verification must compare
  // exactly.
  EXPECT_EQ(show(d.VerifyPassword(kName, "a secret only for this tesT")), "false");
  EXPECT_EQ(show(d.VerifyPassword("alice", kPassword)), "false");
  EXPECT_EQ(show(d.IsMember("admin", kName)), "true");
  EXPECT_EQ(show(d.IsMember("admin", "alice")), "false");
  EXPECT_EQ(show(d.IsMember("admin", "admin")), "true");
  ASSERT_TRUE(d.CreateHomeFolder(kName));

  Json u = m.user(kName);
  EXPECT_EQ(u["uid"], 503);
  EXPECT_EQ(u["gid"], 20);
  EXPECT_EQ(u["home"], std::string("/Users/") + kName);
  EXPECT_EQ(u["shell"], "/bin/zsh");
  EXPECT_EQ(u["real_name"], "Tavrin Recovery Administrator");
  EXPECT_EQ(u["generated_uid"], "0A1B2C3D-0000-4000-8000-00000000BEEF");
  EXPECT_TRUE(fsys::is_directory(m.root + "/Users/" + kName));

  // The password went to the directory on standard input only, and is kept
  // nowhere in the clear: not in an argument, the call record or the machine.
  for (const auto& c : m.mac->Calls()) EXPECT_EQ(c.dump().find("only for this"), std::string::npos) << c.dump();
  // Walks every regular file under the fake root, covering the machine's stored state and anything
  // the tools wrote there.
  for (const auto& e : fsys::recursive_directory_iterator(m.root)) {
    if (!e.is_regular_file()) continue;
    EXPECT_EQ(::tavrin::testing::ReadFile(e.path()).find("only for this"), std::string::npos) << e.path();
  }
}

TEST(ToolDirectory, Refusals) {
  Machine m;
  LocalDirectory& d = *m.directory;
  // Names that could leave the record folder or read as options.
  for (const std::string& bad : std::vector<std::string>{"", "..", "-x", "a/b", "../Groups/admin", "a\nb"}) {
    // Each bad name must be refused both for a lookup and for a creation.
    EXPECT_FALSE(d.UserExistsByName(bad)) << bad;
    EXPECT_FALSE(d.CreateUser(bad, kAttributes)) << bad;
  }
  EXPECT_FALSE(d.LookupGroup("wheel"));
  EXPECT_FALSE(d.SetPassword("nobody-here", kPassword));
  EXPECT_FALSE(d.SynchronizeUser("nobody-here"));
  EXPECT_FALSE(d.CreateHomeFolder("nobody-here"));
  // The unknown group and user calls above left at least one recorded tool call, so not every
  // refusal is decided before a tool runs.
  EXPECT_TRUE(m.mac->Calls().size() > 0);

  // Without the tools there is no directory to open.
  TempDir empty;
  // A root with no tools under it.
  auto none = ToolDirectory(tavrin::platform::WithRoot(empty.path()));
  EXPECT_FALSE(none->Open());
  EXPECT_FALSE(none->UserExistsByName(kName));
}

TEST(ToolDirectory, ToolFailuresAreErrors) {
  Json machine = FakeMac::DefaultMachine();
  // dscl exits 70 with text on standard error and createhomedir exits 1 on every call, so each
  // operation below must come back as an error rather than an answer.
  machine["faults"]["/usr/bin/dscl"] = {{"exit", 70}, {"stderr", "broken"}};
  machine["faults"]["/usr/sbin/createhomedir"] = {{"exit", 1}};
  Machine m(machine);
  LocalDirectory& d = *m.directory;
  EXPECT_FALSE(d.UserExistsByName(kName));
  EXPECT_FALSE(d.UserExistsByUID(503));
  EXPECT_FALSE(d.CreateUser(kName, kAttributes));
  EXPECT_FALSE(d.SetPassword("alice", kPassword));
  EXPECT_FALSE(d.LookupGroup("admin"));
  EXPECT_FALSE(d.AddMember("admin", "alice"));
  EXPECT_FALSE(d.SynchronizeGroup("admin"));
  EXPECT_FALSE(d.VerifyPassword("alice", kPassword));
  EXPECT_FALSE(d.IsMember("admin", "alice"));
  EXPECT_FALSE(d.CreateHomeFolder("alice"));
}

}  // namespace
}  // namespace tavrin::app::platform
