#pragma once
// The one place that runs external programs: an argument vector (never a
// shell), a process group of its own, a time limit after which the whole group
// gets SIGTERM, a short grace and then SIGKILL, and the child always reaped.
// Output is captured up to a cap; reading continues past the cap (the excess
// is discarded) so that a chatty child never blocks on a full pipe.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tavrin::proc {

struct Options {
  std::vector<std::string> argv;  // argv[0] is the absolute path of the program
  std::optional<std::string> stdinData;  // nullopt: standard input is /dev/null
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds grace{std::chrono::seconds(2)};
  size_t stdoutCap = 16u << 20;
  // Kill the program (its whole group) as soon as its standard output reaches
  // stdoutCap, rather than discarding the excess until it exits: a tool that
  // floods its output is stopped at once. The run then fails with
  // "output reached <cap> bytes".
  bool killAtStdoutCap = false;
  size_t stderrCap = 1u << 20;
  // Environment as "NAME=value" entries; nullopt inherits the caller's.
  std::optional<std::vector<std::string>> env;
  std::string dir;  // working directory; empty keeps the caller's
};

// Why a run did not succeed; attached to Result::error as a detail.
struct ExitDetail : ErrorDetail {
  int exitCode = -1;    // -1 when killed by a signal or never started
  int signal = 0;       // the terminating signal, 0 when none
  bool timedOut = false;
};

struct Result {
  std::string out;
  std::string err;
  bool outTruncated = false;
  bool errTruncated = false;
  int exitCode = -1;
  int signal = 0;
  bool timedOut = false;
  // Set when the program could not start, exited non-zero, was killed, hit its
  // time limit, or the context ended. Its message reads like
  // "exit status 3", "signal: killed", "context deadline exceeded".
  std::optional<Error> error;
  bool ok() const { return !error.has_value(); }
};

Result Run(const Context& ctx, const Options& opts);

}  // namespace tavrin::proc
