#include "service/service.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <ctime>
#include <thread>

namespace tavrin::service {
namespace {
sigset_t terminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}
}  // namespace

void BlockTerminationSignals() {
  sigset_t set = terminationSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Status Run(const std::function<Status(const Context&)>& fn) {
  BlockTerminationSignals();
  auto c = Context::Background().WithCancel();
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    sigset_t set = terminationSet();
    timespec slice{0, 100 * 1000 * 1000};
    while (!done.load()) {
      siginfo_t info;
      // Every signal while fn runs is taken here: the first cancels, the
      // rest are absorbed.
      if (sigtimedwait(&set, &info, &slice) > 0) c.cancel();
    }
  });
  Status s = fn(c.ctx);
  done.store(true);
  watcher.join();
  if (!s && s.error().IsCanceled()) return Ok();
  return s;
}

}  // namespace tavrin::service
