#pragma once
// Carrying out a wipe over its chosen targets, and the one-line outcome for
// the command result.

#include <string>
#include <vector>

#include "base/log.h"
#include "wipe/deleter.h"
#include "wipe/user.h"

namespace tavrin::wipe {

struct Result {
  bool DryRun = false;                // nothing was deleted because the run was a dry run
  std::vector<User> Targets;          // the targets handed to Execute, unchanged
  std::vector<std::string> Deleted;   // accounts deleted, in order
  std::vector<std::string> Skipped;   // targets refused as protected, in order
  std::vector<std::string> Errors;    // "<name>: <error>" per failed deletion, in order

  // The text for the command result: "no_targets: ...", "dry_run: ..." or
  // "deleted N account(s), N skipped, N error(s)[; <first error>]" with every
  // target's home shown as "[profile]", cut to 950 characters plus "…".
  std::string Summary() const;
};

inline constexpr size_t kSummaryMaxRunes = 950;

// Handles the targets in order: a protected one is logged as REFUSED and
// skipped; in a dry run the rest are only logged; armed, each goes through
// deleter->DeleteUser and a failure is recorded without stopping the walk.
// logf may be empty (no logging). deleter may be null only in a dry run; an
// armed run without one deletes nothing and records an error per target.
Result Execute(const std::vector<User>& targets, Deleter* deleter, bool dryRun,
               const log::LineFunc& logf, const Policies& policies = {});

}  // namespace tavrin::wipe
