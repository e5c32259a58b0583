#pragma once
// The protection rules: which local accounts a wipe may never delete. They are
// applied when targets are chosen, again for every target just before it is
// handled, and a third time inside the deleter against a fresh listing. The
// names and paths of other systems' built-in accounts are included on purpose
// and apply everywhere.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "wipe/user.h"

namespace tavrin::wipe {

// Compared after trimming white space and lowering the case.
inline constexpr std::array<std::string_view, 13> kProtectedNames = {
    "root",    "daemon",      "nobody",      "_mbsetupuser", "administrator",
    "defaultaccount", "guest", "wdagutilityaccount", "system", "localsystem",
    "default", "public",      "all users"};

// Lower case, forward slashes, in the order they are tried.
inline constexpr std::array<std::string_view, 14> kProtectedHomePrefixes = {
    "/system",          "/library",         "/usr",
    "/bin",             "/sbin",            "/private/var",
    "/var",             "c:/windows",       "c:/program files",
    "c:/program files (x86)", "c:/programdata", "c:/users/default",
    "c:/users/public",  "c:/users/administrator"};

// The lowest UID of an ordinary account.
inline constexpr int64_t kFirstRegularUID = 501;

// Lexical clean of a slash-separated path: repeated slashes collapsed, "."
// dropped, ".." resolved against the element before it (never above the
// root; kept at the front of a relative path), trailing slash dropped; an
// empty result is ".".
std::string CleanPath(std::string_view path);

bool IsProtectedUsername(std::string_view name);
// True for unsafe or system home paths (empty, root, /Users itself, shared
// and system folders, network paths, drive roots, ...).
bool IsProtectedHome(std::string_view home);
bool IsProtectedUser(const User& u, const Policies& policies = {});

// The accounts that are not protected, in their input order.
std::vector<User> SelectTargets(const std::vector<User>& users, const Policies& policies = {});

}  // namespace tavrin::wipe
