// sqlite3: the real SQLite shell of this machine, run with the same
// arguments, so that history reads meet real databases. The call is recorded
// (and faults applied) before the shell starts.
#include <unistd.h>

#include <vector>

#include "testing/fakemac/tool.h"

namespace {

int sqlite3(tavrin::fakemac::Invocation& inv) {
  std::vector<char*> argv;
  static char name[] = "sqlite3";
  argv.push_back(name);
  for (auto& a : inv.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv("/usr/bin/sqlite3", argv.data());
  inv.err = "fakemac sqlite3: cannot run /usr/bin/sqlite3\n";
  return 127;
}

}  // namespace

FAKEMAC_TOOL("/usr/bin/sqlite3", sqlite3);
