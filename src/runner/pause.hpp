// When the agent leaves the PC to its owner: the pause rules of agent.yaml ("pause_when") read
// against a presence source, and the pause by hand from the tray. Pure logic: clocks and the
// presence source come in through the options.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/context.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "config/pause_config.hpp"
#include "platform/presence.hpp"

namespace inkfold {

// Why work is paused: the rule's key, or "manual" for a pause by hand.
inline constexpr std::string_view kPauseManual = "manual";
inline constexpr std::string_view kPauseHours = "hours";
inline constexpr std::string_view kPauseOnBattery = "on_battery";
inline constexpr std::string_view kPauseFullScreen = "full_screen";
inline constexpr std::string_view kPauseUserActive = "user_active";
inline constexpr std::string_view kPausePrograms = "programs";

struct PauseState {
  bool paused = false;
  std::string reason{};            // one of the kPause… texts; "" when not paused
  std::optional<int64_t> untilMs;  // end of a pause by hand, Unix milliseconds
  std::string program{};           // the running program that paused work ("programs")
  bool operator==(const PauseState&) const = default;
};
// {"paused": …, "reason": …, "until": ms or null}
Json toJson(const PauseState& s);

struct PauseControllerOptions {
  PauseConfig rules;
  std::shared_ptr<PresenceSource> presence;  // null: no rule that needs one applies
  std::function<Clock::time_point()> now;    // empty: the steady clock
  std::function<std::chrono::system_clock::time_point()> wallNow;        // empty: the system clock
  std::function<int(std::chrono::system_clock::time_point)> minuteOfDay;  // empty: local time
  Clock::duration checkEvery = std::chrono::seconds(2);      // the other rules at most this often
  Clock::duration programsEvery = std::chrono::seconds(10);  // the process list at most this often
  Logger* logger = nullptr;  // a rule the system cannot answer is noted here once
};

class PauseController {
 public:
  explicit PauseController(PauseControllerOptions options);

  // Looks at the rules now (the program list only when its period has passed) and returns the
  // state with the pause by hand applied. Called by one thread (the Runner's loop).
  PauseState check();
  // The state of the last check with the pause by hand applied now; any thread.
  PauseState current() const;
  // A pause by hand from now for `length` (again: from now again). Any thread.
  void pauseFor(Clock::duration length);
  // Ends a pause by hand; a rule that holds keeps work paused. Any thread.
  void resumeByHand();
  bool suspendRunning() const { return options_.rules.SuspendRunning; }

 private:
  PauseState ruleState();
  std::optional<std::string> runningProgram();
  void noteOnce(std::string_view rule, std::string_view what);
  PauseState withManual(PauseState fromRules) const;  // mu_ held

  PauseControllerOptions options_;
  mutable std::mutex mu_;
  PauseState rules_;                            // the last check's
  std::optional<Clock::time_point> manualUntil_;
  std::optional<Clock::time_point> checkedAt_;   // when the rules were last looked at
  std::optional<Clock::time_point> programsAt_;  // when the process list was last read
  std::optional<std::string> program_;           // the configured program found then
  std::set<std::string> noted_;
};

}  // namespace inkfold
