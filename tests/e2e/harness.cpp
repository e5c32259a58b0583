/*
 * Runs the built programs for end-to-end tests. Process starts a long-lived child whose stdout and
 * stderr are appended to one file; the child is polled with Running and ended with Stop or the
 * destructor. RunProgram runs a program to completion through proc::Run and captures its streams.
 * Both lay the given variables over the test's own environment. Both report an exit code as is,
 * and a death by signal as 128 plus the signal number. WaitFor polls a condition until a deadline.
 */
#include "tests/e2e/harness.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/context.h"
#include "base/proc.h"
#include "testing/testsupport.h"

extern char** environ;

namespace tavrin::e2e {
namespace {

std::vector<std::string> mergedEnv(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> all;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    // Entries without an equals sign are dropped.
    if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Given variables override inherited ones. The map also sorts the names and keeps one entry for
  // each.
  for (const auto& [k, v] : extra) all[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : all) out.push_back(k + "=" + v);
  return out;
}

int decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // For example, a child killed by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

Process::Process(std::vector<std::string> argv, std::map<std::string, std::string> env,
                 std::string outputFile)
    : outputFile_(std::move(outputFile)) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // stdin is /dev/null, and stdout is opened for appending. stderr is then duplicated onto the
  // same file.
  posix_spawn_file_actions_addopen(&fa, 1, outputFile_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty;
  sigemptyset(&empty);
  // An empty signal mask lets the child receive SIGTERM and SIGINT even if the test's thread
  // blocks them.
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> av;
  for (auto& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  auto envs = mergedEnv(env);
  std::vector<char*> ev;
  for (auto& e : envs) ev.push_back(e.data());
  ev.push_back(nullptr);
  // posix_spawn does no PATH search, so av[0] must be a path; Bin supplies one.
  int rc = posix_spawn(&pid_, av[0], &fa, &attr, av.data(), ev.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("spawn " + argv[0] + " failed");
}

Process::~Process() {
  // A child that is still running, or was never reaped, is killed and waited for, so no zombie
  // outlives the Process.
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool Process::Running() {
  if (reaped_) return false;
  int st;
  // With WNOHANG, a return of 0 means the child is still running. The status is cached because a
  // pid can be reaped only once.
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    status_ = decode(st);
    return false;
  }
  return true;
}

int Process::Wait(std::chrono::milliseconds wait) {
  auto until = std::chrono::steady_clock::now() + wait;
  while (Running()) {
    // Returns -1 on timeout and leaves the child running.
    if (std::chrono::steady_clock::now() > until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

int Process::Stop(int sig, std::chrono::milliseconds wait) {
  // The signal is sent only to a live child. A child that handles it and exits 0 gives 0, while
  // one killed by it gives 128 plus the signal number.
  if (Running()) ::kill(pid_, sig);
  return Wait(wait);
}

// Reads the whole log again on every call.
std::string Process::Output() const { return testing::ReadFile(outputFile_); }

RunResult RunProgram(const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& env, std::chrono::seconds timeout,
                     const std::string& stdinData) {
  proc::Options o;
  o.argv = argv;
  o.env = mergedEnv(env);
  o.timeout = timeout;
  // When stdinData is empty, o.stdinData is left unset.
  if (!stdinData.empty()) o.stdinData = stdinData;
  auto r = proc::Run(Context::Background(), o);
  RunResult out;
  // Uses the same encoding as decode, so both runners' statuses compare alike.
  out.status = r.signal != 0 ? 128 + r.signal : r.exitCode;
  out.out = r.out;
  out.err = r.err;
  return out;
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (!cond()) {
    // The condition is checked once more after the deadline, so one that turns true just at the
    // deadline still counts.
    if (std::chrono::steady_clock::now() > until) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::string Bin(const std::string& name) { return testing::BinDir() + "/" + name; }

}  // namespace tavrin::e2e
