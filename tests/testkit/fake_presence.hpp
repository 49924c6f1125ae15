// A presence source whose answers the test sets, counting the questions asked.
#pragma once

#include <atomic>
#include <mutex>

#include "platform/presence.hpp"

namespace inkfold::testkit {

// Answers presence questions from fields the test can change while another thread asks. Each query
// copies its answer under `mu`, so a test touching the public fields during that time must hold
// `mu` too. setPrograms() takes the lock itself and must not be called with it held.
class FakePresence : public PresenceSource {
 public:
  std::optional<std::chrono::milliseconds> idleTime() override {
    std::lock_guard lock(mu);
    ++idleQuestions;
    return idle;
  }
  std::optional<bool> fullScreen() override {
    std::lock_guard lock(mu);
    return full;
  }
  std::optional<bool> onBattery() override {
    std::lock_guard lock(mu);
    return battery;
  }
  std::optional<std::vector<std::string>> programNames() override {
    std::lock_guard lock(mu);
    ++programQuestions;
    return programs;
  }

  void setPrograms(std::optional<std::vector<std::string>> names) {
    std::lock_guard lock(mu);
    programs = std::move(names);
  }

  std::mutex mu;
  std::optional<std::chrono::milliseconds> idle = std::chrono::hours(1);
  std::optional<bool> full = false;
  std::optional<bool> battery = false;
  // An empty list is a real answer, unlike nullopt.
  std::optional<std::vector<std::string>> programs = std::vector<std::string>{};
  // Counted even when the answer is nullopt.
  int idleQuestions = 0;
  int programQuestions = 0;
};

}  // namespace inkfold::testkit
