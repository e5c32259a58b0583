#pragma once
// The daemon's long-running modes.

#include <string>

#include "options.h"

namespace tavrin::daemon {

// Writes one log line and ends the process with exit status 1.
[[noreturn]] void Fatal(const std::string& message);

// Queues an enrollment file for the running daemon. Returns the exit status.
int RunImport(const Options& o);
// Secures and locks the state directory and runs the agent.
int RunAgent(const Options& o);

}  // namespace tavrin::daemon
