/*
 * Runs an external program with posix_spawn in its own process group, feeding optional standard
 * input and capturing standard output and error through non-blocking pipes. Run sets up the pipes
 * and spawn attributes and starts the child. It then loops on poll in 20 ms steps. Each round it
 * checks for exit without reaping, enforces the stdout cap, the time limit and context
 * cancellation by signalling the whole group, and drains or fills the pipes. Once the child is
 * reaped and the pipes are drained, the wait status and any stop reason become Result fields and
 * an Error carrying an ExitDetail.
 */
#include "base/proc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "base/fd.h"

extern char** environ;

namespace tavrin::proc {
namespace {

using Clock = std::chrono::steady_clock;

void ignoreSigpipeOnce() {
  // Writing standard input to a child that already exited must not kill us.
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Both ends are close-on-exec, so the child keeps only the copies dup2 places on 0, 1 and 2. A
// stray inherited write end would keep a pipe from reaching end of file.
bool makePipe(UniqueFd& r, UniqueFd& w) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  r.reset(p[0]);
  w.reset(p[1]);
  return true;
}

void setNonblock(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

std::string signalName(int sig) {
  switch (sig) {
    case SIGKILL: return "killed";
    case SIGTERM: return "terminated";
    case SIGINT: return "interrupt";
    case SIGSEGV: return "segmentation fault";
    case SIGABRT: return "aborted";
    case SIGPIPE: return "broken pipe";
    default: return fmt::format("signal {}", sig);
  }
}

}  // namespace

Result Run(const Context& ctx, const Options& opts) {
  ignoreSigpipeOnce();
  Result res;
  auto fail = [&](Error e) {
    res.error = std::move(e);
    return res;
  };
  if (opts.argv.empty()) return fail(Error("exec: no command"));
  if (ctx.Done()) return fail(ctx.Err());

  UniqueFd inR, inW, outR, outW, errR, errW;
  if (!makePipe(outR, outW) || !makePipe(errR, errW)) return fail(Error::System(errno, "pipe"));
  UniqueFd devnull;
  if (opts.stdinData) {
    if (!makePipe(inR, inW)) return fail(Error::System(errno, "pipe"));
  } else {
    devnull.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!devnull) return fail(Error::System(errno, "open /dev/null"));
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Without stdinData the child reads /dev/null and sees end of input at once, instead of sharing
  // the caller's standard input.
  posix_spawn_file_actions_adddup2(&fa, opts.stdinData ? inR.get() : devnull.get(), 0);
  posix_spawn_file_actions_adddup2(&fa, outW.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, errW.get(), 2);
  if (!opts.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Own process group (so the time limit reaches grandchildren), an empty
  // signal mask (the daemon blocks SIGTERM/SIGINT in every thread) and
  // default dispositions for the signals we change.
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGHUP);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);

  // The pointers borrow the strings in opts.argv and opts.env, which outlive the spawn call. Both
  // vectors are null-terminated as posix_spawn requires.
  std::vector<char*> argv;
  for (const auto& a : opts.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** env = environ;
  if (opts.env) {
    for (const auto& e : *opts.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = -1;
  // posix_spawn returns its error number instead of setting errno, so rc goes into the error; a
  // missing program gives ENOENT.
  int rc = posix_spawn(&pid, opts.argv[0].c_str(), &fa, &attr, argv.data(), env);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(Error::System(rc, "fork/exec " + opts.argv[0]));

  // The parent closes its copies of the child's ends. Otherwise the output pipes would never
  // report end of file, because the parent would still hold a write end.
  inR.reset();
  outW.reset();
  errW.reset();
  devnull.reset();
  setNonblock(outR.get());
  setNonblock(errR.get());
  if (inW) setNonblock(inW.get());

  const std::string& input = opts.stdinData ? *opts.stdinData : std::string();
  size_t inOff = 0;
  // Empty input closes the write end at once, so the child sees end of file without any write.
  if (inW && input.empty()) inW.reset();

  auto deadline = Clock::now() + opts.timeout;
  // The sooner limit wins: a 30 s timeout under a context that ends in 5 s stops at 5 s.
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  bool killing = false;
  Clock::time_point killAt{};
  bool exited = false;
  int status = 0;
  std::optional<Error> stopReason;

  char buf[65536];
  bool outCapReached = false;
  // Reads until EAGAIN, keeping at most cap bytes and discarding the rest so the child never
  // stalls on a full pipe. A zero read or an error closes the fd, which marks that stream
  // finished. With cap 1024, a 65536-byte read into an empty string keeps 1024 bytes and sets
  // trunc.
  auto drain = [&](UniqueFd& fd, std::string& into, size_t cap, bool& trunc) {
    while (true) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) {
        size_t room = into.size() < cap ? cap - into.size() : 0;
        size_t take = std::min(room, static_cast<size_t>(n));
        into.append(buf, take);
        if (take < static_cast<size_t>(n)) trunc = true;
        if (opts.killAtStdoutCap && &into == &res.out && into.size() >= cap) {
          outCapReached = true;
          if (!exited) return;  // the main loop kills the group now
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      fd.reset();  // EOF or error
      return;
    }
  };

  while (true) {
    // Once the direct child is gone, anything it left behind in its group is
    // killed: the run is over and nothing may outlive it.
    if (!exited) {
      siginfo_t si{};
      si.si_pid = 0;
      // WNOWAIT detects the exit but leaves the child a zombie, so its pid, which is also the
      // group id, cannot be reused before kill(-pid) runs. waitpid then reaps it and fills status.
      if (::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          si.si_pid == pid) {
        exited = true;
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, &status, 0);
      }
    }
    if (exited && !outR && !errR) break;

    auto now = Clock::now();
    // Reaching the cap sends SIGKILL at once, with no SIGTERM and no grace.
    if (outCapReached && !exited && !killing) {
      stopReason = Error(fmt::format("output reached {} bytes", opts.stdoutCap));
      ::kill(-pid, SIGKILL);
      killing = true;
      killAt = now;
    }
    // A deadline or cancellation first sends SIGTERM to the group and schedules SIGKILL after the
    // grace. timedOut is set for a plain deadline and for a context that ended by its own
    // deadline, but not for cancellation.
    if (!exited && !killing && (now >= deadline || ctx.Done())) {
      stopReason = ctx.Done() ? ctx.Err() : Error::DeadlineExceeded();
      res.timedOut = !ctx.Done() || ctx.Err().IsDeadline();
      ::kill(-pid, SIGTERM);
      killing = true;
      killAt = now + opts.grace;
    }
    // SIGKILL is re-sent every round after killAt until the exit check sees the child gone.
    if (killing && !exited && now >= killAt) ::kill(-pid, SIGKILL);

    pollfd fds[3];
    nfds_t n = 0;
    int outIdx = -1, errIdx = -1, inIdx = -1;
    if (outR) { outIdx = int(n); fds[n++] = {outR.get(), POLLIN, 0}; }
    if (errR) { errIdx = int(n); fds[n++] = {errR.get(), POLLIN, 0}; }
    if (inW) { inIdx = int(n); fds[n++] = {inW.get(), POLLOUT, 0}; }
    int waitMs = 20;
    if (exited) waitMs = 0;
    // With no fds left it sleeps instead, so the loop still paces itself. Once the child has
    // exited, the wait is 0, so the loop stops as soon as a poll finds nothing ready.
    int pr = n > 0 ? ::poll(fds, n, waitMs) : (::usleep(waitMs * 1000), 0);
    if (pr < 0 && errno != EINTR) break;
    if (outIdx >= 0 && (fds[outIdx].revents & (POLLIN | POLLHUP | POLLERR)))
      drain(outR, res.out, opts.stdoutCap, res.outTruncated);
    if (errIdx >= 0 && (fds[errIdx].revents & (POLLIN | POLLHUP | POLLERR)))
      drain(errR, res.err, opts.stderrCap, res.errTruncated);
    if (inIdx >= 0 && (fds[inIdx].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(inW.get(), input.data() + inOff, input.size() - inOff);
      if (w > 0) inOff += static_cast<size_t>(w);
      // The write end is closed on a hard write error, such as EPIPE from a child that stopped
      // reading (SIGPIPE is ignored, so it arrives as an error), or once the last byte is written.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || inOff >= input.size()) inW.reset();
    }
    if (exited) {
      // Pipes may still be held by killed grandchildren for a moment; read
      // what is left without blocking and stop.
      if (outR) drain(outR, res.out, opts.stdoutCap, res.outTruncated);
      if (errR) drain(errR, res.err, opts.stderrCap, res.errTruncated);
      if (pr == 0) break;
    }
  }

  auto d = std::make_shared<ExitDetail>();
  // A signalled child leaves exitCode at -1 and sets signal; a group killed for time or cap shows
  // SIGKILL here.
  if (WIFEXITED(status)) {
    res.exitCode = WEXITSTATUS(status);
    d->exitCode = res.exitCode;
  } else if (WIFSIGNALED(status)) {
    res.signal = WTERMSIG(status);
    d->signal = res.signal;
  }
  d->timedOut = res.timedOut;
  // A stop reason takes precedence over the wait status, so a timed-out run reports the deadline
  // even though the child died by SIGKILL.
  if (stopReason) {
    // The cancellation or deadline identity stays inspectable underneath.
    Error e = stopReason->Wrap(stopReason->Message());
    e.SetDetail(d);
    res.error = std::move(e);
  } else if (res.exitCode != 0) {
    std::string msg = res.signal != 0 ? "signal: " + signalName(res.signal)
                                      : fmt::format("exit status {}", res.exitCode);
    res.error = Error::WithDetail(msg, d);
  }
  return res;
}

}  // namespace tavrin::proc
