/*
 * Reads files into strings under a byte cap, creates directory trees, and splits or joins path
 * strings. readPath opens the file without blocking, checks with fstat what it names, switches
 * back to blocking reads and hands the descriptor to readFd, which loops until end of file or the
 * cap. MkdirAll uses Dir to walk up to the first parent that exists, then creates each missing
 * level on the way back down. Dir, Base and Join only work on strings and never touch the
 * filesystem.
 */
#include "base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"

namespace tavrin::fs {
namespace {

// Each read asks for no more than the bytes still allowed, so the result never exceeds limit. With
// limit 100000 the first read asks for 65536 and the second for 34464. A read interrupted by a
// signal is retried, and a zero-byte read ends the loop at end of file.
Result<std::string> readFd(int fd, const std::string& path, size_t limit) {
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    size_t want = std::min(sizeof buf, limit - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::System(errno, "read " + path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// O_NOFOLLOW makes open fail when the last path component is a symbolic link. O_NONBLOCK keeps
// open on a FIFO from waiting for a writer.
Result<std::string> readPath(const std::string& path, size_t limit, bool regularOnly) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  if (regularOnly) flags |= O_NOFOLLOW;
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) return Fail(Error::System(errno, "open " + path));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::System(errno, "stat " + path));
  // Directories are refused in both modes, with EISDIR.
  if (S_ISDIR(st.st_mode)) return Fail(Error::System(EISDIR, "read " + path));
  if (regularOnly && !S_ISREG(st.st_mode)) return Fail("read " + path + ": not a regular file");
  // Back to blocking reads now that we know what it is (a FIFO would have
  // blocked the open without O_NONBLOCK).
  int fl = ::fcntl(fd.get(), F_GETFL);
  // If F_GETFL fails, the descriptor keeps the flags it was opened with.
  if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  return readFd(fd.get(), path, limit);
}

}  // namespace

Result<std::string> ReadFile(const std::string& path, size_t limit) {
  return readPath(path, limit, false);
}

Result<std::string> ReadRegularFile(const std::string& path, size_t limit) {
  return readPath(path, limit, true);
}

// An existing directory counts as success. An existing path of any other kind fails with ENOTDIR.
Status MkdirAll(const std::string& path, unsigned mode) {
  if (path.empty()) return Ok();
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(Error::System(ENOTDIR, "mkdir " + path));
  }
  std::string parent = Dir(path);
  // For "a/b/c" the recursion creates "a", then "a/b", then "c". It stops at "a" because Dir("a")
  // is ".".
  if (parent != path && parent != "." && parent != "/") {
    Status s = MkdirAll(parent, mode);
    if (!s) return s;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    // When another process creates the directory between the stat and the mkdir, the EEXIST is
    // accepted if the path is now a directory.
    if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(Error::System(e, "mkdir " + path));
  }
  return Ok();
}

// Trailing slashes are trimmed from the part before the last slash. "/usr//lib" gives "/usr", "/x"
// gives "/", and "x" gives ".".
std::string Dir(const std::string& path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return ".";
  std::string d = path.substr(0, pos);
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d.empty() ? "/" : d;
}

// Trailing slashes are stripped before the last component is taken, so "a/b/" gives "b".
std::string Base(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto pos = p.find_last_of('/');
  return pos == std::string::npos ? p : p.substr(pos + 1);
}

// Only the trailing slash of a is checked; b is appended as it is.
std::string Join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

}  // namespace tavrin::fs
