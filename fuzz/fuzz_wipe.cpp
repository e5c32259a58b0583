// Directory-service output and home paths from the machine: the listing
// parsers and the protection rules must never crash, and the rules must hold
// their invariants on any input.
#include <cstdint>
#include <string>
#include <string_view>

#include "wipe/dscl.h"
#include "wipe/execute.h"
#include "wipe/protect.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrin::wipe;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // Cleaning is idempotent.
  std::string clean = CleanPath(text);
  if (CleanPath(clean) != clean) __builtin_trap();
  (void)IsProtectedHome(text);
  (void)IsProtectedUsername(text);

  // The same bytes as all three listings.
  auto listing = dscl::ParseList(text);
  auto users = dscl::BuildUsers(listing, listing, dscl::ParseGroupMembership(text));
  for (const auto& u : users) {
    if (u.Username.empty()) __builtin_trap();
    // Nothing below the first ordinary UID, no system account, no
    // administrator without the policy, is ever a target.
    if (!IsProtectedUser(u) && (u.UID < 501 || u.IsSystem || u.IsAdmin)) __builtin_trap();
  }
  (void)SelectTargets(users, {Policy{true}});

  Result r;
  r.Targets = users;
  r.Errors.emplace_back(text);
  (void)r.Summary();
  return 0;
}
