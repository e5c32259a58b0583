// dscl: the local directory of the fake machine. Answers
//   dscl . -list /Users|/Groups [attribute]
//   dscl . -read /Users/<name>|/Groups/<name> [attribute ...]
// in the real tool's formats ("name<padding>value" lines; "Key: value"
// records), with its error lines for unknown records and keys.
#include <algorithm>
#include <map>

#include "testing/fakemac/tool.h"
#include "testing/fakemac/tools/accounts.h"

namespace {

using tavrin::fakemac::Invocation;
using Json = nlohmann::json;
namespace acc = tavrin::fakemac::accounts;

constexpr int kRecordNotFound = 56;

// A user's or group's attributes as the directory names them.
std::map<std::string, std::vector<std::string>> userAttributes(const Json& u) {
  std::map<std::string, std::vector<std::string>> a;
  a["RecordName"] = {u.value("name", "")};
  if (u.contains("uid")) a["UniqueID"] = {acc::uidText(u)};
  if (u.contains("gid")) a["PrimaryGroupID"] = {std::to_string(u.value("gid", 20))};
  if (u.contains("home") && u["home"].is_string()) a["NFSHomeDirectory"] = {u["home"].get<std::string>()};
  if (u.contains("shell")) a["UserShell"] = {u.value("shell", "")};
  if (u.contains("real_name")) a["RealName"] = {u.value("real_name", "")};
  if (u.contains("generated_uid")) a["GeneratedUID"] = {u.value("generated_uid", "")};
  return a;
}

std::map<std::string, std::vector<std::string>> groupAttributes(Json& machine, const std::string& name) {
  std::map<std::string, std::vector<std::string>> a;
  a["RecordName"] = {name};
  if (Json* g = acc::findGroup(machine, name); g != nullptr && g->contains("gid")) {
    a["PrimaryGroupID"] = {std::to_string(g->value("gid", 0))};
  }
  auto members = acc::groupMembers(machine, name);
  if (!members.empty()) a["GroupMembership"] = members;
  return a;
}

std::vector<std::string> groupNames(Json& machine) {
  std::vector<std::string> names;
  if (machine.contains("groups") && machine["groups"].is_array()) {
    for (const auto& g : machine["groups"]) names.push_back(g.value("name", ""));
  }
  if (std::find(names.begin(), names.end(), "admin") == names.end() &&
      !acc::groupMembers(machine, "admin").empty()) {
    names.push_back("admin");
  }
  return names;
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) s += (i ? " " : "") + v[i];
  return s;
}

// "name" padded to a column, as the real listing aligns its values.
std::string listLine(const std::string& name, const std::string& value) {
  std::string line = name;
  if (value.empty()) return line + "\n";
  line += line.size() < 24 ? std::string(25 - line.size(), ' ') : std::string(1, ' ');
  return line + value + "\n";
}

// "Key: value", or the value on its own indented line when it has spaces.
std::string readLine(const std::string& key, const std::vector<std::string>& values) {
  bool spaced = values.size() == 1 && values[0].find(' ') != std::string::npos;
  if (spaced) return key + ":\n " + values[0] + "\n";
  return key + ": " + joined(values) + "\n";
}

int notFound(Invocation& inv) {
  inv.err = "<dscl_cmd> DS Error: -14136 (eDSRecordNotFound)\n";
  return kRecordNotFound;
}

int dscl(Invocation& inv) {
  const auto& a = inv.args;
  if (a.size() < 3 || (a[0] != "." && a[0] != "localhost" && a[0] != "/Local/Default")) {
    inv.err = "Usage: dscl [options] [<datasource> [<command>]]\n";
    return 64;
  }
  const std::string& cmd = a[1];
  const std::string& path = a[2];
  Json& m = inv.machine;

  if (cmd == "-list") {
    std::string attr = a.size() > 3 ? a[3] : "";
    if (path == "/Users") {
      for (const auto& u : acc::usersOf(m)) {
        auto attrs = userAttributes(u);
        if (attr.empty()) {
          inv.out += u.value("name", "") + "\n";
        } else if (auto it = attrs.find(attr); it != attrs.end()) {
          inv.out += listLine(u.value("name", ""), joined(it->second));
        }
      }
      return 0;
    }
    if (path == "/Groups") {
      for (const auto& g : groupNames(m)) {
        auto attrs = groupAttributes(m, g);
        if (attr.empty()) {
          inv.out += g + "\n";
        } else if (auto it = attrs.find(attr); it != attrs.end()) {
          inv.out += listLine(g, joined(it->second));
        }
      }
      return 0;
    }
    return notFound(inv);
  }

  if (cmd == "-read") {
    std::map<std::string, std::vector<std::string>> attrs;
    if (path.rfind("/Users/", 0) == 0) {
      Json* u = acc::findUser(m, path.substr(7));
      if (u == nullptr) return notFound(inv);
      attrs = userAttributes(*u);
    } else if (path.rfind("/Groups/", 0) == 0) {
      std::string name = path.substr(8);
      auto names = groupNames(m);
      if (std::find(names.begin(), names.end(), name) == names.end()) return notFound(inv);
      attrs = groupAttributes(m, name);
    } else {
      return notFound(inv);
    }
    if (a.size() == 3) {
      for (const auto& [k, v] : attrs) inv.out += readLine(k, v);
      return 0;
    }
    int status = 0;
    for (size_t i = 3; i < a.size(); ++i) {
      auto it = attrs.find(a[i]);
      if (it == attrs.end()) {
        inv.err += "No such key: " + a[i] + "\n";
        status = 181;
        continue;
      }
      inv.out += readLine(it->first, it->second);
    }
    return status;
  }

  inv.err = "Invalid command: " + cmd + "\n";
  return 64;
}

}  // namespace

FAKEMAC_TOOL("/usr/bin/dscl", dscl);
