#include "modes.h"

#include <cstdlib>

#include "base/log.h"

namespace tavrin::daemon {

void Fatal(const std::string& message) {
  log::Line(message);
  std::exit(1);
}

int RunImport(const Options&) { Fatal("import mode is not available in this build"); }

int RunAgent(const Options&) { Fatal("agent mode is not available in this build"); }

}  // namespace tavrin::daemon
