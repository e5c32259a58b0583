#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/paths.h"
#include "base/proc.h"
#include "managedlock/manager.h"

namespace tavrin::managedlock {

namespace {
constexpr const char* kUILabel = "co.velmaro.agent.ui";
// UIDs up to this belong to the system; root owns the console at the login
// window.
constexpr uid_t kLastSystemUID = 500;

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  if (s.size() > 200) s.resize(200);
  return s;
}
}  // namespace

Status EnsureUI(const Context& ctx) {
  const auto& paths = platform::Get();
  struct stat st {};
  if (::stat(paths.console.c_str(), &st) != 0)
    return Fail(Error::System(errno, "stat " + paths.console));
  if (st.st_uid <= kLastSystemUID) return Fail("no interactive session");
  std::string target = fmt::format("gui/{}/{}", st.st_uid, kUILabel);
  proc::Options o;
  o.argv = {paths.launchctl, "kickstart", target};
  o.timeout = std::chrono::seconds(5);
  // The watcher that calls us must not be held much past the limit.
  o.grace = std::chrono::milliseconds(200);
  o.stdoutCap = 64 * 1024;
  o.stderrCap = 64 * 1024;
  proc::Result r = proc::Run(ctx, o);
  if (r.ok()) return Ok();
  std::string msg = fmt::format("launchctl kickstart {}: {}", target, r.error->Message());
  if (std::string err = trimmed(r.err); !err.empty()) msg += " (" + err + ")";
  return Fail(r.error->Wrap(msg));
}

}  // namespace tavrin::managedlock
