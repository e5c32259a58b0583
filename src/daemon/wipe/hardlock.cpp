/*
 * Locks the screen by running the desktop app's lock mode inside the console user's session and as
 * that user. The user is taken from the owner of the console device.
 */
#include "wipe/hardlock.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

namespace tavrin::wipe {

Status HardLock(const Tools& tools) {
  struct stat st;
  if (::stat(tools.paths.console.c_str(), &st) != 0) {
    return Fail(Error::System(errno, "stat " + tools.paths.console));
  }
  // UIDs below 500, root among them, count as no one at the console.
  if (st.st_uid < 500) return Fail("no interactive user session");
  const std::string uid = std::to_string(st.st_uid);
  proc::Options o;
  o.argv = {tools.paths.launchctl, "asuser", uid, tools.paths.sudo, "-u", "#" + uid,
            tools.paths.appExecutable, "--lock-session"};
  o.timeout = kHardLockTimeout;
  o.stdoutCap = 64u << 10;
  o.stderrCap = 64u << 10;
  auto r = tools.run(Context::Background(), o);
  if (r.error) return Fail(*r.error);
  return Ok();
}

}  // namespace tavrin::wipe
