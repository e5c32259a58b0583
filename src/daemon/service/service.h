#pragma once
// The signal-driven run wrapper of the daemon.

#include <functional>

#include "base/context.h"
#include "base/error.h"

namespace tavrin::service {

// Blocks SIGTERM and SIGINT in the calling thread; call first thing in main,
// before any thread starts, so that every thread inherits the mask and the
// signals reach only the watcher.
void BlockTerminationSignals();

// Runs fn with a context that is cancelled when SIGTERM or SIGINT arrives.
// Further signals are absorbed while fn runs. The watching stops when fn
// returns. A cancellation error from fn counts as success; any other error is
// returned.
[[nodiscard]] Status Run(const std::function<Status(const Context&)>& fn);

}  // namespace tavrin::service
