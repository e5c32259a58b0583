#include "service/service.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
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
    // Sleeps until a signal arrives: an idle daemon must not wake up just
    // to look. Every signal while fn runs is taken here: the first cancels,
    // the rest are absorbed. The SIGTERM sent to this thread below, once fn
    // has returned, ends the wait.
    while (!done.load()) {
      siginfo_t info;
      if (sigwaitinfo(&set, &info) > 0 && !done.load()) c.cancel();
    }
  });
  Status s = fn(c.ctx);
  done.store(true);
  pthread_kill(watcher.native_handle(), SIGTERM);
  watcher.join();
  if (!s && s.error().IsCanceled()) return Ok();
  return s;
}

}  // namespace tavrin::service
