#pragma once
// Running one inventory tool: its standard output only, bounded in time and
// in size.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tavrin::diagnostics {

inline constexpr size_t kMaxToolOutput = 16u << 20;  // 16 MiB

// Runs argv (argv[0] an absolute path, never a shell) under the time limit
// and the context, with standard error discarded. Returns standard output, or
// an error when the program could not start, exited non-zero, was killed or
// ran out of time, or when its output reached `cap` bytes (the program is
// killed at that point, so a flood never counts as a result).
[[nodiscard]] Result<std::string> CommandOutput(const Context& ctx, std::chrono::milliseconds limit,
                                                const std::vector<std::string>& argv,
                                                size_t cap = kMaxToolOutput);

}  // namespace tavrin::diagnostics
