/*
 * Reads the admin policy and converts it to and from its JSON form.
 */
#include "wipe/user.h"

#include "base/json.h"

namespace tavrin::wipe {

bool IncludesAdmins(const Policies& policies) {
  return policies.size() == 1 && policies.front().IncludeAdmins;
}

nlohmann::ordered_json ToJson(const Policy& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["include_admin_accounts"] = p.IncludeAdmins;
  return j;
}

Status Decode(const nlohmann::json& j, Policy& out) {
  Policy p;
  json::Fields f(j, "policy");
  f("include_admin_accounts", p.IncludeAdmins);
  if (!f.status()) return f.status();
  // out is assigned only after every field decodes, so a failed decode leaves the caller's policy
  // unchanged.
  out = p;
  return Ok();
}

}  // namespace tavrin::wipe
