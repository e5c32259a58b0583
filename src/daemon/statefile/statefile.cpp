/*
 * Guards the agent state directory with an exclusive flock on a lock file and replaces files
 * atomically. Lock returns the open descriptor, so the lock lasts until the caller closes it.
 * WriteAtomic writes into a fresh, exclusively created temporary beside the target, sets its mode,
 * flushes it to disk and renames it over the target, so a reader sees either the previous content
 * or the whole new content.
 */
#include "statefile/statefile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/fs.h"

namespace tavrin::statefile {

Result<UniqueFd> Lock(const std::string& stateDir) {
  std::string path = fs::Join(stateDir, ".agent.lock");
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) {
    Error inner = Error::System(errno, "open " + path);
    return Fail(inner.Wrap("agent state is already in use or cannot be locked: " + inner.Message()));
  }
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting; flock locks belong
  // to the open file, so even a second Lock in the same process is refused.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    Error inner = Error::System(errno, "");
    return Fail(inner.Wrap("agent state is already in use or cannot be locked: " + inner.Message()));
  }
  return fd;
}

namespace {

uint64_t randomNumber() {
  auto b = crypto::RandomBytes(8);
  uint64_t v = 0;
  if (b) {
    for (uint8_t x : *b) v = (v << 8) | x;
  } else {
    v = std::random_device{}();
  }
  // Keeps the suffix below 10^10, so it has at most ten decimal digits.
  return v % 10000000000ULL;
}

}  // namespace

Status WriteAtomic(const std::string& path, std::string_view data, unsigned mode) {
  std::string dir = fs::Dir(path);
  std::string tmp;
  UniqueFd fd;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    tmp = fs::Join(dir, fmt::format(".tavrin-{}", randomNumber()));
    // O_EXCL never reuses an existing name, so a collision with another writer's temporary just
    // retries; after 10000 collisions the call fails with EEXIST.
    fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd) break;
    if (errno != EEXIST) return Fail(Error::System(errno, "open " + tmp));
  }
  if (!fd) return Fail(Error::System(EEXIST, "open " + tmp));

  // From here on the temporary goes away on every path out.
  struct Remove {
    const std::string& p;
    ~Remove() { ::unlink(p.c_str()); }
  } remove{tmp};

  std::optional<Error> err;
  // The 0600 given to open is cut by the umask; fchmod sets the requested mode exactly.
  if (::fchmod(fd.get(), mode) != 0) err = Error::System(errno, "chmod " + tmp);
  const char* p = data.data();
  size_t left = data.size();
  while (!err && left > 0) {
    ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = Error::System(errno, "write " + tmp);
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // The data reaches disk before the rename makes it visible under the target name.
  if (!err && ::fsync(fd.get()) != 0) err = Error::System(errno, "sync " + tmp);
  int closeRc = ::close(fd.release());
  if (err) return Fail(*err);
  if (closeRc != 0) return Fail(Error::System(errno, "close " + tmp));
  // The temporary sits in the target's directory, so rename stays within one filesystem and swaps
  // the name in one step.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return Fail(Error::System(errno, "rename " + tmp + " " + path));
  }
  return Ok();
}

}  // namespace tavrin::statefile
