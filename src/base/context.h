#pragma once
// Context carries cancellation (a std::stop_token) and an optional deadline
// through every blocking operation.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/error.h"

namespace tavrin {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // Never cancelled, no deadline.
  static Context Background();

  // A child that is cancelled with its parent or by calling Cancel on the
  // returned handle; cancelling the child never cancels the parent.
  struct Cancelable;
  Cancelable WithCancel() const;
  // A child with a deadline no later than now + d.
  Context WithTimeout(Clock::duration d) const;
  Context WithDeadline(Clock::time_point t) const;

  bool Done() const;
  // kCanceled or kDeadlineExceeded once Done(); an empty Error before.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;
  std::stop_token Token() const;

  // Sleeps for d or until the context is done; returns false when done.
  bool SleepFor(Clock::duration d) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

struct Context::Cancelable {
  Context ctx;
  std::function<void()> cancel;
};

}  // namespace tavrin
