#pragma once
// One local account as the wipe sees it, and the policy that decides whether
// administrators may be wiped.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tavrin::wipe {

struct User {
  std::string Username;  // the short account name
  std::string SID;       // always empty on macOS; never consulted by the rules
  int64_t UID = 0;       // 0 when the directory's value is not an integer
  bool IsAdmin = false;  // member of the admin group
  bool IsSystem = false; // UID below 501, or the name begins with "_"
  std::string HomeDir;   // as the directory states it; empty when it states none

  bool operator==(const User&) const = default;
};

struct Policy {
  bool IncludeAdmins = false;  // administrators may be targets
  bool operator==(const Policy&) const = default;
};

// The optional policy argument of the protection rules and of Execute: the
// policy applies only when exactly one is given; with none, or several
// (an ambiguous caller), administrators are protected.
using Policies = std::vector<Policy>;
bool IncludesAdmins(const Policies& policies);

// {"include_admin_accounts": bool}
nlohmann::ordered_json ToJson(const Policy& p);
[[nodiscard]] Status Decode(const nlohmann::json& j, Policy& out);

}  // namespace tavrin::wipe
