// Context: a tree of cancellation scopes with deadlines. Ending a context ends its children;
// callbacks registered on a context run once when it ends (used to abort transfers and kill
// child processes at once).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.hpp"

namespace inkfold {

using Clock = std::chrono::steady_clock;

// The two reasons a context ends.
const Error& errCanceled();          // "context canceled"
const Error& errDeadlineExceeded();  // "context deadline exceeded"

class Context;

// Ends the context it was made with; safe to call many times and from any thread.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;
  // Ends the context with a cause other than "context canceled".
  void cancelWith(const Error& cause) const;

 private:
  friend class Context;
  struct State;
  explicit CancelFunc(std::shared_ptr<void> state) : state_(std::move(state)) {}
  std::shared_ptr<void> state_;
};

// Keeps a registered callback alive; the callback is removed when the handle is destroyed.
class CallbackHandle {
 public:
  CallbackHandle() = default;
  CallbackHandle(CallbackHandle&&) noexcept = default;
  CallbackHandle& operator=(CallbackHandle&& other) noexcept;
  CallbackHandle(const CallbackHandle&) = delete;
  CallbackHandle& operator=(const CallbackHandle&) = delete;
  ~CallbackHandle();
  void reset();

 private:
  friend class Context;
  std::weak_ptr<void> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The root: never ends.
  static Context background();
  // A child that ends when `cancel` is called or the parent ends.
  static std::pair<Context, CancelFunc> withCancel(const Context& parent);
  // A child that also ends at `deadline` / after `timeout`.
  static std::pair<Context, CancelFunc> withDeadline(const Context& parent, Clock::time_point deadline);
  static std::pair<Context, CancelFunc> withTimeout(const Context& parent, Clock::duration timeout);
  // A context that never ends because its parent does (detached reports and clean-ups).
  static Context withoutCancel(const Context& parent);

  bool done() const;
  // Why the context ended; empty while it runs.
  std::optional<Error> err() const;
  // The cause given to cancelWith, else err().
  std::optional<Error> cause() const;
  std::optional<Clock::time_point> deadline() const;

  // Blocks until the context ends or `timeout` passes; true when it ended.
  bool waitFor(Clock::duration timeout) const;
  bool waitUntil(Clock::time_point when) const;
  void wait() const;

  // Runs `fn` once when the context ends (at once, on this thread, if it already has).
  // The callback runs on the thread that ends the context and must not block.
  [[nodiscard]] CallbackHandle onDone(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace inkfold
