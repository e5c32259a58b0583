// tavrin-device-helper: entry point and mode selection.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/log.h"
#include "base/paths.h"
#include "modes.h"
#include "options.h"
#include "service/service.h"

using namespace tavrin;

// Modes are tried in this order: help (exit 0), parse error (usage, exit 2), version, enrollment
// import, service action, and finally the agent loop.
int main(int argc, char** argv) {
  // Termination signals must be blocked before any thread exists, so that
  // only the service wrapper's watcher ever receives them.
  service::BlockTerminationSignals();

  // Drops argv[0], so the parser sees only the arguments.
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string defaultStateDir = platform::Get().stateDir;
  auto parsed = daemon::ParseOptions(args, defaultStateDir);
  if (parsed.kind == daemon::ParseOutcome::kHelp) {
    std::fputs(daemon::Usage(defaultStateDir).c_str(), stderr);
    return 0;
  }
  if (parsed.kind == daemon::ParseOutcome::kError) {
    std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), daemon::Usage(defaultStateDir).c_str());
    return 2;
  }
  const daemon::Options& o = parsed.options;

  if (o.version) {
    std::printf("tavrin-device-helper %s (%s/%s)\n", daemon::kVersion, daemon::kOS, daemon::kArch);
    return 0;
  }
  // A non-empty import option takes precedence over any service action and over agent mode.
  if (!o.importEnrollment.empty()) return daemon::RunImport(o);
  // Every service action is rejected on this platform through Fatal, with the requested action
  // quoted in the message.
  if (!o.service.empty()) {
    daemon::Fatal(fmt::format("service action {} not supported on {}", Quote(o.service), daemon::kOS));
  }
  return daemon::RunAgent(o);
}
