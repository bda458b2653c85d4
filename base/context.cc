/*
 * Builds contexts as a chain of shared states, where a child keeps its parent's state alive and a
 * callback passes the parent's stop request to the child's own source. Deadlines are instead
 * copied down when a child is made and compared with the clock when asked, so no timer runs. The
 * background context has no state and never ends.
 */
#include "base/context.h"

#include <mutex>
#include <thread>

namespace nimbrel::base {

const Error& ErrCanceled() {
  static const Error e = Error::Fixed("context canceled");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e = Error::Fixed("context deadline exceeded");
  return e;
}

struct Context::State {
  std::stop_source src;
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;  // keeps the parent's source alive while linked
  // Declared last and so destroyed first: the callback is unhooked before parent is let go.
  std::optional<std::stop_callback<std::function<void()>>> link;
};

std::pair<Context, Context::CancelFunc> Context::WithCancel() const {
  auto st = std::make_shared<State>();
  if (s_) {
    st->deadline = s_->deadline;
    st->parent = s_;
    std::stop_source child = st->src;
    // If the parent has already stopped, the callback runs right here and the child starts out
    // cancelled.
    st->link.emplace(s_->src.get_token(), std::function<void()>([child]() mutable { child.request_stop(); }));
  }
  std::stop_source src = st->src;
  CancelFunc cancel = [src]() mutable { src.request_stop(); };
  return {Context(std::move(st)), std::move(cancel)};
}

std::pair<Context, Context::CancelFunc> Context::WithDeadline(Clock::time_point deadline) const {
  auto [ctx, cancel] = WithCancel();
  // A later deadline than the inherited one is ignored.
  if (!ctx.s_->deadline || deadline < *ctx.s_->deadline) ctx.s_->deadline = deadline;
  return {ctx, cancel};
}

std::stop_token Context::token() const { return s_ ? s_->src.get_token() : std::stop_token(); }

std::optional<Context::Clock::time_point> Context::deadline() const {
  return s_ ? s_->deadline : std::nullopt;
}

Error Context::Err() const {
  if (!s_) return Error();
  // Tested first, so a cancelled context reports that even when its deadline has passed too.
  if (s_->src.stop_requested()) return ErrCanceled();
  if (s_->deadline && Clock::now() >= *s_->deadline) return ErrDeadlineExceeded();
  return Error();
}

bool Context::SleepFor(Clock::duration d) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lk(mu);
  // Nobody else knows this cv, so only time or the context ends the wait.
  WaitUntil(cv, lk, Clock::now() + d, [] { return false; });
  return !Done();
}

}  // namespace nimbrel::base
