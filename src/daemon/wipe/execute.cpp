/*
 * Carries out a wipe over its chosen targets and reduces the outcome to one line. Execute walks
 * the targets in order and checks each one again against the protection policies. It then logs the
 * target in a dry run, or calls the deleter, recording names and errors in a Result. Summary reads
 * that Result, masks every target's home path and limits the text length.
 */
#include "wipe/execute.h"

#include <fmt/format.h>

#include "base/encoding.h"
#include "wipe/protect.h"
#include "wipe/text.h"

namespace tavrin::wipe {

namespace {

const char* boolText(bool b) { return b ? "true" : "false"; }

}  // namespace

Result Execute(const std::vector<User>& targets, Deleter* deleter, bool dryRun,
               const log::LineFunc& logf, const Policies& policies) {
  // An empty LineFunc simply drops the lines.
  auto say = [&](const std::string& line) {
    if (logf) logf(line);
  };
  Result res;
  res.DryRun = dryRun;
  res.Targets = targets;
  for (const auto& u : targets) {
    // Protection is checked again here, so a target list that was not filtered still cannot reach
    // a protected account.
    if (IsProtectedUser(u, policies)) {
      say(fmt::format("REFUSED protected account {} (uid={} admin={} system={} home={})",
                      Quote(u.Username), u.UID, boolText(u.IsAdmin), boolText(u.IsSystem),
                      Quote(u.HomeDir)));
      res.Skipped.push_back(u.Username);
      continue;
    }
    if (dryRun) {
      say(fmt::format("DRY-RUN would delete account {} (uid={} home={})", Quote(u.Username),
                      u.UID, Quote(u.HomeDir)));
      continue;
    }
    say(fmt::format("deleting account {} (uid={} home={})", Quote(u.Username), u.UID,
                    Quote(u.HomeDir)));
    // An armed run with no deleter records a failure for each target rather than calling through
    // null.
    Status st = deleter != nullptr ? deleter->DeleteUser(u)
                                   : Status(Fail("no deleter; nothing was deleted"));
    if (!st) {
      res.Errors.push_back(fmt::format("{}: {}", u.Username, st.error().Message()));
      say(fmt::format("ERROR deleting {}: {}", Quote(u.Username), st.error().Message()));
      continue;
    }
    res.Deleted.push_back(u.Username);
  }
  return res;
}

std::string Result::Summary() const {
  if (Targets.empty()) return "no_targets: no eligible local accounts; nothing was erased";
  if (DryRun) {
    // Example: 3 targets with 1 protected gives "would delete 2 account(s), 1 protected skipped".
    return fmt::format("dry_run: would delete {} account(s), {} protected skipped",
                       Targets.size() - Skipped.size(), Skipped.size());
  }
  std::string s = fmt::format("deleted {} account(s), {} skipped, {} error(s)", Deleted.size(),
                              Skipped.size(), Errors.size());
  if (!Errors.empty()) s += "; " + Errors.front();
  // Home paths name the person; the server only needs to know that it was
  // their folder.
  for (const auto& t : Targets) {
    // This runs after the first error is appended, so a home path inside that error is masked too.
    // Empty homes are skipped.
    if (!t.HomeDir.empty()) s = text::ReplaceAll(s, t.HomeDir, "[profile]");
  }
  // Counting runes rather than bytes keeps multi-byte characters whole. The ellipsis makes a cut
  // result one rune longer than the limit.
  if (text::RuneCount(s) > kSummaryMaxRunes) s = text::FirstRunes(s, kSummaryMaxRunes) + "…";
  return s;
}

}  // namespace tavrin::wipe
