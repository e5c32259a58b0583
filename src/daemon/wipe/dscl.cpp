/*
 * Parses dscl's text output into name-keyed listings and admin members, builds Users from them,
 * and runs the two dscl reads they need. List and AdminMembers each make one dscl run under
 * kListingTimeout and hand its standard output to the parsers. BuildUsers joins the UniqueID and
 * NFSHomeDirectory listings with the admin member names. Failures are wrapped with a prefix naming
 * the read that failed.
 */
#include "wipe/dscl.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "wipe/protect.h"
#include "wipe/text.h"

namespace tavrin::wipe::dscl {

Listing ParseList(std::string_view output) {
  Listing out;
  size_t pos = 0;
  // The loop also takes a last line that has no newline: when no newline is found, pos jumps to
  // size + 1 and the loop ends. "a 1\nb" yields "a 1" and "b". An empty output gives one empty
  // line, which is skipped.
  while (pos <= output.size()) {
    size_t nl = output.find('\n', pos);
    std::string_view line =
        output.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? output.size() + 1 : nl + 1;
    line = text::TrimSpace(line);
    if (line.empty()) continue;
    // fields[0] exists because the trimmed line is not empty. A line holding only a name gets an
    // empty value.
    auto fields = text::Fields(line);
    std::string value;
    for (size_t i = 1; i < fields.size(); ++i) {
      if (i > 1) value.push_back(' ');
      value.append(fields[i]);
    }
    // Assignment, not insertion, so a later line for a name replaces an earlier one.
    out[std::string(fields[0])] = std::move(value);
  }
  return out;
}

std::vector<std::string> ParseGroupMembership(std::string_view output) {
  constexpr std::string_view kKey = "GroupMembership:";
  std::string_view s = text::TrimSpace(output);
  // The key is stripped only when present, so "root  bob\n" without it still yields both names.
  if (s.substr(0, kKey.size()) == kKey) s.remove_prefix(kKey.size());
  std::vector<std::string> out;
  for (auto f : text::Fields(s)) out.emplace_back(f);
  return out;
}

int64_t ParseUID(std::string_view value) {
  // Text that is not an integer, empty text and values too large (such as 99999999999999999999)
  // all become 0. That UID is below kFirstRegularUID, so such an account counts as a system
  // account.
  return text::ParseInt(text::TrimSpace(value)).value_or(0);
}

std::vector<User> BuildUsers(const Listing& uniqueIDs, const Listing& homes,
                             const std::vector<std::string>& adminMembers) {
  // std::less<> allows lookups without building a temporary key. Duplicate member names collapse
  // into one.
  std::set<std::string, std::less<>> admins(adminMembers.begin(), adminMembers.end());
  std::vector<User> out;
  out.reserve(uniqueIDs.size());
  for (const auto& [name, value] : uniqueIDs) {
    User u;
    u.Username = name;
    u.UID = ParseUID(value);
    // An underscore name is a system account at any UID; negative UIDs such as nobody's -2 also
    // fall below the threshold.
    u.IsSystem = u.UID < kFirstRegularUID || name.rfind('_', 0) == 0;
    u.IsAdmin = admins.count(name) > 0;
    // An account missing from the homes listing keeps an empty HomeDir.
    if (auto it = homes.find(name); it != homes.end()) u.HomeDir = it->second;
    out.push_back(std::move(u));
  }
  return out;
}

namespace {

// Every dscl run gets the same kListingTimeout, so a hung directory service cannot block
// enumeration indefinitely.
proc::Options listingRun(const Tools& tools, std::vector<std::string> args) {
  proc::Options o;
  o.argv = {tools.paths.dscl};
  for (auto& a : args) o.argv.push_back(std::move(a));
  o.timeout = kListingTimeout;
  return o;
}

}  // namespace

tavrin::Result<Listing> List(const Tools& tools, const Context& ctx, std::string_view attribute) {
  auto r = tools.run(ctx, listingRun(tools, {".", "-list", "/Users", std::string(attribute)}));
  if (r.error) {
    // The wrapped message carries the cause's own message, so an exit of 70 reads "dscl list
    // UniqueID: exit status 70".
    return Fail(r.error->Wrap(fmt::format("dscl list {}: {}", attribute, r.error->Message())));
  }
  return ParseList(r.out);
}

tavrin::Result<std::vector<std::string>> AdminMembers(const Tools& tools, const Context& ctx) {
  auto r = tools.run(ctx, listingRun(tools, {".", "-read", "/Groups/admin", "GroupMembership"}));
  if (r.error) {
    return Fail(r.error->Wrap(fmt::format("dscl read admin group: {}", r.error->Message())));
  }
  return ParseGroupMembership(r.out);
}

}  // namespace tavrin::wipe::dscl
