// Context implementation: one state per scope, a list of live children, and one shared timer
// thread that ends contexts at their deadlines.
#include "base/context.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace inkfold {

// Keeps a tree of scopes that end once, by a cancel call, a deadline or the end of an ancestor.
// Children hold their parent strongly, while parents, cancel functions, callback handles and the
// timer hold scopes weakly, so none of these keeps an unused scope alive. Every ending goes
// through State::end, which records the reason under the scope's mutex, then wakes waiters, runs
// callbacks and descends into the children with that mutex released.
const Error& errCanceled() {
  static const Error e("context canceled");
  return e;
}
const Error& errDeadlineExceeded() {
  static const Error e("context deadline exceeded");
  return e;
}

struct Context::State : std::enable_shared_from_this<Context::State> {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  bool cancellable = true;  // false for background and detached roots
  std::optional<Error> err;
  std::optional<Error> cause;
  std::optional<Clock::time_point> deadline;
  std::vector<std::weak_ptr<State>> children;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t nextId = 1;
  std::shared_ptr<State> parent;  // keeps ancestors (and their deadlines) alive while this scope lives

  // The first call wins and later ones return at once, so err and cause never change after being
  // set. With cancelWith(X), this scope and its live descendants that are still running report
  // "context canceled" as err and X as cause.
  void end(const Error& why, const std::optional<Error>& withCause) {
    std::vector<std::weak_ptr<State>> kids;
    std::map<uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard lock(mu);
      if (ended) return;
      ended = true;
      err = why;
      cause = withCause ? withCause : std::optional<Error>(why);
      // Taking both lists out under the lock lets the callbacks run without it; they may query
      // this context or reset a handle, which locks mu again.
      kids.swap(children);
      cbs.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : cbs) fn();
    for (auto& k : kids) {
      if (auto child = k.lock()) child->end(why, withCause);
    }
  }
};

namespace {

// One thread for all deadlines: sleeps until the earliest one and ends that context.
class TimerService {
 public:
  static TimerService& instance() {
    static TimerService* t = new TimerService();  // never destroyed: contexts may outlive static teardown
    return *t;
  }
  void add(Clock::time_point when, std::weak_ptr<Context::State> s) {
    {
      std::lock_guard lock(mu_);
      timers_.emplace(when, std::move(s));
      if (!started_) {
        started_ = true;
        std::thread([this] { loop(); }).detach();
      }
    }
    // The new entry may be earlier than the one the loop sleeps on, so wake it to look again.
    cv_.notify_one();
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (timers_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = timers_.begin();
      if (Clock::now() < it->first) {
        cv_.wait_until(lock, it->first);
        continue;
      }
      // The entry is removed before unlocking, because end runs callbacks that may create a
      // context with a deadline and so need mu_ in add. Those callbacks run on this thread, so a
      // slow one delays all later deadlines.
      auto weak = it->second;
      timers_.erase(it);
      lock.unlock();
      if (auto s = weak.lock()) s->end(errDeadlineExceeded(), std::nullopt);
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<Context::State>> timers_;
  bool started_ = false;
};

}  // namespace

struct CancelFunc::State {
  std::weak_ptr<Context::State> ctx;
};

void CancelFunc::operator()() const {
  if (!state_) return;
  auto* s = static_cast<CancelFunc::State*>(state_.get());
  if (auto c = s->ctx.lock()) c->end(errCanceled(), std::nullopt);
}

void CancelFunc::cancelWith(const Error& cause) const {
  if (!state_) return;
  auto* s = static_cast<CancelFunc::State*>(state_.get());
  if (auto c = s->ctx.lock()) c->end(errCanceled(), cause);
}

CallbackHandle& CallbackHandle::operator=(CallbackHandle&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

CallbackHandle::~CallbackHandle() { reset(); }

// Does nothing on an empty handle or when the context is gone. Once end has taken the callbacks,
// the erase finds no entry.
void CallbackHandle::reset() {
  if (auto p = state_.lock()) {
    auto* s = static_cast<Context::State*>(p.get());
    std::lock_guard lock(s->mu);
    s->callbacks.erase(id_);
  }
  state_.reset();
  id_ = 0;
}

Context Context::background() {
  static auto root = [] {
    auto s = std::make_shared<State>();
    s->cancellable = false;
    return s;
  }();
  return Context(root);
}

std::pair<Context, CancelFunc> Context::withCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  {
    std::lock_guard lock(parent.state_->mu);
    s->deadline = parent.state_->deadline;
  }
  // Keep the child alive only through its users; the parent holds a weak link.
  std::weak_ptr<State> weak = s;
  // Without this link a middle scope that nobody else holds would vanish, and an ancestor's end
  // could no longer reach this one.
  s->parent = parent.state_;
  if (parent.state_->cancellable) {
    std::unique_lock lock(parent.state_->mu);
    // Checked under the same lock as the push below, so a parent ending at this moment either
    // shows as ended here or finds the child in its list.
    if (parent.state_->ended) {
      auto why = *parent.state_->err;
      auto cause = parent.state_->cause;
      lock.unlock();
      s->end(why, cause);
    } else {
      // Drop expired children now and then so long-lived parents do not grow without bound.
      auto& kids = parent.state_->children;
      // True at sizes 64, 128, 256 and so on, which keeps the cost of the sweeps small against the
      // number of children added.
      if (kids.size() >= 64 && (kids.size() & (kids.size() - 1)) == 0) {
        std::erase_if(kids, [](const std::weak_ptr<State>& w) { return w.expired(); });
      }
      kids.push_back(weak);
    }
  }
  auto cancelState = std::make_shared<CancelFunc::State>();
  cancelState->ctx = s;
  return {Context(s), CancelFunc(cancelState)};
}

std::pair<Context, CancelFunc> Context::withDeadline(const Context& parent, Clock::time_point deadline) {
  auto [ctx, cancel] = withCancel(parent);
  {
    std::lock_guard lock(ctx.state_->mu);
    // Keeps the earlier deadline: under a parent ending in 5 s, a child asked for 10 s reports 5
    // s.
    if (!ctx.state_->deadline || deadline < *ctx.state_->deadline) ctx.state_->deadline = deadline;
  }
  if (Clock::now() >= deadline) {
    ctx.state_->end(errDeadlineExceeded(), std::nullopt);
  } else {
    // The entry stays until its time even if the context is cancelled first; by then the weak link
    // is empty or end returns at once.
    TimerService::instance().add(deadline, ctx.state_);
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> Context::withTimeout(const Context& parent, Clock::duration timeout) {
  return withDeadline(parent, Clock::now() + timeout);
}

Context Context::withoutCancel(const Context&) {
  // The fresh state has no parent link and no deadline, so nothing is inherited; children made
  // from it can still be cancelled.
  auto s = std::make_shared<State>();
  s->cancellable = false;
  return Context(s);
}

bool Context::done() const {
  std::lock_guard lock(state_->mu);
  return state_->ended;
}

std::optional<Error> Context::err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Error> Context::cause() const {
  std::lock_guard lock(state_->mu);
  return state_->cause;
}

std::optional<Clock::time_point> Context::deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

bool Context::waitFor(Clock::duration timeout) const { return waitUntil(Clock::now() + timeout); }

bool Context::waitUntil(Clock::time_point when) const {
  std::unique_lock lock(state_->mu);
  // The predicate returns at once for an ended context and ignores spurious wake-ups.
  return state_->cv.wait_until(lock, when, [&] { return state_->ended; });
}

void Context::wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->ended; });
}

CallbackHandle Context::onDone(std::function<void()> fn) const {
  CallbackHandle h;
  {
    std::lock_guard lock(state_->mu);
    // Testing and storing under one lock means end either takes the callback or has already set
    // ended, in which case fn runs below, outside the lock, and the returned handle is empty.
    if (!state_->ended) {
      uint64_t id = state_->nextId++;
      state_->callbacks.emplace(id, std::move(fn));
      h.state_ = state_;
      h.id_ = id;
      return h;
    }
  }
  fn();
  return h;
}

}  // namespace inkfold
