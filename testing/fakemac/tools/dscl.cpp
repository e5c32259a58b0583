// dscl: the local directory of the fake machine. Answers
//   dscl . -list /Users|/Groups [attribute]
//   dscl . -read /Users/<name>|/Groups/<name> [attribute ...]
//   dscl . -search /Users|/Groups <attribute> <value>
//   dscl . -create /Users/<name> [attribute value]
//   dscl . -append /Groups/<name> GroupMembership <user ...>
//   dscl . -passwd /Users/<name>        (the new password on standard input)
//   dscl . -authonly <name>             (the password on standard input)
// in the real tool's formats ("name<padding>value" lines; "Key: value"
// records), with its error lines for unknown records and keys. Passwords are
// taken only from standard input (never from an argument), are kept as a
// salted PBKDF2 hash, and are left out of the call record.
// machine["dscl_faults"]["-passwd"] = {"exit": N, "stderr": "..."} makes one
// subcommand fail without changing anything.
#include <algorithm>
#include <charconv>
#include <map>

#include "base/crypto.h"
#include "base/encoding.h"
#include "testing/fakemac/tool.h"
#include "testing/fakemac/tools/accounts.h"

namespace {

using tavrin::fakemac::Invocation;
using Json = nlohmann::json;
namespace acc = tavrin::fakemac::accounts;

// kRecordNotFound goes with the eDSRecordNotFound line from notFound, and kAuthFailed is returned
// by authonly on any failure. kPasswordIterations is the PBKDF2 round count that derive uses both
// when -passwd stores a hash and when -authonly checks one, so changing it makes every stored hash
// stop matching.
constexpr int kRecordNotFound = 56;
constexpr int kAuthFailed = 185;
constexpr int kPasswordIterations = 1000;

// The text of a numeric attribute kept as a number (or, to fake a broken
// value, as a string).
std::string numberText(const Json& v) {
  // Strings pass through unchanged, so a test can plant a malformed gid. Integers print in
  // decimal, and anything else (a float such as 1.5, or null) falls back to its JSON text.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  return v.dump();
}

// A user's or group's attributes as the directory names them.
std::map<std::string, std::vector<std::string>> userAttributes(const Json& u) {
  // std::map keeps keys sorted, so a bare -read prints attributes alphabetically. Each value is a
  // vector so that users and groups share readLine and listLine with the multi-valued
  // GroupMembership.
  std::map<std::string, std::vector<std::string>> a;
  a["RecordName"] = {u.value("name", "")};
  if (u.contains("uid")) a["UniqueID"] = {acc::uidText(u)};
  if (u.contains("gid")) a["PrimaryGroupID"] = {numberText(u["gid"])};
  // A home that is not a string is left out entirely rather than dumped as JSON.
  if (u.contains("home") && u["home"].is_string()) a["NFSHomeDirectory"] = {u["home"].get<std::string>()};
  if (u.contains("shell")) a["UserShell"] = {u.value("shell", "")};
  if (u.contains("real_name")) a["RealName"] = {u.value("real_name", "")};
  if (u.contains("generated_uid")) a["GeneratedUID"] = {u.value("generated_uid", "")};
  // Only string values are taken. They are assigned after the standard keys, so an entry named
  // like "UserShell" overrides the value set above.
  if (u.contains("attributes") && u["attributes"].is_object()) {
    for (const auto& [k, v] : u["attributes"].items()) {
      if (v.is_string()) a[k] = {v.get<std::string>()};
    }
  }
  return a;
}

std::map<std::string, std::vector<std::string>> groupAttributes(Json& machine, const std::string& name) {
  std::map<std::string, std::vector<std::string>> a;
  a["RecordName"] = {name};
  // A group with no record, or a record without gid, gets no PrimaryGroupID.
  if (Json* g = acc::findGroup(machine, name); g != nullptr && g->contains("gid")) {
    a["PrimaryGroupID"] = {std::to_string(g->value("gid", 0))};
  }
  auto members = acc::groupMembers(machine, name);
  // GroupMembership appears only when acc::groupMembers reports someone, so an empty group shows
  // just its name and gid.
  if (!members.empty()) a["GroupMembership"] = members;
  return a;
}

std::vector<std::string> groupNames(Json& machine) {
  std::vector<std::string> names;
  if (machine.contains("groups") && machine["groups"].is_array()) {
    for (const auto& g : machine["groups"]) names.push_back(g.value("name", ""));
  }
  // admin is listed even without a group record whenever acc::groupMembers reports members for it,
  // so -list, -read, -search and -append all see it.
  if (std::find(names.begin(), names.end(), "admin") == names.end() &&
      !acc::groupMembers(machine, "admin").empty()) {
    names.push_back("admin");
  }
  return names;
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  // {"a","b"} gives "a b", and an empty vector gives "".
  for (size_t i = 0; i < v.size(); ++i) s += (i ? " " : "") + v[i];
  return s;
}

// "name" padded to a column, as the real listing aligns its values.
std::string listLine(const std::string& name, const std::string& value) {
  std::string line = name;
  if (value.empty()) return line + "\n";
  // Names shorter than 24 are padded to 25 characters, so "root" (4) gets 21 spaces and its value
  // starts in the same column as the others. Names of 24 or more get a single space.
  line += line.size() < 24 ? std::string(25 - line.size(), ' ') : std::string(1, ' ');
  return line + value + "\n";
}

// "Key: value", or the value on its own indented line when it has spaces.
std::string readLine(const std::string& key, const std::vector<std::string>& values) {
  // Only a lone value containing a space moves to its own line, as in "RealName:\n Test User\n".
  // Multiple values are always joined on the key's line.
  bool spaced = values.size() == 1 && values[0].find(' ') != std::string::npos;
  if (spaced) return key + ":\n " + values[0] + "\n";
  return key + ": " + joined(values) + "\n";
}

int notFound(Invocation& inv) {
  // Replaces any earlier error text rather than appending to it.
  inv.err = "<dscl_cmd> DS Error: -14136 (eDSRecordNotFound)\n";
  return kRecordNotFound;
}

// The machine's keys for the standard user attributes.
const std::map<std::string, std::string>& userKeys() {
  // Built once. Attributes not in this map are stored under the user's "attributes" object by
  // create.
  static const std::map<std::string, std::string> keys = {
      {"UniqueID", "uid"},        {"PrimaryGroupID", "gid"}, {"NFSHomeDirectory", "home"},
      {"UserShell", "shell"},     {"RealName", "real_name"}, {"GeneratedUID", "generated_uid"},
  };
  return keys;
}

// Numbers stay numbers, so listings and the other tools read them as before.
Json attributeValue(const std::string& key, const std::string& value) {
  // "501" becomes the integer 501. "50x", "", and out-of-range text fail the from_chars or end
  // check and stay strings.
  if (key == "uid" || key == "gid") {
    long long n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec == std::errc() && end == value.data() + value.size() && !value.empty()) return n;
  }
  return value;
}

int create(Invocation& inv) {
  const auto& a = inv.args;
  // a[2] exists because dscl requires at least three arguments before dispatching here.
  const std::string& path = a[2];
  // Only "/Users/<name>" with a non-empty name and no further slash is accepted. "/Users/" and
  // "/Users/a/b" are refused with 64.
  if (path.rfind("/Users/", 0) != 0 || path.size() == 7 || path.find('/', 7) != std::string::npos) {
    inv.err = "create: only user records are supported here\n";
    return 64;
  }
  std::string name = path.substr(7);
  // A missing user is appended with just its name, so "-create /Users/x" alone makes a bare
  // record. u is then re-pointed at the new array element.
  Json* u = acc::findUser(inv.machine, name);
  if (u == nullptr) {
    acc::usersOf(inv.machine).push_back({{"name", name}});
    u = &acc::usersOf(inv.machine).back();
  }
  if (a.size() > 3) {
    const std::string& attr = a[3];
    // An attribute given without a value is stored as an empty string.
    std::string value = a.size() > 4 ? a[4] : "";
    // Records are found by name, so changing RecordName is refused.
    if (attr == "RecordName") {
      inv.err = "create: renaming records is not supported here\n";
      return 64;
    }
    auto it = userKeys().find(attr);
    if (it != userKeys().end()) {
      (*u)[it->second] = attributeValue(it->second, value);
    } else {
      (*u)["attributes"][attr] = value;
    }
  }
  // Set even when the record already existed and no attribute was given.
  inv.machineChanged = true;
  return 0;
}

int search(Invocation& inv) {
  const auto& a = inv.args;
  // Exactly path, attribute and value are required after the node and command.
  if (a.size() != 5) {
    inv.err = "search: <path> <attribute> <value>\n";
    return 64;
  }
  const std::string& attr = a[3];
  const std::string& value = a[4];
  // emit prints only records for which one of the attribute's values equals the search value
  // exactly. The output is "name\t\tattr = (", then every value of that attribute indented four
  // spaces, then ")".
  auto emit = [&](const std::string& name, const std::map<std::string, std::vector<std::string>>& attrs) {
    auto it = attrs.find(attr);
    if (it == attrs.end()) return;
    if (std::find(it->second.begin(), it->second.end(), value) == it->second.end()) return;
    inv.out += name + "\t\t" + attr + " = (\n";
    for (const auto& v : it->second) inv.out += "    " + v + "\n";
    inv.out += ")\n";
  };
  if (a[2] == "/Users") {
    for (const auto& u : acc::usersOf(inv.machine)) emit(u.value("name", ""), userAttributes(u));
    return 0;
  }
  if (a[2] == "/Groups") {
    for (const auto& g : groupNames(inv.machine)) emit(g, groupAttributes(inv.machine, g));
    return 0;
  }
  // Any other path, including a specific record path, is reported as not found.
  return notFound(inv);
}

int append(Invocation& inv) {
  const auto& a = inv.args;
  // At least one member is required, and only GroupMembership of a "/Groups/" path is handled.
  if (a.size() < 5 || a[2].rfind("/Groups/", 0) != 0 || a[3] != "GroupMembership") {
    inv.err = "append: only GroupMembership of a group is supported here\n";
    return 64;
  }
  std::string name = a[2].substr(8);
  Json* g = acc::findGroup(inv.machine, name);
  // A group known only through groupNames (such as admin with members but no record) gets a record
  // created here. An unknown group is reported without creating anything.
  if (g == nullptr) {
    auto names = groupNames(inv.machine);
    if (std::find(names.begin(), names.end(), name) == names.end()) return notFound(inv);
    if (!inv.machine.contains("groups") || !inv.machine["groups"].is_array()) inv.machine["groups"] = Json::array();
    inv.machine["groups"].push_back({{"name", name}, {"members", Json::array()}});
    g = &inv.machine["groups"].back();
  }
  // A missing or non-array members field is reset to an empty array before adding.
  if (!g->contains("members") || !(*g)["members"].is_array()) (*g)["members"] = Json::array();
  for (size_t i = 4; i < a.size(); ++i) {
    auto& members = (*g)["members"];
    // Names already present are skipped, so repeating a user adds nothing, though machineChanged
    // is still set below.
    if (std::find(members.begin(), members.end(), a[i]) == members.end()) members.push_back(a[i]);
  }
  inv.machineChanged = true;
  return 0;
}

std::string derive(const std::string& password, const tavrin::Bytes& salt) {
  // 32 bytes of key become 64 lowercase hex characters. A failed derivation yields "".
  auto key = tavrin::crypto::Pbkdf2Sha256(password, salt, kPasswordIterations, 32);
  return key ? tavrin::HexLower(*key) : "";
}

int passwd(Invocation& inv) {
  const auto& a = inv.args;
  // Exactly three arguments are allowed, so the password can never arrive as an argument.
  if (a.size() != 3 || a[2].rfind("/Users/", 0) != 0) {
    inv.err = "passwd: /Users/<name>, with the new password on standard input\n";
    return 64;
  }
  Json* u = acc::findUser(inv.machine, a[2].substr(7));
  if (u == nullptr) return notFound(inv);
  // The not-found check comes first, so an unknown user is reported even when no password was
  // given.
  if (inv.stdinData.empty()) {
    inv.err = "passwd: no password given\n";
    return 64;
  }
  // A fresh 16-byte salt on every call means the same password stores a different hash each time.
  // The whole password object is replaced below.
  auto salt = tavrin::crypto::RandomBytes(16);
  if (!salt) {
    inv.err = "passwd: no random source\n";
    return 70;
  }
  (*u)["password"] = {{"salt", tavrin::HexLower(*salt)}, {"pbkdf2", derive(inv.stdinData, *salt)}};
  inv.machineChanged = true;
  return 0;
}

int authonly(Invocation& inv) {
  const auto& a = inv.args;
  if (a.size() != 3) {
    inv.err = "authonly: <name>, with the password on standard input\n";
    return 64;
  }
  Json* u = acc::findUser(inv.machine, a[2]);
  bool ok = false;
  if (u != nullptr && u->contains("password") && (*u)["password"].is_object()) {
    // A salt that does not decode fails authentication. The "-" default can never equal derive's
    // output, which is lowercase hex or empty, so a record without pbkdf2 never matches.
    auto salt = tavrin::DecodeHex((*u)["password"].value("salt", ""));
    ok = salt && tavrin::crypto::ConstantTimeEqual(derive(inv.stdinData, *salt),
                                                   (*u)["password"].value("pbkdf2", "-"));
  }
  if (ok) return 0;
  // An unknown user, a user without a password, and a wrong password all get this same message and
  // exit code.
  inv.err = "Authentication for node /Local/Default failed. (-14090, eDSAuthFailed)\n"
            "<dscl_cmd> DS Error: -14090 (eDSAuthFailed)\n";
  return kAuthFailed;
}

int dscl(Invocation& inv) {
  const auto& a = inv.args;
  // Only the local node, under any of its three names, is served.
  if (a.size() < 3 || (a[0] != "." && a[0] != "localhost" && a[0] != "/Local/Default")) {
    inv.err = "Usage: dscl [options] [<datasource> [<command>]]\n";
    return 64;
  }
  const std::string& cmd = a[1];
  const std::string& path = a[2];
  Json& m = inv.machine;

  // Faults are checked before any dispatch, so a faulted subcommand changes nothing. The key is
  // the exact command text, such as "-passwd", and the exit status defaults to 1.
  if (m.contains("dscl_faults") && m["dscl_faults"].is_object() && m["dscl_faults"].contains(cmd)) {
    const Json& f = m["dscl_faults"][cmd];
    inv.out = f.value("stdout", "");
    inv.err = f.value("stderr", "");
    return f.value("exit", 1);
  }
  if (cmd == "-create") return create(inv);
  if (cmd == "-search") return search(inv);
  if (cmd == "-append") return append(inv);
  if (cmd == "-passwd") return passwd(inv);
  if (cmd == "-authonly") return authonly(inv);

  if (cmd == "-list") {
    // Without an attribute only names are listed. With one, records lacking it are skipped rather
    // than printed blank.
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
    // Each requested key is looked up in turn. A missing key adds "No such key" and sets status
    // 181, but the loop continues, so "-read /Users/x UserShell Foo" still prints UserShell and
    // then exits 181.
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

  // Any other command exits 64 after writing "Invalid command".
  inv.err = "Invalid command: " + cmd + "\n";
  return 64;
}

}  // namespace

FAKEMAC_TOOL("/usr/bin/dscl", dscl);
FAKEMAC_SECRET_STDIN("/usr/bin/dscl");
