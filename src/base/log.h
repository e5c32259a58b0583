#pragma once
// The process logger: one line per event on standard error, each prefixed with
// the UTC date and time as "2025/01/31 14:05:09 ".

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tavrin::log {

// The formatted-line function handed to modules that log ("Log" options).
using LineFunc = std::function<void(std::string_view)>;

// Writes one line (the prefix is added, a trailing newline is added when
// missing). Thread-safe; each line is written with a single write call.
void Line(std::string_view text);

template <class... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
  Line(fmt::format(f, std::forward<Args>(args)...));
}

// The prefix for a given Unix time in seconds (exposed for tests).
std::string Prefix(long long unixSeconds);

// Redirects the process logger (tests); an empty function restores stderr.
void SetSink(std::function<void(std::string_view)> sink);

// A LineFunc that forwards to Line.
LineFunc Default();

}  // namespace tavrin::log
