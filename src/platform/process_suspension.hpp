// Suspending child processes while the PC's owner wants the machine: the runs started with one
// `ProcessSuspension` (ProcessLaunch::suspension) are suspended together, each its whole process
// tree, and resumed together. Beside it runs a clock that stands still while they are suspended,
// so that the rules which judge a run by how long it showed no progress do not count that time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "base/context.hpp"

namespace inkfold {

class ProcessSuspension {
 public:
  // `now`: the steady clock unless given (tests).
  explicit ProcessSuspension(std::function<Clock::time_point()> now = {});
  ProcessSuspension(const ProcessSuspension&) = delete;
  ProcessSuspension& operator=(const ProcessSuspension&) = delete;

  // Suspends every member now (and each one that joins later, as it joins). Again: nothing more.
  void suspend();
  // Resumes every member. Again, or without a suspension before: nothing.
  void resume();
  bool suspended() const;

  // The time the members could run: the steady clock with every suspended stretch taken out, so
  // it stands still while suspended. Only differences between its readings mean anything.
  Clock::time_point runningNow() const;

  // A run joins with what suspends or resumes its tree (called with true to suspend, false to
  // resume; under this object's lock, so never after `leave` returned). When the members are
  // suspended at that moment it is called at once with true.
  using Member = std::function<void(bool suspend)>;
  uint64_t join(Member member);
  void leave(uint64_t id);

  // Joins on construction and leaves on destruction.
  class Membership {
   public:
    Membership(ProcessSuspension& owner, Member member) : owner_(&owner), id_(owner.join(std::move(member))) {}
    ~Membership() { owner_->leave(id_); }
    Membership(const Membership&) = delete;
    Membership& operator=(const Membership&) = delete;

   private:
    ProcessSuspension* owner_;
    uint64_t id_;
  };

 private:
  std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  bool suspended_ = false;
  Clock::time_point suspendedAt_{};
  Clock::duration suspendedTotal_{0};  // the finished suspended stretches
  uint64_t nextID_ = 1;
  std::map<uint64_t, Member> members_;
};

// Now on the clock the stall rules of a run use: `suspension`'s running clock, or the steady
// clock without one.
inline Clock::time_point runningNow(const ProcessSuspension* suspension) {
  return suspension != nullptr ? suspension->runningNow() : Clock::now();
}

}  // namespace inkfold
