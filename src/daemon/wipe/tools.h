#pragma once
// How the wipe reaches the system: the paths table (tool locations, /Users,
// /dev/console, the desktop app) and the one function that runs a program.
// Production uses platform::Get() and proc::Run; tests hand in a fake machine
// root (platform::WithRoot) or a scripted runner.

#include <chrono>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/paths.h"
#include "base/proc.h"

namespace tavrin::wipe {

using Runner = std::function<proc::Result(const Context&, const proc::Options&)>;

struct Tools {
  platform::Paths paths;
  Runner run;

  // The paths table in force and the real process runner.
  static Tools Default();
  // A fake machine root (tests): every path below root, the real runner.
  static Tools WithRoot(const std::string& root);
};

// Time limits for the directory listings, which are quick on any healthy
// system; the limit only keeps a hung directory service from stalling the
// daemon's command loop for good.
inline constexpr std::chrono::seconds kListingTimeout{60};

// Standard output followed by standard error: the account tool writes its
// messages to either, and both are judged together.
std::string CombinedOutput(const proc::Result& r);

}  // namespace tavrin::wipe
