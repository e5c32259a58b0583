// sudo: only the form the daemon uses,
//   sudo [-n] [-H] -u <name|#uid> [--] <command> [args ...]
// The target user must be an account of the fake machine (by name, or by
// UID after "#"), as the real tool insists by default. The call is recorded
// and answered with exit 0; the command itself is not run. Use "faults" on
// "/usr/bin/sudo" to make it fail.
#include <string>

#include "testing/fakemac/tool.h"
#include "testing/fakemac/tools/accounts.h"

namespace {

using tavrin::fakemac::Invocation;
namespace acc = tavrin::fakemac::accounts;

int usage(Invocation& inv) {
  inv.err =
      "usage: sudo -h | -K | -k | -V\n"
      "usage: sudo [-BknS] [-g group] [-h host] [-p prompt] [-u user] [command [arg ...]]\n";
  return 1;
}

bool knownUser(Invocation& inv, const std::string& who) {
  if (who.size() > 1 && who[0] == '#') {
    std::string digits = who.substr(1);
    if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9)
      return false;
    long long uid = std::stoll(digits);
    for (auto& u : acc::usersOf(inv.machine)) {
      if (acc::uidValue(u) == uid) return true;
    }
    return false;
  }
  return acc::findUser(inv.machine, who) != nullptr;
}

int sudo(Invocation& inv) {
  const auto& a = inv.args;
  std::string user;
  size_t i = 0;
  for (; i < a.size(); ++i) {
    const std::string& s = a[i];
    if (s == "--") {
      ++i;
      break;
    }
    if (s == "-n" || s == "-H") continue;
    if (s == "-u") {
      if (i + 1 >= a.size()) return usage(inv);
      user = a[++i];
      continue;
    }
    if (!s.empty() && s[0] == '-') return usage(inv);
    break;
  }
  if (i >= a.size()) return usage(inv);
  if (!user.empty() && !knownUser(inv, user)) {
    inv.err = "sudo: unknown user " + user + "\n";
    return 1;
  }
  return 0;
}

}  // namespace

FAKEMAC_TOOL("/usr/bin/sudo", sudo);
