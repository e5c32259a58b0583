// pkill: ends processes of the fake machine's "processes" list. Answers
//   pkill [-signal] [-f] [-x] [-u uid,...] [-U uid,...] [pattern]
// Users may be given as UIDs or names; the pattern matches as a substring of
// the command (whole command with -x). Exit status as the real tool: 0 when
// something matched, 1 when nothing did, 2 for a usage error. Every signal
// ends the process except 0, which only checks.
#include <algorithm>
#include <sstream>

#include "testing/fakemac/tool.h"
#include "testing/fakemac/tools/accounts.h"

namespace {

using tavrin::fakemac::Invocation;
using Json = nlohmann::json;
namespace acc = tavrin::fakemac::accounts;

int usage(Invocation& inv) {
  inv.err = "usage: pkill [-signal] [-ILfilnovx] [-F pidfile] [-G gid]\n"
            "             [-P ppid] [-U uid] [-g pgrp] [-t tty]\n"
            "             [-u euid] pattern ...\n";
  return 2;
}

bool parseUsers(Invocation& inv, const std::string& list, std::vector<long long>& out) {
  std::stringstream ss(list);
  for (std::string item; std::getline(ss, item, ',');) {
    if (item.empty()) return false;
    if (item.find_first_not_of("-0123456789") == std::string::npos) {
      out.push_back(std::stoll(item));
      continue;
    }
    Json* u = acc::findUser(inv.machine, item);
    if (u == nullptr) {
      inv.err = "pkill: invalid user name: " + item + "\n";
      return false;
    }
    out.push_back(acc::uidValue(*u));
  }
  return true;
}

int pkill(Invocation& inv) {
  const auto& a = inv.args;
  std::vector<long long> uids;
  bool haveUsers = false, exact = false, checkOnly = false;
  std::string pattern;
  bool havePattern = false;
  for (size_t i = 0; i < a.size(); ++i) {
    const std::string& s = a[i];
    if (s == "-u" || s == "-U") {
      if (i + 1 >= a.size()) return usage(inv);
      if (!parseUsers(inv, a[++i], uids)) return inv.err.empty() ? usage(inv) : 2;
      haveUsers = true;
    } else if (s == "-f") {
    } else if (s == "-x") {
      exact = true;
    } else if (i == 0 && s.size() > 1 && s[0] == '-') {
      std::string sig = s.substr(1);
      if (sig == "0") checkOnly = true;
    } else if (!s.empty() && s[0] == '-') {
      return usage(inv);
    } else if (!havePattern) {
      pattern = s;
      havePattern = true;
    } else {
      return usage(inv);
    }
  }
  if (!haveUsers && !havePattern) return usage(inv);

  Json& m = inv.machine;
  if (!m.contains("processes") || !m["processes"].is_array()) return 1;
  Json left = Json::array();
  bool matched = false;
  for (const auto& p : m["processes"]) {
    bool match = true;
    if (haveUsers) {
      long long uid = p.value("uid", -1LL);
      match = std::find(uids.begin(), uids.end(), uid) != uids.end();
    }
    if (match && havePattern) {
      std::string cmd = p.value("command", "");
      match = exact ? cmd == pattern : cmd.find(pattern) != std::string::npos;
    }
    if (match) {
      matched = true;
      if (!checkOnly) continue;
    }
    left.push_back(p);
  }
  if (matched && !checkOnly) {
    m["processes"] = left;
    inv.machineChanged = true;
  }
  return matched ? 0 : 1;
}

}  // namespace

FAKEMAC_TOOL("/usr/bin/pkill", pkill);
