#pragma once
// The fake machine's accounts and groups, shared by the fake dscl,
// sysadminctl and pkill. Schema (see testing/fakemac/README.md):
//   "users":  [{"name", "uid" (number, or a string to fake a broken value),
//               "gid", "home" (absent: no NFSHomeDirectory), "shell",
//               "real_name", "admin", "secure_token", "generated_uid",
//               "delete_response": {"exit", "output"}, "keep_home_on_delete"}]
//   "groups": [{"name", "gid", "members": [...]}]
//   "processes": [{"pid", "uid", "command"}]
// A user with "admin": true is a member of group admin in addition to any
// members listed for it.

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrin::fakemac::accounts {

using Json = nlohmann::json;

inline Json& usersOf(Json& machine) {
  if (!machine.contains("users") || !machine["users"].is_array()) machine["users"] = Json::array();
  return machine["users"];
}

inline Json* findUser(Json& machine, const std::string& name) {
  for (auto& u : usersOf(machine)) {
    if (u.value("name", "") == name) return &u;
  }
  return nullptr;
}

// The UniqueID text as the directory would print it.
inline std::string uidText(const Json& u) {
  if (!u.contains("uid")) return "";
  const Json& v = u["uid"];
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  return v.dump();
}

inline long long uidValue(const Json& u) {
  const Json& v = u.value("uid", Json());
  return v.is_number_integer() ? v.get<long long>() : 0;
}

inline Json* findGroup(Json& machine, const std::string& name) {
  if (!machine.contains("groups") || !machine["groups"].is_array()) return nullptr;
  for (auto& g : machine["groups"]) {
    if (g.value("name", "") == name) return &g;
  }
  return nullptr;
}

inline std::vector<std::string> groupMembers(Json& machine, const std::string& group) {
  std::vector<std::string> out;
  auto add = [&](const std::string& n) {
    for (const auto& m : out) {
      if (m == n) return;
    }
    out.push_back(n);
  };
  if (Json* g = findGroup(machine, group)) {
    for (const auto& m : g->value("members", Json::array())) {
      if (m.is_string()) add(m.get<std::string>());
    }
  }
  if (group == "admin") {
    for (const auto& u : usersOf(machine)) {
      if (u.value("admin", false)) add(u.value("name", ""));
    }
  }
  return out;
}

// The prefix that the system's logging puts before a tool's message:
// "2024-05-01 10:00:00.000 sysadminctl[1234:5678] ".
inline std::string nslogPrefix(const std::string& tool) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf) + ".000 " + tool + "[" + std::to_string(::getpid()) + ":" +
         std::to_string(::getpid() + 1000) + "] ";
}

}  // namespace tavrin::fakemac::accounts
