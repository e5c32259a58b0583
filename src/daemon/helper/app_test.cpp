// The application object without a server: key pinning, the status file,
// command dispatch and the result journal. Result delivery fails here (no
// client), which dispatch only logs, so every outcome is read from the
// journals and the log.
#include "helper/app.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/json.h"
#include "helper/params.h"
#include "managedlock/manager.h"
#include "testing/testsupport.h"
#include "tools/signer/signer.h"

namespace tavrin::helper {
namespace {

using testing::TempDir;

// A fixed clock makes command issue times and the status file's timestamp deterministic.
const Time kNow = FromUnix(1760000000);

// Returns whatever accounts a test puts in users.
struct FakeEnumerator : wipe::Enumerator {
  std::vector<wipe::User> users;
  tavrin::Result<std::vector<wipe::User>> Enumerate() override { return users; }
};

// Records usernames instead of deleting; the pointer targets the fixture's vector, which must
// outlive the deleter.
struct FakeDeleter : wipe::Deleter {
  std::vector<std::string>* deleted;
  explicit FakeDeleter(std::vector<std::string>* d) : deleted(d) {}
  Status DeleteUser(const wipe::User& u) override {
    deleted->push_back(u.Username);
    return Ok();
  }
};

// Each test gets a fresh temporary directory and a freshly generated signing key, so pinned keys
// never carry over between tests.
class AppTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::vector<std::string> logs;
  std::vector<std::string> deleted;
  std::vector<std::string> recoveries;
  int hardLocks = 0;
  std::shared_ptr<FakeEnumerator> users = std::make_shared<FakeEnumerator>();
  signer::KeyPair key = signer::KeyPair::Generate().value();

  // The status file sits in the state directory's parent, so lock and desktop files are published
  // there too.
  std::string stateDir() { return dir / "Tavrin/device-helper"; }
  std::string statusPath() { return dir / "Tavrin/agent-status.json"; }

  // Every hook is replaced with a recorder, so wipes, locks and recovery accounts are counted, not
  // performed.
  Options options(bool dryRun = false, std::string overrideKey = "") {
    Options o;
    o.StatusPath = statusPath();
    o.StateDir = stateDir();
    o.Platform = "macos";
    o.AgentVersion = "0.4.3";
    o.DryRun = dryRun;
    o.OverrideKeyB64 = overrideKey;
    o.Log = [this](std::string_view s) { logs.emplace_back(s); };
    o.Now = [] { return kNow; };
    o.Hostname = [] { return std::string("test-mac"); };
    o.CollectTelemetry = [](const Context&) { return api::CheckinRequest{}; };
    o.CreateRecovery = [this](const Context&, std::string_view u, std::string_view) {
      recoveries.emplace_back(u);
      return Ok();
    };
    o.Lock = [this] {
      ++hardLocks;
      return Ok();
    };
    o.Enumerator = users;
    o.NewDeleter = [this](const wipe::Policy&) { return std::make_unique<FakeDeleter>(&deleted); };
    return o;
  }

  // Creates the parent folder that the status path needs; the three accounts are arranged so a
  // wipe without administrators erases only the first, with administrators the first two, and
  // never the third.
  void SetUp() override {
    ::mkdir((dir / "Tavrin").c_str(), 0755);
    users->users = {
        {"alice", "", 501, false, false, "/Users/alice"},
        {"boss", "", 502, true, false, "/Users/boss"},
        {"root", "", 0, true, true, "/var/root"},
    };
  }

  // An enrolled agent state with the test key pinned.
  void enroll(bool pin = true) {
    // Written straight to disk before App::New, so tests exercise the load path; without pin the
    // verifier starts unconfigured.
    config::AgentState s;
    s.DeviceID = "0123456789abcdef0123456789abcdef";
    s.DeviceNumericID = 7;
    s.AgentToken = "agent-token";
    s.Platform = "macos";
    s.BaseURL = "https://127.0.0.1:1";
    if (pin) {
      s.CommandPublicKey = key.PublicKeyB64();
      s.CommandKeyID = key.KeyID();
    }
    ASSERT_TRUE(config::SaveAgentState(stateDir(), s).has_value());
  }

  // On failure the error message is attached to the expectation and a null pointer returned.
  std::unique_ptr<App> app(Options o) {
    auto a = App::New(std::move(o));
    EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().Message());
    return a ? std::move(*a) : nullptr;
  }

  // Issued 10 seconds before kNow so it is fresh; the payload is attached only for non-null
  // params, and signing happens last, so any field changed afterwards must be re-signed or the
  // signature breaks.
  command::Command cmd(std::string uuid, std::string action, json::OJson params = nullptr,
                       int version = 2) {
    command::Command c;
    c.Version = version;
    c.CommandUUID = std::move(uuid);
    c.Action = std::move(action);
    c.DeviceID = 7;
    c.IssuedAt = UnixSeconds(kNow) - 10;
    if (!params.is_null()) c.PayloadB64 = Base64Std(json::Dump(params));
    EXPECT_TRUE(key.Sign(c).has_value());
    return c;
  }

  std::string resultOf(App& a, const std::string& uuid) {
    auto it = a.Results().find(uuid);
    return it == a.Results().end() ? "<none>" : it->second.Status + " " + it->second.Message;
  }

  // Substring match over every captured log line.
  bool logged(const std::string& needle) {
    for (const auto& l : logs) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }
};

TEST_F(AppTest, PinningFromCheckinAndItsRefusals) {
  enroll(false);
  auto a = app(options());
  EXPECT_TRUE(logged("command key: none pinned yet — the helper REFUSES ALL commands until a key "
                     "is pinned at enroll/check-in"));
  EXPECT_FALSE(a->CommandVerifier().Configured());

  auto other = signer::KeyPair::Generate().value();
  // The advertised ID does not match the key's fingerprint, so nothing is pinned.
  a->maybePinKey(other.KeyID(), key.PublicKeyB64(), "checkin");  // id of another key
  EXPECT_FALSE(a->CommandVerifier().Configured());
  EXPECT_TRUE(logged("does not match the fingerprint of the advertised public key"));
  // An ID with no key is warned about and not pinned.
  a->maybePinKey("abc", "", "checkin");
  EXPECT_TRUE(logged("WARNING: checkin advertised command key_id=abc but no command_public_key; not pinning"));

  std::string upper = key.KeyID();
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // ID comparison ignores surrounding spaces and letter case, yet the ID is stored exactly as
  // sent, both in memory and on disk.
  a->maybePinKey(" " + upper + " ", key.PublicKeyB64(), "checkin");
  EXPECT_TRUE(a->CommandVerifier().Configured());
  EXPECT_EQ(a->State().CommandKeyID, upper);  // stored as sent
  EXPECT_EQ(config::LoadAgentState(stateDir())->CommandKeyID, upper);
  EXPECT_TRUE(logged("command key pinned at checkin (key_id=" + key.KeyID() + ")"));

  // A recorded key is never swapped by an advertisement.
  a->maybePinKey(other.KeyID(), other.PublicKeyB64(), "checkin");
  EXPECT_EQ(a->CommandVerifier().KeyID(), key.KeyID());
  EXPECT_TRUE(logged("advertises a DIFFERENT command key_id=" + other.KeyID()));
  size_t before = logs.size();
  // An advertised key with an empty ID is not compared, so no warning is logged.
  a->maybePinKey("", other.PublicKeyB64(), "checkin");  // key without id: not compared
  EXPECT_EQ(logs.size(), before);
}

TEST_F(AppTest, OverrideKeyHardPins) {
  enroll(true);
  auto hard = signer::KeyPair::Generate().value();
  // The override key is trimmed of surrounding whitespace and outranks the key pinned in state,
  // and advertisements cannot replace it.
  auto a = app(options(false, " " + hard.PublicKeyB64() + "\n"));
  EXPECT_EQ(a->CommandVerifier().KeyID(), hard.KeyID());
  a->maybePinKey(key.KeyID(), key.PublicKeyB64(), "checkin");
  EXPECT_EQ(a->CommandVerifier().KeyID(), hard.KeyID());
  EXPECT_TRUE(logged("but this build is HARD-PINNED to key_id=" + hard.KeyID()));

  logs.clear();
  // An invalid override is warned about and the pinned state key is used instead.
  auto b = app(options(false, "not-a-key"));
  EXPECT_TRUE(logged("WARNING: build-time override command key is invalid"));
  EXPECT_EQ(b->CommandVerifier().KeyID(), key.KeyID());
}

TEST_F(AppTest, StatusFileKeysAndValues) {
  auto a = app(options());
  a->writeStatus("not_enrolled", "Drop the enrollment JSON from Tavrin into this window to connect.", 60);
  // Keys are written in sorted order; an unenrolled agent reports zero, empty and null values.
  EXPECT_EQ(testing::ReadFile(statusPath()),
            "{\"base_url\":\"\",\"browser_history_enabled\":false,\"device_id\":0,\"device_name\":\"\","
            "\"enrolled\":false,\"last_checkin\":null,\"message\":\"Drop the enrollment JSON from "
            "Tavrin into this window to connect.\",\"next_checkin_seconds\":60,\"phase\":"
            "\"not_enrolled\",\"signing_ready\":false,\"updated_at\":\"2025-10-09T08:53:20Z\","
            "\"version\":\"0.4.3\",\"workspace\":\"\"}");
  EXPECT_EQ(testing::FileMode(statusPath()), 0644u);

  // A failed write is logged and the old file stays.
  Options o = options();
  // The parent folder does not exist, so the write fails.
  o.StatusPath = dir / "missing/agent-status.json";
  auto b = app(o);
  b->writeStatus("connected", "x", 60);
  EXPECT_TRUE(logged("could not update agent status"));
}

// Each case is refused before the command is recorded as begun, so it leaves no journal entry; the
// report attempt fails without a client and is logged.
TEST_F(AppTest, RefusalsBeforeRecording) {
  enroll(true);
  auto a = app(options());
  struct Case {
    command::Command c;
    std::string log;
  };
  // Re-signed after changing the device, so only the device mismatch causes the refusal.
  auto wrongDevice = cmd("u-dev", "inventory");
  wrongDevice.DeviceID = 8;
  ASSERT_TRUE(key.Sign(wrongDevice).has_value());
  auto stale = cmd("u-stale", "inventory");
  stale.IssuedAt = UnixSeconds(kNow) - 15 * 24 * 3600;
  ASSERT_TRUE(key.Sign(stale).has_value());
  auto forged = cmd("u-forged", "inventory");
  // Changed after signing, so verification fails.
  forged.Action = "lock";  // signature no longer covers it
  // wipe_full at version 2 needs parameters, while version 1 runs without them in the wipe test
  // below; managed_lock is refused at version 1.
  std::vector<Case> cases = {
      {cmd("u-admins", "wipe_admins"), "refusing unsupported action \"wipe_admins\" (uuid=u-admins)"},
      {wrongDevice, ""},
      {stale, "refusing stale command u-stale: command_stale"},
      {forged, "refusing command u-forged: invalid_signature"},
      {cmd("u-v1lock", "managed_lock", nullptr, 1), ""},
      {cmd("u-badparams", "wipe_full", nullptr, 2), ""},
  };
  for (const auto& c : cases) {
    a->processCommand(Context::Background(), c.c);
    if (!c.log.empty()) {
      EXPECT_TRUE(logged(c.log)) << c.log;
    }
    // Nothing was begun, so nothing is journalled and the command may run later.
    EXPECT_EQ(resultOf(*a, c.c.CommandUUID), "<none>") << c.c.CommandUUID;
    EXPECT_TRUE(logged("failed to report result for " + c.c.CommandUUID)) << c.c.CommandUUID;
  }
  EXPECT_EQ(hardLocks, 0);
}

// A repeated UUID is skipped without running again, and only its recorded result is resent.
TEST_F(AppTest, ActionsAreJournalledAndNeverRunTwice) {
  enroll(true);
  auto a = app(options());
  auto c = cmd("u-lock", "lock");
  a->processCommand(Context::Background(), c);
  EXPECT_EQ(hardLocks, 1);
  EXPECT_EQ(resultOf(*a, "u-lock"), "acknowledged Screen lock completed.");
  a->processCommand(Context::Background(), c);
  EXPECT_EQ(hardLocks, 1);
  EXPECT_TRUE(logged("skipping already-executed command u-lock"));
  EXPECT_TRUE(logged("recorded result delivery will retry"));

  a->processCommand(Context::Background(), cmd("u-inv", "inventory"));
  EXPECT_EQ(resultOf(*a, "u-inv"),
            "acknowledged Inventory refresh accepted; a fresh snapshot will follow on the next "
            "check-in.");
  // No invitation exists in this setup, so remote_support reports an error.
  a->processCommand(Context::Background(), cmd("u-rs", "remote_support", nullptr, 1));
  EXPECT_EQ(resultOf(*a, "u-rs"), "error support invitation unavailable or dry run");

  auto lockCmd = cmd("u-ml", "managed_lock", {{"pin", "123456"}, {"message", "Call IT"}});
  a->processCommand(Context::Background(), lockCmd);
  EXPECT_EQ(resultOf(*a, "u-ml"),
            "acknowledged Managed lock state saved. Session UI activation is reported separately.");
  EXPECT_TRUE(a->LockManager()->Snapshot().Locked);
  // Unlock must name the lock's command UUID as lock_id; any other ID fails and leaves the lock in
  // force.
  a->processCommand(Context::Background(), cmd("u-ul", "unlock", {{"lock_id", "other"}}));
  EXPECT_EQ(resultOf(*a, "u-ul"), "error managed_lock_state_failed");
  a->processCommand(Context::Background(), cmd("u-ul2", "unlock", {{"lock_id", "u-ml"}}));
  EXPECT_FALSE(a->LockManager()->Snapshot().Locked);

  // The journal survives a restart; a command begun but unfinished is never run.
  auto journal = testing::ReadFile(stateDir() + "/command-results.json");
  EXPECT_EQ(journal.find("\"u-inv\":{\"command_uuid\":\"u-inv\",\"status\":\"acknowledged\""),
            journal.find("\"u-inv\""));
  // Recorded as begun with no result, as if the daemon stopped mid-command.
  ASSERT_TRUE(command::OpenExecutedStore(stateDir() + "/executed-commands.json")
                  .value()
                  ->Record("u-crashed")
                  .has_value());
  auto b = app(options());
  EXPECT_EQ(b->Results().size(), a->Results().size());
  // The begun-but-unfinished command is answered with an interruption error and the lock hook is
  // not called again.
  b->processCommand(Context::Background(), cmd("u-crashed", "lock"));
  EXPECT_EQ(hardLocks, 1);
  EXPECT_EQ(resultOf(*b, "u-crashed"),
            "error execution_interrupted: inspect the device before issuing another command");
}

TEST_F(AppTest, DryRunChangesNothing) {
  enroll(true);
  auto a = app(options(true));
  a->processCommand(Context::Background(), cmd("d1", "lock"));
  EXPECT_EQ(resultOf(*a, "d1"), "error dry_run: screen was not locked");
  a->processCommand(Context::Background(), cmd("d2", "managed_lock", {{"pin", "123456"}}));
  EXPECT_EQ(resultOf(*a, "d2"), "error dry_run: lock state was not changed");
  a->processCommand(Context::Background(),
                    cmd("d3", "wipe_full",
                        {{"include_admin_accounts", true},
                         {"recovery_username", "tavrin-r-0123456789ab"},
                         {"recovery_password", "a-long-password"}}));
  EXPECT_EQ(hardLocks, 0);
  EXPECT_TRUE(deleted.empty());
  EXPECT_TRUE(recoveries.empty());
  EXPECT_EQ(resultOf(*a, "d3").rfind("error dry_run", 0), 0u) << resultOf(*a, "d3");
  // The recovery password must never reach the log.
  for (const auto& l : logs) EXPECT_EQ(l.find("a-long-password"), std::string::npos) << l;
}

TEST_F(AppTest, WipeWithAndWithoutAdministrators) {
  enroll(true);
  auto a = app(options());
  a->processCommand(Context::Background(), cmd("w1", "wipe_full", nullptr, 1));
  EXPECT_EQ(deleted, std::vector<std::string>{"alice"});
  EXPECT_EQ(resultOf(*a, "w1").rfind("acknowledged deleted 1 account(s)", 0), 0u) << resultOf(*a, "w1");

  deleted.clear();
  json::OJson p = {{"include_admin_accounts", true},
                   {"recovery_username", "tavrin-r-0123456789ab"},
                   {"recovery_password", "a-long-password"}};
  // With administrators included, the recovery account is created before any account is erased.
  a->processCommand(Context::Background(), cmd("w2", "wipe_full", p));
  EXPECT_EQ(recoveries, std::vector<std::string>{"tavrin-r-0123456789ab"});
  EXPECT_EQ(deleted, (std::vector<std::string>{"alice", "boss"}));
  EXPECT_NE(resultOf(*a, "w2").find("; recovery administrator: tavrin-r-0123456789ab"),
            std::string::npos);

  // The recovery name among the targets: created first, then nothing erased.
  deleted.clear();
  users->users.push_back({"tavrin-r-0123456789ab", "", 503, true, false, "/Users/tavrin-r-0123456789ab"});
  a->processCommand(Context::Background(), cmd("w3", "wipe_full", p));
  EXPECT_TRUE(deleted.empty());
  EXPECT_EQ(resultOf(*a, "w3"), "error recovery_target_conflict: no accounts were erased");

  // A failing recovery creation stops the wipe before any account is touched.
  Options failing = options();
  failing.CreateRecovery = [](const Context&, std::string_view, std::string_view) {
    return Status(Fail("nope"));
  };
  auto b = app(failing);
  b->processCommand(Context::Background(), cmd("w4", "wipe_full", p));
  EXPECT_TRUE(deleted.empty());
  EXPECT_EQ(resultOf(*b, "w4"),
            "error recovery_admin_failed: no accounts were erased; check OS account policy and the "
            "agent installation");
}

TEST_F(AppTest, ResultJournalMustBeAnObject) {
  ::mkdir(stateDir().c_str(), 0700);
  // A journal that is valid JSON but not an object makes construction fail; an empty object is
  // accepted.
  testing::WriteFile(stateDir() + "/command-results.json", "null", 0600);
  auto a = App::New(options());
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().Message(), "invalid command result journal");
  testing::WriteFile(stateDir() + "/command-results.json", "{}", 0600);
  EXPECT_TRUE(App::New(options()).has_value());
}

}  // namespace
}  // namespace tavrin::helper
