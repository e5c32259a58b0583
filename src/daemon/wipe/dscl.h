#pragma once
// Reading the local directory through the directory service tool. The parsers
// are pure functions over the tool's output; the two runs around them are
// thin.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "wipe/tools.h"
#include "wipe/user.h"

namespace tavrin::wipe::dscl {

// Account name → attribute value, in name order.
using Listing = std::map<std::string, std::string>;

// Output of `dscl . -list /Users <attribute>`: per non-empty trimmed line, the
// first field is the name and the remaining fields joined with single spaces
// are the value (empty when there is none). A later line for a name replaces
// an earlier one.
Listing ParseList(std::string_view output);

// Output of `dscl . -read /Groups/admin GroupMembership`: the member names.
std::vector<std::string> ParseGroupMembership(std::string_view output);

// The UID as the directory states it, or 0 (a system account) when the value
// is not a decimal integer.
int64_t ParseUID(std::string_view value);

// One User per name of the UniqueID listing, in name order: UID from it, home
// from the NFSHomeDirectory listing (empty when absent), administrator when a
// member of admin, system when the UID is below 501 or the name begins
// with "_".
std::vector<User> BuildUsers(const Listing& uniqueIDs, const Listing& homes,
                             const std::vector<std::string>& adminMembers);

// Runs `dscl . -list /Users <attribute>`. Errors: "dscl list <attribute>: <cause>".
[[nodiscard]] tavrin::Result<Listing> List(const Tools& tools, const Context& ctx,
                                           std::string_view attribute);

// Runs `dscl . -read /Groups/admin GroupMembership`.
// Errors: "dscl read admin group: <cause>".
[[nodiscard]] tavrin::Result<std::vector<std::string>> AdminMembers(const Tools& tools,
                                                                    const Context& ctx);

}  // namespace tavrin::wipe::dscl
