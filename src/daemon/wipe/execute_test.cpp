/*
 * Tests Execute and Result::Summary using two helpers: a RecordingDeleter that remembers each name
 * it is asked to delete and fails for names in its failures map, and a Logged collector for log
 * lines. The tests cover dry runs, protected targets refused again, failures that do not stop the
 * walk, armed runs without a deleter, and the summary's empty, cut and masked forms.
 */
#include "wipe/execute.h"

#include <gtest/gtest.h>

#include <map>

#include "wipe/text.h"

namespace tavrin::wipe {
namespace {

class RecordingDeleter : public Deleter {
 public:
  std::map<std::string, std::string> failures;  // name -> error message
  std::vector<std::string> calls;
  Status DeleteUser(const User& u) override {
    calls.push_back(u.Username);
    if (auto it = failures.find(u.Username); it != failures.end()) return Fail(it->second);
    return Ok();
  }
};

// Builds a non-admin user with home /Users/<name>. Its system flag is set only below UID 501.
User user(std::string name, int64_t uid) {
  return User{name, "", uid, false, uid < 501, "/Users/" + name};
}

struct Logged {
  std::vector<std::string> lines;
  log::LineFunc fn() {
    // The lambda captures this, so the Logged object must outlive every Execute call that uses the
    // returned function.
    return [this](std::string_view l) { lines.emplace_back(l); };
  }
};

TEST(Execute, DryRunOnlyLogs) {
  RecordingDeleter d;
  Logged log;
  auto r = Execute({user("alice", 501), user("bob", 502)}, &d, true, log.fn(), {Policy{false}});
  EXPECT_TRUE(d.calls.empty());
  EXPECT_TRUE(r.DryRun);
  EXPECT_TRUE(r.Deleted.empty());
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(log.lines[0], R"(DRY-RUN would delete account "alice" (uid=501 home="/Users/alice"))");
  EXPECT_EQ(log.lines[1].rfind("DRY-RUN would delete account", 0), 0u);
  // Two targets and none skipped: 2 - 0 = 2 would be deleted.
  EXPECT_EQ(r.Summary(), "dry_run: would delete 2 account(s), 0 protected skipped");

  // Without a deleter and without a logger the dry run is the same.
  auto quiet = Execute({user("alice", 501)}, nullptr, true, {}, {});
  EXPECT_EQ(quiet.Summary(), "dry_run: would delete 1 account(s), 0 protected skipped");
}

TEST(Execute, ProtectedTargetsAreRefusedAgain) {
  RecordingDeleter d;
  Logged log;
  User root{"root", "", 0, false, true, "/var/root"};
  User admin = user("dave", 504);
  admin.IsAdmin = true;
  // root (system) and dave (admin) are refused while alice, between them, is deleted. This shows
  // that order is kept both in Skipped and in the log.
  auto r = Execute({root, user("alice", 501), admin}, &d, false, log.fn(), {Policy{false}});
  EXPECT_EQ(d.calls, (std::vector<std::string>{"alice"}));
  EXPECT_EQ(r.Skipped, (std::vector<std::string>{"root", "dave"}));
  EXPECT_EQ(r.Deleted, (std::vector<std::string>{"alice"}));
  EXPECT_EQ(log.lines[0],
            R"(REFUSED protected account "root" (uid=0 admin=false system=true home="/var/root"))");
  EXPECT_EQ(log.lines[1], R"(deleting account "alice" (uid=501 home="/Users/alice"))");
  EXPECT_EQ(log.lines[2],
            R"(REFUSED protected account "dave" (uid=504 admin=true system=false home="/Users/dave"))");
  EXPECT_EQ(r.Summary(), "deleted 1 account(s), 2 skipped, 0 error(s)");

  // The same administrator is handled when the policy includes administrators,
  // but not when two policies make the caller's intent unclear.
  RecordingDeleter d2;
  Execute({admin}, &d2, false, {}, {Policy{true}});
  EXPECT_EQ(d2.calls, (std::vector<std::string>{"dave"}));
  RecordingDeleter d3;
  auto r3 = Execute({admin}, &d3, false, {}, {Policy{true}, Policy{true}});
  EXPECT_TRUE(d3.calls.empty());
  EXPECT_EQ(r3.Skipped.size(), 1u);

  auto dry = Execute({root, user("alice", 501)}, nullptr, true, {}, {});
  // In a dry run the count is Targets minus Skipped: 2 - 1 = 1.
  EXPECT_EQ(dry.Summary(), "dry_run: would delete 1 account(s), 1 protected skipped");
}

TEST(Execute, FailureDoesNotStopTheWalk) {
  RecordingDeleter d;
  d.failures["alice"] = "home cleanup failed: remove /Users/alice/Documents: permission denied";
  Logged log;
  auto r = Execute({user("alice", 501), user("bob", 502)}, &d, false, log.fn(), {Policy{false}});
  EXPECT_EQ(d.calls, (std::vector<std::string>{"alice", "bob"}));
  EXPECT_EQ(r.Deleted, (std::vector<std::string>{"bob"}));
  ASSERT_EQ(r.Errors.size(), 1u);
  EXPECT_EQ(r.Errors[0],
            "alice: home cleanup failed: remove /Users/alice/Documents: permission denied");
  EXPECT_EQ(log.lines[1],
            R"(ERROR deleting "alice": home cleanup failed: remove /Users/alice/Documents: permission denied)");
  // The error names /Users/alice, a target's home, so Summary shows it as [profile].
  EXPECT_EQ(r.Summary(),
            "deleted 1 account(s), 0 skipped, 1 error(s); alice: home cleanup failed: remove "
            "[profile]/Documents: permission denied");
}

TEST(Execute, ArmedWithoutDeleterDeletesNothing) {
  auto r = Execute({user("alice", 501)}, nullptr, false, {}, {});
  EXPECT_TRUE(r.Deleted.empty());
  ASSERT_EQ(r.Errors.size(), 1u);
  // Only the "alice: " prefix is pinned; the rest is Execute's own no-deleter message.
  EXPECT_EQ(r.Errors[0].rfind("alice: ", 0), 0u);
}

TEST(Summary, NoTargets) {
  // An empty target list gives the same text in both dry and armed modes.
  EXPECT_EQ(Execute({}, nullptr, false, {}, {}).Summary(),
            "no_targets: no eligible local accounts; nothing was erased");
  EXPECT_EQ(Execute({}, nullptr, true, {}, {}).Summary(),
            "no_targets: no eligible local accounts; nothing was erased");
}

TEST(Summary, LongTextIsCut) {
  Result r;
  r.Targets = {user("alice", 501)};
  r.Errors = {"alice: " + std::string(2000, 'x')};
  std::string s = r.Summary();
  // 950 runes are kept plus one for the ellipsis; the ellipsis takes three bytes in UTF-8, hence
  // the three-byte suffix.
  EXPECT_EQ(text::RuneCount(s), kSummaryMaxRunes + 1);
  EXPECT_EQ(s.substr(s.size() - 3), "…");
  EXPECT_EQ(s.rfind("deleted 0 account(s), 0 skipped, 1 error(s); alice: xxx", 0), 0u);

  // Exactly at the limit nothing is cut; multi-byte characters count once.
  std::string head = "deleted 0 account(s), 0 skipped, 1 error(s); ";
  r.Errors = {std::string()};
  // room is the number of runes that fit after the fixed head, so the whole summary is exactly
  // kSummaryMaxRunes long.
  size_t room = kSummaryMaxRunes - text::RuneCount(head);
  std::string fill;
  // Each é is two bytes but one rune, so counting bytes would have cut this text.
  for (size_t i = 0; i < room; ++i) fill += "é";
  r.Errors = {fill};
  EXPECT_EQ(r.Summary(), head + fill);
}

TEST(Summary, EveryTargetHomeIsMasked) {
  Result r;
  User noHome = user("x", 600);
  // An empty home has to be skipped rather than replaced.
  noHome.HomeDir = "";
  r.Targets = {user("alice", 501), noHome, user("bob", 502)};
  r.Deleted = {"alice"};
  // Both homes are masked although only alice was deleted, because every target's home is
  // replaced.
  r.Errors = {"bob: /Users/bob and /Users/alice are gone"};
  EXPECT_EQ(r.Summary(),
            "deleted 1 account(s), 0 skipped, 1 error(s); bob: [profile] and [profile] are gone");
}

}  // namespace
}  // namespace tavrin::wipe
