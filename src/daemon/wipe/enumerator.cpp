/*
 * Implements the directory-service enumerator by joining three dscl listings into User records.
 * Also implements Plan, which passes an enumerator's accounts to SelectTargets.
 */
#include "wipe/enumerator.h"

#include "wipe/dscl.h"
#include "wipe/protect.h"

namespace tavrin::wipe {

tavrin::Result<std::vector<User>> MacEnumerator::Enumerate() {
  Context ctx = Context::Background();
  // Each TAVRIN_TRY returns the failure at once, so the later listings are not run.
  auto uids = TAVRIN_TRY(dscl::List(tools_, ctx, "UniqueID"));
  auto homes = TAVRIN_TRY(dscl::List(tools_, ctx, "NFSHomeDirectory"));
  auto admins = TAVRIN_TRY(dscl::AdminMembers(tools_, ctx));
  return dscl::BuildUsers(uids, homes, admins);
}

tavrin::Result<std::vector<User>> Plan(Enumerator& e, const Policies& policies) {
  auto users = TAVRIN_TRY(e.Enumerate());
  return SelectTargets(users, policies);
}

}  // namespace tavrin::wipe
