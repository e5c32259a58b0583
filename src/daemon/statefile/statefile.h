#pragma once
// The single-instance lock of the state directory and the atomic file writer
// that every persistent or published file goes through.

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace tavrin::statefile {

// Takes the exclusive advisory lock on <stateDir>/.agent.lock (created 0600,
// close-on-exec). The lock is held while the returned descriptor stays open.
// Failure: "agent state is already in use or cannot be locked: <system error>"
// with the system error wrapped.
[[nodiscard]] Result<UniqueFd> Lock(const std::string& stateDir);

// Replaces path with exactly data and exactly mode (whatever the umask):
// exclusive ".tavrin-<random>" temporary in the same directory, mode, write,
// fsync, close, rename. The temporary never survives; on failure the target is
// untouched. Never creates directories.
[[nodiscard]] Status WriteAtomic(const std::string& path, std::string_view data, unsigned mode);

}  // namespace tavrin::statefile
