#include "diagnostics/command.h"

#include <fmt/format.h>

#include "base/proc.h"

namespace tavrin::diagnostics {

Result<std::string> CommandOutput(const Context& ctx, std::chrono::milliseconds limit,
                                  const std::vector<std::string>& argv, size_t cap) {
  proc::Options o;
  o.argv = argv;
  o.timeout = limit;
  // The limit is the whole budget: a tool that ignores SIGTERM is not given
  // extra seconds.
  o.grace = std::chrono::milliseconds(200);
  o.stdoutCap = cap;
  o.killAtStdoutCap = true;
  o.stderrCap = 0;
  proc::Result r = proc::Run(ctx, o);
  if (r.out.size() >= cap) {
    return Fail(Error(fmt::format("{}: output reached {} bytes", argv.empty() ? "" : argv[0], cap)));
  }
  if (r.error) return Fail(r.error->Prefix(argv.empty() ? "exec" : argv[0]));
  return std::move(r.out);
}

}  // namespace tavrin::diagnostics
