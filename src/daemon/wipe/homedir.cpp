#include "wipe/homedir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <vector>

#include "base/fd.h"
#include "base/fs.h"
#include "wipe/protect.h"

namespace tavrin::wipe::home {

namespace {

constexpr std::string_view kUsers = "/Users";
constexpr const char* kUnsafe = "unsafe or redirected home directory";

}  // namespace

tavrin::Result<std::string> MachineRoot(const platform::Paths& paths) {
  const std::string& u = paths.users;
  if (u.size() < kUsers.size() || u.compare(u.size() - kUsers.size(), kUsers.size(), kUsers) != 0) {
    return Fail("users folder " + u + " does not end in /Users");
  }
  return u.substr(0, u.size() - kUsers.size());
}

tavrin::Result<Checked> Check(std::string_view home, const std::string& root,
                              const std::string& usersDir) {
  Checked c;
  c.target = CleanPath(home);
  // A relative home would be resolved against whatever folder the daemon
  // happens to run in.
  if (c.target.empty() || c.target[0] != '/') return Fail(kUnsafe);
  c.onDisk = root + c.target;

  std::string resolved;
  char buf[PATH_MAX];
  if (::realpath(c.onDisk.c_str(), buf) != nullptr) {
    resolved = buf;
  } else if (errno == ENOENT) {
    // Nothing there is fine (the account tool may already have removed it),
    // but a dangling link in its place still points somewhere else.
    struct stat st;
    if (::lstat(c.onDisk.c_str(), &st) == 0) return Fail(kUnsafe);
    resolved = c.onDisk;
  } else {
    return Fail(Error::System(errno, "resolve " + c.onDisk));
  }

  if (resolved != c.onDisk) return Fail(kUnsafe);
  if (fs::Dir(resolved) != usersDir) return Fail(kUnsafe);
  if (IsProtectedHome(c.target)) return Fail(kUnsafe);
  c.name = fs::Base(resolved);
  if (c.name.empty() || c.name == "." || c.name == ".." ||
      c.name.find('/') != std::string::npos) {
    return Fail(kUnsafe);
  }
  return c;
}

namespace {

// One open directory on the way down.
struct Frame {
  DIR* dir = nullptr;       // owns the descriptor
  std::string name;         // its name in the parent
  bool progress = false;    // something was removed since the last rewind
  int passes = 0;
  Frame() = default;
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;
  Frame(Frame&& o) noexcept
      : dir(std::exchange(o.dir, nullptr)), name(std::move(o.name)), progress(o.progress),
        passes(o.passes) {}
  ~Frame() {
    if (dir != nullptr) ::closedir(dir);
  }
};

// Some file systems may skip entries when a directory is changed while it is
// read; a directory is read again while that removes something, a few times
// at most.
constexpr int kMaxPasses = 8;

class Remover {
 public:
  explicit Remover(std::string base) : base_(std::move(base)) {}

  void note(Error e) {
    if (!first_) first_ = std::move(e);
  }
  void noteErrno(int err, const std::string& path) { note(Error::System(err, path)); }
  std::optional<Error>& first() { return first_; }

  // Opens dir/name as a directory on device dev, not through a link, and
  // checks that it is the entry that fstatat saw.
  std::optional<Frame> open(int parentFd, const std::string& name, const struct stat& seen,
                            const std::string& path) {
    int fd = ::openat(parentFd, name.c_str(),
                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      noteErrno(errno, "open " + path);
      return std::nullopt;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_dev != seen.st_dev || st.st_ino != seen.st_ino) {
      ::close(fd);
      note(Error("open " + path + ": directory changed while it was removed"));
      return std::nullopt;
    }
    Frame f;
    f.dir = ::fdopendir(fd);
    if (f.dir == nullptr) {
      int e = errno;
      ::close(fd);
      noteErrno(e, "open " + path);
      return std::nullopt;
    }
    f.name = name;
    return f;
  }

  std::string pathOf(const std::vector<Frame>& stack, const std::string& leaf) const {
    std::string p = base_;
    for (size_t i = 1; i < stack.size(); ++i) p += "/" + stack[i].name;
    if (!leaf.empty()) p += "/" + leaf;
    return p;
  }

 private:
  std::string base_;
  std::optional<Error> first_;
};

}  // namespace

Status RemoveConfined(const std::string& usersDir, const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return Fail("home cleanup failed: invalid home folder name " + name);
  }
  UniqueFd users(::open(usersDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!users) return Fail(Error::System(errno, "open " + usersDir));

  const std::string top = usersDir + "/" + name;
  auto cleanupFailed = [](const Error& e) { return Fail(e.Wrap("home cleanup failed: " + e.Message())); };

  struct stat st;
  if (::fstatat(users.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Ok();
    return cleanupFailed(Error::System(errno, "lstat " + top));
  }
  if (S_ISLNK(st.st_mode)) {
    // The home was checked to be a real folder; a link in its place now means
    // someone is redirecting the removal.
    return cleanupFailed(Error(top + " is a symbolic link"));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(users.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
      return cleanupFailed(Error::System(errno, "remove " + top));
    }
    return Ok();
  }

  const dev_t homeDev = st.st_dev;
  Remover rm(top);
  std::vector<Frame> stack;
  {
    auto f = rm.open(users.get(), name, st, top);
    if (!f) return cleanupFailed(*rm.first());
    stack.push_back(std::move(*f));
  }

  while (!stack.empty()) {
    Frame& cur = stack.back();
    int curFd = ::dirfd(cur.dir);
    errno = 0;
    struct dirent* ent = ::readdir(cur.dir);
    if (ent == nullptr) {
      if (errno != 0) rm.noteErrno(errno, "read " + rm.pathOf(stack, ""));
      if (cur.progress && ++cur.passes < kMaxPasses) {
        cur.progress = false;
        ::rewinddir(cur.dir);
        continue;
      }
      // Done with this directory: close it and remove it from its parent.
      std::string dirName = cur.name;
      std::string path = rm.pathOf(stack, "");
      stack.pop_back();
      int parentFd = stack.empty() ? users.get() : ::dirfd(stack.back().dir);
      if (::unlinkat(parentFd, dirName.c_str(), AT_REMOVEDIR) != 0) {
        if (errno != ENOENT) rm.noteErrno(errno, "remove " + path);
      } else if (!stack.empty()) {
        stack.back().progress = true;
      }
      continue;
    }
    std::string entName = ent->d_name;
    if (entName == "." || entName == "..") continue;
    std::string path = rm.pathOf(stack, entName);
    struct stat est;
    if (::fstatat(curFd, entName.c_str(), &est, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) rm.noteErrno(errno, "lstat " + path);
      continue;
    }
    if (S_ISDIR(est.st_mode)) {
      if (est.st_dev != homeDev) {
        rm.note(Error(path + " is on another file system; left in place"));
        continue;
      }
      if (stack.size() >= kMaxDepth) {
        rm.note(Error(path + ": folders nested too deeply"));
        continue;
      }
      auto f = rm.open(curFd, entName, est, path);
      if (f) stack.push_back(std::move(*f));
      continue;
    }
    // Files, links (removed as links), sockets, devices...
    if (::unlinkat(curFd, entName.c_str(), 0) != 0) {
      if (errno != ENOENT) rm.noteErrno(errno, "remove " + path);
    } else {
      cur.progress = true;
    }
  }

  if (rm.first()) return cleanupFailed(*rm.first());
  return Ok();
}

tavrin::Result<bool> Exists(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Fail(Error::System(errno, "lstat " + path));
}

}  // namespace tavrin::wipe::home
