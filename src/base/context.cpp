/*
 * Each Context holds a shared State. WithCancel creates a child whose stop source is linked to its
 * parent's, so cancelling a parent cancels every descendant, while a child's cancel stays local.
 * Deadlines are copied down and can only be tightened.
 */
#include "base/context.h"

#include <thread>

namespace tavrin {

struct Context::State {
  std::stop_source source;
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;  // keeps the parent's source alive
  // Destroying the child's State unregisters this callback from the parent.
  std::optional<std::stop_callback<std::function<void()>>> link;
};

Context Context::Background() { return Context(std::make_shared<State>()); }


Context::Cancelable Context::WithCancel() const {
  auto child = std::make_shared<State>();
  child->deadline = s_->deadline;
  child->parent = s_;
  std::weak_ptr<State> weak = child;
  // The lambda holds only a weak pointer, so the callback stored on the parent does not keep the
  // child alive. If the parent is already stopped, the callback runs during construction and the
  // child starts out cancelled.
  child->link.emplace(s_->source.get_token(), std::function<void()>([weak] {
                        if (auto c = weak.lock()) c->source.request_stop();
                      }));
  Cancelable out{Context(child), nullptr};
  out.cancel = [weak] {
    if (auto c = weak.lock()) c->source.request_stop();
  };
  return out;
}

Context Context::WithTimeout(Clock::duration d) const { return WithDeadline(Clock::now() + d); }

Context Context::WithDeadline(Clock::time_point t) const {
  Cancelable c = WithCancel();
  auto& st = *c.ctx.s_;
  // Only an earlier deadline replaces the inherited one: with a parent deadline 5 s away, a
  // request for 10 s keeps 5 s.
  if (!st.deadline || t < *st.deadline) st.deadline = t;
  return c.ctx;
}

bool Context::Done() const {
  if (s_->source.stop_requested()) return true;
  return s_->deadline && Clock::now() >= *s_->deadline;
}

Error Context::Err() const {
  if (s_->source.stop_requested()) {
    // A deadline that passed first is reported as such even if a cancel followed.
    return Error::Canceled();
  }
  if (s_->deadline && Clock::now() >= *s_->deadline) return Error::DeadlineExceeded();
  return Error();
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return s_->deadline; }

std::stop_token Context::Token() const { return s_->source.get_token(); }

// The sleep is capped at the deadline. With d of 1 s and a deadline 200 ms away, it waits 200 ms
// and returns false.
bool Context::SleepFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  if (s_->deadline && *s_->deadline < until) until = *s_->deadline;
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  std::stop_token tok = s_->source.get_token();
  // The predicate is always false, so only a stop request or reaching the time point ends the
  // wait.
  cv.wait_until(lk, tok, until, [] { return false; });
  return !Done();
}

}  // namespace tavrin
