// sysadminctl: the account tool of the fake machine. Answers
//   sysadminctl -secureTokenStatus <name>
//   sysadminctl -deleteUser <name> [-keepHome | -secure]
// writing its messages to standard error behind the system log prefix, as the
// real tool does. A deletion refuses the last secure-token holder and the last
// administrator; otherwise the account leaves the users list and every
// group, its processes end and its home folder is removed (not with
// -keepHome or "keep_home_on_delete"). A user's "delete_response"
// {"exit", "output"} replaces the deletion with that answer and changes
// nothing (exit 0 fakes a tool that claims success without acting).
#include <sys/stat.h>

#include <algorithm>

#include <filesystem>

#include "testing/fakemac/tool.h"
#include "testing/fakemac/tools/accounts.h"

namespace {

using tavrin::fakemac::Invocation;
using Json = nlohmann::json;
namespace acc = tavrin::fakemac::accounts;

void say(Invocation& inv, const std::string& line) {
  inv.err += acc::nslogPrefix("sysadminctl") + line + "\n";
}

int tokenStatus(Invocation& inv, const std::string& name) {
  Json* u = acc::findUser(inv.machine, name);
  if (u == nullptr) {
    say(inv, "Unknown user " + name);
    return 1;
  }
  bool on = u->value("secure_token", false);
  say(inv, std::string("Secure token is ") + (on ? "ENABLED" : "DISABLED") + " for user " +
               u->value("real_name", name));
  return 0;
}

void removeHome(const Invocation& inv, const std::string& home) {
  // Only a real folder directly below the fake /Users, never through a link.
  namespace fs = std::filesystem;
  if (home.rfind("/Users/", 0) != 0 || home.find("/..") != std::string::npos) return;
  fs::path p = inv.root + home;
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  if (ec || st.type() != fs::file_type::directory) return;
  fs::remove_all(p, ec);
}

int deleteUser(Invocation& inv, const std::string& name, bool keepHome) {
  Json& m = inv.machine;
  Json* u = acc::findUser(m, name);
  if (u == nullptr) {
    say(inv, "### Error: user " + name + " not found");
    return 1;
  }
  if (u->contains("delete_response")) {
    const Json& r = (*u)["delete_response"];
    inv.err += r.value("output", "");
    return r.value("exit", 1);
  }
  if (u->value("secure_token", false)) {
    bool other = false;
    for (const auto& o : acc::usersOf(m)) {
      if (o.value("name", "") != name && o.value("secure_token", false)) other = true;
    }
    if (!other) {
      say(inv, "### Error: cannot delete the last secure token user " + name);
      return 1;
    }
  }
  auto admins = acc::groupMembers(m, "admin");
  bool isAdmin = std::find(admins.begin(), admins.end(), name) != admins.end();
  if (isAdmin) {
    bool other = false;
    for (const auto& a : admins) {
      if (a != name && a != "root") other = true;
    }
    if (!other) {
      say(inv, "### Error: cannot delete the last admin user " + name);
      return 1;
    }
  }

  long long uid = acc::uidValue(*u);
  std::string home = u->value("home", "");
  bool keep = keepHome || u->value("keep_home_on_delete", false);

  say(inv, "Killing all processes for UID " + acc::uidText(*u));
  if (m.contains("processes") && m["processes"].is_array()) {
    Json left = Json::array();
    for (const auto& p : m["processes"]) {
      if (p.value("uid", -1LL) != uid) left.push_back(p);
    }
    m["processes"] = left;
  }
  say(inv, "Deleting record for " + name);
  Json users = Json::array();
  for (const auto& o : acc::usersOf(m)) {
    if (o.value("name", "") != name) users.push_back(o);
  }
  m["users"] = users;
  if (m.contains("groups") && m["groups"].is_array()) {
    for (auto& g : m["groups"]) {
      if (!g.contains("members") || !g["members"].is_array()) continue;
      Json members = Json::array();
      for (const auto& x : g["members"]) {
        if (x != name) members.push_back(x);
      }
      g["members"] = members;
    }
  }
  if (!keep && !home.empty()) {
    say(inv, "Deleting home directory " + home);
    removeHome(inv, home);
  }
  inv.machineChanged = true;
  return 0;
}

int sysadminctl(Invocation& inv) {
  const auto& a = inv.args;
  if (a.size() >= 2 && a[0] == "-secureTokenStatus") return tokenStatus(inv, a[1]);
  if (a.size() >= 2 && a[0] == "-deleteUser") {
    bool keepHome = false;
    for (size_t i = 2; i < a.size(); ++i) {
      if (a[i] == "-keepHome") keepHome = true;
    }
    return deleteUser(inv, a[1], keepHome);
  }
  inv.err = "Usage: sysadminctl\n"
            "\t-deleteUser <user name> [-secure || -keepHome]\n"
            "\t-secureTokenStatus <user name>\n";
  return 1;
}

}  // namespace

FAKEMAC_TOOL("/usr/sbin/sysadminctl", sysadminctl);
