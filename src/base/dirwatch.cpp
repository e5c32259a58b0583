#include "base/dirwatch.h"

#include <cstring>
#include <stop_token>

#ifdef __linux__
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#endif

namespace tavrin {

DirWatch::DirWatch(const std::string& dir, std::string name) : name_(std::move(name)) {
#ifdef __linux__
  UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd) return;
  // Atomic writers rename into place (IN_MOVED_TO); plain writers close a
  // written file (IN_CLOSE_WRITE).
  if (::inotify_add_watch(fd.get(), dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR) < 0) return;
  fd_ = std::move(fd);
#else
  (void)dir;
#endif
}

#ifdef __linux__
namespace {

enum class Drained { kNothing, kSeen, kLost };

// Drains every queued event: kSeen when one names `name`, kLost when the
// watch can no longer be trusted (events were dropped, or the folder itself
// went away), kNothing otherwise.
Drained drainFor(int fd, const std::string& name) {
  Drained out = Drained::kNothing;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      if (ev->mask & (IN_Q_OVERFLOW | IN_IGNORED)) {
        out = Drained::kLost;
      } else if (ev->len > 0 && name == ev->name && out != Drained::kLost) {
        out = Drained::kSeen;
      }
      p += sizeof(inotify_event) + ev->len;
    }
  }
}

}  // namespace
#endif

bool DirWatch::Wait(const Context& ctx, Context::Clock::duration d) {
#ifdef __linux__
  if (fd_) {
    UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (wake) {
      // Cancellation must end the wait at once, as a sleep would.
      std::stop_callback onStop(ctx.Token(), [fd = wake.get()] {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t w = ::write(fd, &one, sizeof one);
      });
      auto end = Context::Clock::now() + d;
      if (auto dl = ctx.Deadline(); dl && *dl < end) end = *dl;
      for (;;) {
        if (ctx.Done()) return false;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Context::Clock::now());
        if (left.count() <= 0) return false;
        pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
        int r = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 60'000)));
        if (r < 0 && errno != EINTR) break;  // fall back to sleeping
        if (r > 0 && (fds[0].revents & POLLIN)) {
          switch (drainFor(fd_.get(), name_)) {
            case Drained::kSeen:
              return true;
            case Drained::kLost:
              // From now on the caller checks on its own; it looks at once.
              fd_.reset();
              return true;
            case Drained::kNothing:
              break;
          }
        }
      }
    }
  }
#endif
  ctx.SleepFor(d);
  return false;
}

}  // namespace tavrin
