/*
 * Decides which accounts a wipe must leave alone, by flags, UID, name and home path, and filters a
 * listing down to the rest. Names and homes are trimmed and lowered first. Homes are then turned
 * into forward-slash paths, cleaned lexically with CleanPath and compared with fixed roots and the
 * protected prefixes, with any drive letter rewritten to c: first. IsProtectedUser combines these
 * rules, and SelectTargets applies it to each account in order.
 */
#include "wipe/protect.h"

#include <algorithm>

#include "wipe/text.h"

namespace tavrin::wipe {

// Works in a single pass, copying each element into out. dotdot marks how far back a .. may erase:
// 1 for a rooted path and past any .. kept at the front of a relative one. Example a/../..: a is
// copied, the first .. erases it, the second .. is kept, giving "..".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Back up to the previous separator.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        // For /a/b, w stops at the slash at index 2 and leaves /a. For /a, it stops at dotdot and
        // leaves /.
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      // A separator is added unless out is only the root slash or still empty.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

bool IsProtectedUsername(std::string_view name) {
  std::string key = text::LowerForMatch(text::TrimSpace(name));
  return std::find(kProtectedNames.begin(), kProtectedNames.end(), key) != kProtectedNames.end();
}

namespace {

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

bool IsProtectedHome(std::string_view home) {
  std::string p = text::LowerForMatch(text::TrimSpace(home));
  if (p.empty()) return true;
  // Backslashes become slashes so Windows paths go through the same checks; \\server\share then
  // starts with //.
  std::replace(p.begin(), p.end(), '\\', '/');
  // A network location is never a local account's own folder.
  if (p.rfind("//", 0) == 0) return true;
  std::string c = CleanPath(p);
  if (c == "/" || c == "." || c == "/users" || c == "/users/shared") return true;
  if (endsWith(c, ":") || endsWith(c, ":/") || endsWith(c, ":/users")) return true;
  // Every drive letter is judged like the system drive.
  if (c.size() > 2 && c[1] == ':') c.replace(0, 2, "c:");
  for (std::string_view prefix : kProtectedHomePrefixes) {
    if (c == prefix) return true;
    // A prefix matches only at a slash: /usr/local is protected but /usrlocal is not.
    if (c.size() > prefix.size() && c.compare(0, prefix.size(), prefix) == 0 &&
        c[prefix.size()] == '/') {
      return true;
    }
  }
  return false;
}

bool IsProtectedUser(const User& u, const Policies& policies) {
  if (u.IsSystem) return true;
  if (u.IsAdmin && !IncludesAdmins(policies)) return true;
  // A negative UID is left to the system-account rule above.
  if (u.UID >= 0 && u.UID < kFirstRegularUID) return true;
  if (IsProtectedUsername(u.Username)) return true;
  if (IsProtectedHome(u.HomeDir)) return true;
  return false;
}

std::vector<User> SelectTargets(const std::vector<User>& users, const Policies& policies) {
  std::vector<User> out;
  for (const auto& u : users) {
    if (!IsProtectedUser(u, policies)) out.push_back(u);
  }
  return out;
}

}  // namespace tavrin::wipe
