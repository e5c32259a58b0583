// createhomedir: creates the home folders of the fake machine's accounts.
// Answers `createhomedir -c -u <name>` (and `-c` alone for every account):
// the folder named by the account's home is made below the machine root when
// it lies directly in /Users, as the real tool does for local accounts.
#include <filesystem>

#include "testing/fakemac/tool.h"
#include "testing/fakemac/tools/accounts.h"

namespace {

using tavrin::fakemac::Invocation;
using Json = nlohmann::json;
namespace acc = tavrin::fakemac::accounts;

bool makeHome(Invocation& inv, const Json& u) {
  std::string home = u.value("home", "");
  std::string rest = home.rfind("/Users/", 0) == 0 ? home.substr(7) : "";
  if (rest.empty() || rest.find('/') != std::string::npos || rest == "." || rest == "..") {
    inv.err += "createhomedir: " + home + " is not a local home folder\n";
    return false;
  }
  std::error_code ec;
  std::filesystem::create_directories(inv.root + home, ec);
  if (ec) {
    inv.err += "createhomedir: " + home + ": " + ec.message() + "\n";
    return false;
  }
  inv.out += "created " + home + "\n";
  return true;
}

int createhomedir(Invocation& inv) {
  const auto& a = inv.args;
  bool local = false;
  std::string user;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] == "-c") {
      local = true;
    } else if (a[i] == "-u" && i + 1 < a.size()) {
      user = a[++i];
    } else {
      inv.err = "usage: createhomedir [-c | -a | -n node] [-u username] [-l]\n";
      return 1;
    }
  }
  if (!local) {
    inv.err = "usage: createhomedir [-c | -a | -n node] [-u username] [-l]\n";
    return 1;
  }
  if (!user.empty()) {
    Json* u = acc::findUser(inv.machine, user);
    if (u == nullptr) {
      inv.err = "createhomedir: user " + user + " not found\n";
      return 1;
    }
    return makeHome(inv, *u) ? 0 : 1;
  }
  bool ok = true;
  for (const auto& u : acc::usersOf(inv.machine)) {
    if (u.value("home", "").rfind("/Users/", 0) == 0) ok = makeHome(inv, u) && ok;
  }
  return ok ? 0 : 1;
}

}  // namespace

FAKEMAC_TOOL("/usr/sbin/createhomedir", createhomedir);
