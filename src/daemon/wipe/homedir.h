#pragma once
// Home directory safety: deciding whether a home may be removed at all, and
// removing it through directory handles so that no symbolic link, mount point
// or rename race can lead the removal out of the users folder.

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/paths.h"

namespace tavrin::wipe::home {

// A home that passed the checks.
struct Checked {
  std::string target;  // cleaned path as the system names it ("/Users/bob")
  std::string onDisk;  // the same path below the machine root (tests) or itself
  std::string name;    // its last element, the entry to remove in the users folder
};

// The machine root that the paths table was built for ("" in production),
// taken from its users folder, which must end in "/Users".
[[nodiscard]] tavrin::Result<std::string> MachineRoot(const platform::Paths& paths);

// Resolves every symbolic link of the home (an error other than "does not
// exist" is returned as is; a home that does not exist is judged by its
// cleaned path, but a dangling link in its place is not) and accepts it only
// when the resolved path equals the cleaned path (no link on the way), its
// parent is exactly the users folder and it is not a protected home.
// Otherwise: "unsafe or redirected home directory".
[[nodiscard]] tavrin::Result<Checked> Check(std::string_view home, const std::string& root,
                                            const std::string& usersDir);

// The deepest directory nesting that RemoveConfined descends into.
inline constexpr size_t kMaxDepth = 512;

// Opens usersDir (not through a link) and removes its entry `name` with
// everything below it. Links inside are removed as links, never followed; a
// directory on another file system (a mount point) is left alone and reported;
// an entry that is now a link itself is refused. An entry that is already gone
// is success. Errors: opening the users folder as is; anything else as
// "home cleanup failed: <cause>" (removal carries on past a failure and the
// first one is reported).
[[nodiscard]] Status RemoveConfined(const std::string& usersDir, const std::string& name);

// Whether something exists at path, not following a final link.
[[nodiscard]] tavrin::Result<bool> Exists(const std::string& path);

}  // namespace tavrin::wipe::home
