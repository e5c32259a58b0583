#pragma once
// End-to-end helpers: start the real programs as child processes with their
// output in files, wait for conditions with generous deadlines, and stop them
// in order. Everything runs against 127.0.0.1 and a fake machine root.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tavrin::e2e {

// A child process; killed and reaped on destruction if still running.
class Process {
 public:
  Process(std::vector<std::string> argv, std::map<std::string, std::string> env,
          std::string outputFile);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool Running();
  // Sends sig and waits up to `wait` for the exit; returns the exit status
  // (or 128 + signal), -1 when it did not end in time.
  int Stop(int sig, std::chrono::milliseconds wait = std::chrono::seconds(20));
  // Waits for the exit; returns the status as above, -1 on time-out.
  int Wait(std::chrono::milliseconds wait = std::chrono::seconds(60));
  std::string Output() const;

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  bool reaped_ = false;
  std::string outputFile_;
};

// Runs a program to completion; returns its exit status and output.
struct RunResult {
  int status = -1;
  std::string out, err;
};
RunResult RunProgram(const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& env,
                     std::chrono::seconds timeout = std::chrono::seconds(60),
                     const std::string& stdinData = "");

// Polls cond every 50 ms until it holds or the deadline passes.
bool WaitFor(const std::function<bool()>& cond,
             std::chrono::milliseconds deadline = std::chrono::seconds(30));

std::string Bin(const std::string& name);  // a built program's path

}  // namespace tavrin::e2e
