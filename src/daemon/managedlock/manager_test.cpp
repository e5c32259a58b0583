/*
 * Tests Manager directly on the shared lock fixture, whose clock stands still until advance is
 * called and whose deriver counts its calls in derivations. The tests follow a lock through Open,
 * Engage, wrong and right PIN attempts, restarts and Release. They check the record and the public
 * file on disk, the backoff schedule, how many derivations each attempt costs, and that a failed
 * write leaves the earlier state in force.
 */
#include "managedlock/manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "managedlock/testfixture.h"

namespace tavrin::managedlock {
namespace {

using namespace std::chrono_literals;
using testfixture::kLockID;

class ManagerTest : public testfixture::LockTest {};

TEST_F(ManagerTest, NoFileStartsUnlockedAndWritesNothing) {
  auto m = open();
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->Snapshot().Locked);
  // Unlocked, any input, an empty PIN included, succeeds without a derivation or a write.
  EXPECT_TRUE(m->TryPIN("anything").has_value());
  EXPECT_TRUE(m->TryPIN("").has_value());
  EXPECT_FALSE(testing::Exists(statePath()));
  EXPECT_FALSE(testing::Exists(publicPath));
  EXPECT_EQ(derivations.load(), 0);
}

TEST_F(ManagerTest, DamagedOrUnreadableRecordStopsStartUp) {
  // ParseState refuses this locked record, and Open returns the recovery error instead of starting
  // unlocked.
  testing::WriteFile(statePath(),
                     R"({"locked":true,"command_uuid":"x","changed_at":"2026-01-01T00:00:00Z"})",
                     0600);
  auto m = Manager::Open(stateDir, publicPath, options());
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Message(), "invalid managed lock state; administrator recovery required");

  // A read error other than a missing file is returned as it is.
  ::unlink(statePath().c_str());
  // A directory at the record path makes the read fail with EISDIR, which Open passes on
  // unchanged.
  ASSERT_EQ(::mkdir(statePath().c_str(), 0700), 0);
  auto d = Manager::Open(stateDir, publicPath, options());
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().Errno(), EISDIR);
}

TEST_F(ManagerTest, EngageValidatesItsArguments) {
  auto m = open();
  struct Case {
    std::string name, id, pin, message;
    bool ok;
  };
  // Boundaries: 6 to 12 digits, a non-empty id, at most 2000 message bytes; the last case sits on
  // both upper limits and succeeds.
  std::vector<Case> cases = {
      {"5 digits", kLockID, "12345", "", false},
      {"13 digits", kLockID, "1234567890123", "", false},
      {"letters", kLockID, "12345a", "", false},
      {"empty id", "", "123456", "", false},
      {"2001-byte message", kLockID, "123456", std::string(2001, 'm'), false},
      {"2000-byte message and 12 digits", kLockID, "123456789012", std::string(2000, 'm'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = m->Engage(c.id, c.pin, c.message);
    EXPECT_EQ(st.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(st.error().Message(), "invalid managed lock parameters");
      // Validation runs before any write, so no record appears.
      EXPECT_FALSE(testing::Exists(statePath()));
    }
  }
}

TEST_F(ManagerTest, EngageWritesTheRecordAndPublishes) {
  auto m = open();
  ASSERT_TRUE(m->Engage(kLockID, "123456", "Call IT").has_value());
  EXPECT_EQ(testing::FileMode(statePath()), 0600u);
  EXPECT_EQ(testing::FileMode(publicPath), 0644u);
  std::string text = testing::ReadFile(statePath());
  auto j = json::ParseOrdered(text).value();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The keys must appear in the order MarshalState writes them.
  EXPECT_EQ(keys, (std::vector<std::string>{"locked", "command_uuid", "message", "changed_at",
                                            "salt", "hash", "retry_after"}));
  EXPECT_EQ(j["salt"].get<std::string>().size(), 44u);
  EXPECT_EQ(j["hash"].get<std::string>().size(), 44u);
  EXPECT_EQ(j["retry_after"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(j["changed_at"], "2026-01-01T00:00:00Z");
  // The PIN itself is nowhere.
  EXPECT_EQ(text.find("123456"), std::string::npos);

  // The Manager is not listening, so the snapshot carries no url or session.
  EXPECT_EQ(
      testing::ReadFile(publicPath),
      R"({"locked":true,"command_uuid":"6f1c1f7e-0b0a-4c39-9d6f-3f8f4a1d2b11","message":"Call IT",)"
      R"("changed_at":"2026-01-01T00:00:00Z","ui_active":false})");
}

TEST_F(ManagerTest, WrongAttemptsWaitLongerEachTime) {
  auto m = open();
  ASSERT_TRUE(m->Engage(kLockID, "123456", "").has_value());
  int before = derivations.load();
  // Waits double from 2 seconds and stop at 300; the ten waits add up to 1110 seconds, which is
  // how far the clock has moved when the right PIN is tried.
  const int64_t waits[] = {2, 4, 8, 16, 32, 64, 128, 256, 300, 300};
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i + 1);
    auto st = m->TryPIN("654321");
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "incorrect PIN; wait before trying again");
    State s = m->CurrentState();
    EXPECT_EQ(s.Failures, i + 1);
    EXPECT_EQ(s.RetryAfter - clockNow(), std::chrono::seconds(waits[i]));
    EXPECT_EQ(stored()["failures"], i + 1);
    // One tick before the wait ends: refused without a derivation.
    advance(std::chrono::seconds(waits[i]) - 1ns);
    int d = derivations.load();
    auto early = m->TryPIN("123456");
    ASSERT_FALSE(early.has_value());
    EXPECT_EQ(early.error().Message(), "wait before trying again");
    EXPECT_EQ(derivations.load(), d);
    EXPECT_EQ(m->CurrentState().Failures, i + 1);
    advance(1ns);
  }
  // Exactly one derivation per wrong attempt; the refused early attempts added none.
  EXPECT_EQ(derivations.load() - before, 10);
  // The wait is over: the right PIN opens, keeping the lock's id.
  ASSERT_TRUE(m->TryPIN("123456").has_value());
  State s = m->CurrentState();
  EXPECT_FALSE(s.Locked);
  EXPECT_EQ(s.CommandUUID, kLockID);
  EXPECT_EQ(s.ChangedAt, clockNow());
  // The unlocked record keeps only the id, the change time and a zero wait; salt, hash and count
  // are gone.
  EXPECT_EQ(testing::ReadFile(statePath()),
            R"({"locked":false,"command_uuid":"6f1c1f7e-0b0a-4c39-9d6f-3f8f4a1d2b11",)"
            R"("changed_at":"2026-01-01T00:18:30Z","retry_after":"0001-01-01T00:00:00Z"})");
  EXPECT_FALSE(published()["locked"].get<bool>());
}

TEST_F(ManagerTest, MalformedPINsCountAsWrongEvenWhenTheHashMatches) {
  Options o = options();
  // A deriver under which every input "hashes like the PIN".
  o.derive = [this](std::string_view, const Bytes&) {
    derivations++;
    return Result<Bytes>(Bytes(32, 9));
  };
  auto m = Manager::Open(stateDir, publicPath, o).value();
  ASSERT_TRUE(m->Engage(kLockID, "123456", "").has_value());
  for (std::string pin : {"1234567890123", "12345a", "12345", ""}) {
    SCOPED_TRACE(pin);
    int d = derivations.load();
    auto st = m->TryPIN(pin);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "incorrect PIN; wait before trying again");
    EXPECT_EQ(derivations.load(), d + 1);  // derived before the form is judged
    // 301 seconds passes the 300-second cap, so each next attempt gets past the wait.
    advance(301s);
  }
  EXPECT_EQ(m->CurrentState().Failures, 4);
  // After the four counted failures, a well-formed PIN opens under this deriver, so only the form
  // made the others fail.
  EXPECT_TRUE(m->TryPIN("999999").has_value());  // well-formed and "matching"
}

TEST_F(ManagerTest, RestartKeepsTheLockTheCountAndTheWait) {
  {
    // The real derivation here, so the stored hash is the documented one.
    Options o = options();
    // Clearing derive makes the Manager fall back to DerivePIN.
    o.derive = nullptr;
    auto m = Manager::Open(stateDir, publicPath, o).value();
    ASSERT_TRUE(m->Engage(kLockID, "24681357", "msg").has_value());
    State s = m->CurrentState();
    EXPECT_EQ(s.Hash, crypto::Pbkdf2Sha256("24681357", s.Salt, 200000, 32).value());
  }
  State before;
  {
    auto m = open();
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->Snapshot().Locked);
    // Two wrong attempts in this run (the cheap deriver cannot match).
    ASSERT_FALSE(m->TryPIN("11111111").has_value());
    advance(2s);
    // The first wait was 2 seconds; the second failure sets a 4-second wait that must survive the
    // restart.
    ASSERT_FALSE(m->TryPIN("22222222").has_value());
    before = m->CurrentState();
  }
  auto m = open();
  ASSERT_TRUE(m);
  State after = m->CurrentState();
  EXPECT_EQ(after, before);
  EXPECT_EQ(after.Failures, 2);
  EXPECT_TRUE(after.Locked);
  EXPECT_EQ(after.Message, "msg");
  // Still inside the 4-second wait restored from the record, so nothing is derived.
  auto st = m->TryPIN("24681357");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "wait before trying again");
  m.reset();

  // After the wait, with the real derivation, the PIN opens.
  advance(4s);
  Options o = options();
  o.derive = nullptr;
  // Opened fresh after the wait with the real derivation, which can match the hash written in the
  // first block.
  auto real = Manager::Open(stateDir, publicPath, o).value();
  EXPECT_TRUE(real->TryPIN("24681357").has_value());
  EXPECT_FALSE(real->Snapshot().Locked);
}

TEST_F(ManagerTest, Release) {
  auto m = open();
  ASSERT_TRUE(m->Engage(kLockID, "123456", "").has_value());
  // The match is exact: an unrelated id, an empty id and the right id with a trailing space are
  // all refused.
  for (std::string id : {std::string("other-id"), std::string(""), kLockID + " "}) {
    auto st = m->Release(id);
    ASSERT_FALSE(st.has_value()) << id;
    EXPECT_EQ(st.error().Message(), "lock has changed; refresh the device");
  }
  // A failure is recorded first so the released state can be seen to drop the count and the salt.
  ASSERT_FALSE(m->TryPIN("000000").has_value());
  advance(5s);
  ASSERT_TRUE(m->Release(kLockID).has_value());
  State s = m->CurrentState();
  EXPECT_FALSE(s.Locked);
  EXPECT_EQ(s.Failures, 0);
  EXPECT_TRUE(s.Salt.empty());
  EXPECT_EQ(s.ChangedAt, clockNow());

  // Unlocked: any non-empty id is recorded.
  advance(1s);
  // Unlocked, Release records any non-empty id and refuses only an empty one.
  ASSERT_TRUE(m->Release("later-id").has_value());
  EXPECT_EQ(m->CurrentState().CommandUUID, "later-id");
  EXPECT_EQ(m->CurrentState().ChangedAt, clockNow());
  EXPECT_FALSE(m->Release("").has_value());
}

TEST_F(ManagerTest, SecondEngageReplacesPINAndResetsCount) {
  auto m = open();
  ASSERT_TRUE(m->Engage(kLockID, "123456", "").has_value());
  ASSERT_FALSE(m->TryPIN("000000").has_value());
  ASSERT_TRUE(m->Engage("second-id", "654321", "").has_value());
  State s = m->CurrentState();
  EXPECT_EQ(s.Failures, 0);
  EXPECT_TRUE(IsZero(s.RetryAfter));
  EXPECT_EQ(s.CommandUUID, "second-id");
  // The new salt and hash replace the old ones; this wrong attempt also starts the 2-second wait
  // advanced below.
  ASSERT_FALSE(m->TryPIN("123456").has_value());  // the old PIN is gone
  advance(2s);
  EXPECT_TRUE(m->TryPIN("654321").has_value());
}

TEST_F(ManagerTest, FailedWriteKeepsThePreviousState) {
  auto m = open();
  ASSERT_TRUE(m->Engage(kLockID, "123456", "").has_value());
  State before = m->CurrentState();
  std::string onDisk = testing::ReadFile(statePath());
  // The state directory disappears under us: nothing can be written.
  ASSERT_EQ(::rename(stateDir.c_str(), (dir / "moved").c_str()), 0);
  EXPECT_FALSE(m->TryPIN("000000").has_value());
  // save writes before it assigns, so the failed write leaves the in-memory state as it was.
  EXPECT_EQ(m->CurrentState(), before);
  EXPECT_FALSE(m->Release(kLockID).has_value());
  EXPECT_TRUE(m->CurrentState().Locked);
  // The record on disk is untouched by either failed operation.
  EXPECT_EQ(testing::ReadFile(dir / "moved/managed-lock.json"), onDisk);
}

TEST_F(ManagerTest, PublishFailureIsReportedButTheNewStateHolds) {
  // Only the public file's directory is missing, so the record write succeeds and publish fails.
  publicPath = dir / "missing-dir/agent-lock.json";
  auto m = open();
  auto st = m->Engage(kLockID, "123456", "");
  // Engage reports the publish failure, yet the record was written and the lock holds.
  EXPECT_FALSE(st.has_value());
  EXPECT_TRUE(m->CurrentState().Locked);
  EXPECT_TRUE(stored()["locked"].get<bool>());
  EXPECT_FALSE(m->Refresh().has_value());
}

TEST_F(ManagerTest, NoPublicPathPublishesNothing) {
  publicPath.clear();
  auto m = open();
  ASSERT_TRUE(m->Engage(kLockID, "123456", "").has_value());
  ASSERT_TRUE(m->Refresh().has_value());
  EXPECT_FALSE(testing::Exists(dir / "agent-lock.json"));
}

TEST_F(ManagerTest, ConcurrentAttemptsAreSerialised) {
  auto m = open();
  ASSERT_TRUE(m->Engage(kLockID, "123456", "").has_value());
  int before = derivations.load();
  std::vector<std::thread> threads;
  // 16 threads against a frozen clock: the first wrong attempt sets a wait that all the others
  // hit.
  for (int i = 0; i < 16; ++i) threads.emplace_back([&] { (void)m->TryPIN("000000"); });
  for (auto& th : threads) th.join();
  // The clock stands still: only the first attempt got past the wait.
  EXPECT_EQ(m->CurrentState().Failures, 1);
  EXPECT_EQ(derivations.load() - before, 1);
}

}  // namespace
}  // namespace tavrin::managedlock
