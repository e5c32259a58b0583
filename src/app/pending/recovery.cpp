// Stand-in until the recovery administrator tool is built: the mode reports
// failure, so the daemon never goes on to wipe administrator accounts.

#include "app/modes.h"

namespace tavrin::app {

int RunCreateRecoveryAdmin(int, char**) { return 1; }

}  // namespace tavrin::app
