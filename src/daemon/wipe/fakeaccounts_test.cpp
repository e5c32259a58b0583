// The fake account tools answer in the real tools' formats and change the
// fake machine; the wipe's end-to-end tests rely on both.
#include <gtest/gtest.h>

#include <filesystem>

#include "wipe/testutil.h"

namespace tavrin::wipe {
namespace {

using testutil::FakeMachine;
using Json = nlohmann::json;

// Runs a fake tool as a real child process with a 30-second limit. The tests see its exit code,
// stdout and stderr as the daemon would.
proc::Result run(const std::vector<std::string>& argv) {
  proc::Options o;
  o.argv = argv;
  o.timeout = std::chrono::seconds(30);
  return proc::Run(Context::Background(), o);
}

// alice is an administrator and the only secure-token holder. The admin group lists only root, so
// alice's membership must come from her admin flag.
Json machine() {
  return Json::parse(R"({
    "users": [
      {"name": "alice", "uid": 501, "gid": 20, "home": "/Users/alice", "real_name": "Alice Example",
       "shell": "/bin/zsh", "admin": true, "secure_token": true},
      {"name": "bob", "uid": 502, "gid": 20, "home": "/Users/bob", "secure_token": false}
    ],
    "groups": [{"name": "admin", "gid": 80, "members": ["root"]}],
    "processes": [{"pid": 1, "uid": 502, "command": "/usr/bin/top"}, {"pid": 2, "uid": 501, "command": "/bin/zsh"}]
  })");
}

TEST(FakeAccountTools, DsclFormats) {
  FakeMachine fm(machine());
  const auto& p = fm.tools.paths;
  auto r = run({p.dscl, ".", "-read", "/Users/alice"});
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(r.out,
            "NFSHomeDirectory: /Users/alice\nPrimaryGroupID: 20\nRealName:\n Alice Example\n"
            "RecordName: alice\nUniqueID: 501\nUserShell: /bin/zsh\n");
  r = run({p.dscl, ".", "-read", "/Groups/admin", "GroupMembership"});
  // root comes from the group record, then alice from her admin flag.
  EXPECT_EQ(r.out, "GroupMembership: root alice\n");
  r = run({p.dscl, ".", "-list", "/Users", "UniqueID"});
  // Names are padded into a column before the UID, the layout the listing parser has to read.
  EXPECT_EQ(r.out, "alice                    501\nbob                      502\n");
  r = run({p.dscl, ".", "-read", "/Users/nobody-here"});
  // A missing record exits 56 with a DS error on stderr.
  EXPECT_EQ(r.exitCode, 56);
  EXPECT_EQ(r.err, "<dscl_cmd> DS Error: -14136 (eDSRecordNotFound)\n");
  r = run({p.dscl, ".", "-read", "/Users/bob", "RealName"});
  // bob has no real name, so reading that key fails with 181 rather than printing an empty value.
  EXPECT_EQ(r.exitCode, 181);
  EXPECT_EQ(r.err, "No such key: RealName\n");
}

TEST(FakeAccountTools, SysadminctlAndPkill) {
  FakeMachine fm(machine());
  const auto& p = fm.tools.paths;
  auto r = run({p.sysadminctl, "-secureTokenStatus", "alice"});
  ASSERT_TRUE(r.ok());
  // The status is written to stderr and names the real name, not the account name.
  EXPECT_NE(r.err.find("] Secure token is ENABLED for user Alice Example\n"), std::string::npos) << r.err;
  r = run({p.sysadminctl, "-secureTokenStatus", "bob"});
  EXPECT_NE(r.err.find("Secure token is DISABLED"), std::string::npos) << r.err;

  EXPECT_EQ(run({p.pkill, "-KILL", "-u", "502"}).exitCode, 0);
  // The first kill removed bob's only process, so this one matches nothing and exits 1.
  EXPECT_EQ(run({p.pkill, "-KILL", "-u", "502"}).exitCode, 1) << "nothing left to match";
  // A call with no selector is a usage error and exits 2.
  EXPECT_EQ(run({p.pkill, "-KILL"}).exitCode, 2);
  // -0 sends no signal and only reports that alice has a process.
  EXPECT_EQ(run({p.pkill, "-0", "-u", "alice"}).exitCode, 0);
  EXPECT_EQ(fm.mac->Machine()["processes"].size(), 1u) << "-0 only checks";

  // The only secure-token holder and only administrator cannot be deleted;
  // bob can, and is gone from the next listing and from his home.
  r = run({p.sysadminctl, "-deleteUser", "alice"});
  // alice is refused because she holds the last secure token.
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("last secure token user"), std::string::npos) << r.err;
  r = run({p.sysadminctl, "-deleteUser", "bob"});
  ASSERT_TRUE(r.ok()) << r.err;
  // Without an attribute the listing prints bare names, one per line.
  EXPECT_EQ(run({p.dscl, ".", "-list", "/Users"}).out, "alice\n");
  EXPECT_FALSE(::tavrin::testing::Exists(fm.Path("/Users/bob")));
}

TEST(FakeAccountTools, Createhomedir) {
  Json m = machine();
  m["users"].push_back({{"name", "tavrin-r-0123456789ab"}, {"uid", 503}, {"home", "/Users/tavrin-r-0123456789ab"}});
  FakeMachine fm(m);
  // The home is removed first, so createhomedir has to create it.
  std::filesystem::remove_all(fm.Path("/Users/tavrin-r-0123456789ab"));
  auto r = run({fm.tools.paths.createhomedir, "-c", "-u", "tavrin-r-0123456789ab"});
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_TRUE(::tavrin::testing::Exists(fm.Path("/Users/tavrin-r-0123456789ab")));
  // An unknown user makes createhomedir exit 1.
  EXPECT_EQ(run({fm.tools.paths.createhomedir, "-c", "-u", "nobody-here"}).exitCode, 1);
}

}  // namespace
}  // namespace tavrin::wipe
