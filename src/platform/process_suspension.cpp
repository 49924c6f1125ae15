// The shared switch of suspended runs and its running clock (the trees themselves are suspended
// by the platform's ChildProcess).
#include "platform/process_suspension.hpp"

namespace inkfold {

ProcessSuspension::ProcessSuspension(std::function<Clock::time_point()> now) : now_(std::move(now)) {
  if (!now_) now_ = [] { return Clock::now(); };
}

void ProcessSuspension::suspend() {
  std::lock_guard lock(mu_);
  if (suspended_) return;
  suspended_ = true;
  suspendedAt_ = now_();
  // Members are called with mu_ held, so a member must not call back into this object, or it would
  // deadlock.
  for (auto& [id, member] : members_) member(true);
}

void ProcessSuspension::resume() {
  std::lock_guard lock(mu_);
  if (!suspended_) return;
  suspended_ = false;
  // Suspended at 10 s and resumed at 25 s adds 15 s, so at 30 s runningNow() reads 15 s.
  suspendedTotal_ += now_() - suspendedAt_;
  for (auto& [id, member] : members_) member(false);
}

bool ProcessSuspension::suspended() const {
  std::lock_guard lock(mu_);
  return suspended_;
}

Clock::time_point ProcessSuspension::runningNow() const {
  std::lock_guard lock(mu_);
  // While suspended the reading is pinned to the start of the stretch, which is not yet in
  // suspendedTotal_.
  Clock::time_point t = suspended_ ? suspendedAt_ : now_();
  return t - suspendedTotal_;
}

uint64_t ProcessSuspension::join(Member member) {
  std::lock_guard lock(mu_);
  uint64_t id = nextID_++;
  // Checked under the same lock as the insertion, so no suspend() or resume() can fall between
  // them and miss this member.
  if (suspended_) member(true);
  members_.emplace(id, std::move(member));
  return id;
}

void ProcessSuspension::leave(uint64_t id) {
  std::lock_guard lock(mu_);
  members_.erase(id);
}

}  // namespace inkfold
