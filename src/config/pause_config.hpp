// The "pause_when" section of agent.yaml: when the agent leaves the PC to its owner.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace inkfold {

// One local time window, in minutes after midnight; a window whose end is not after its start
// runs across midnight ("18:00-08:00").
struct HourWindow {
  int startMinute = 0;
  int endMinute = 0;
  bool operator==(const HourWindow&) const = default;
};

// Parses "08:00-12:00,13:00-18:00" (blanks around the parts allowed); "" is no window. The error
// names the part that is wrong.
Result<std::vector<HourWindow>> parseHourWindows(std::string_view text);
// Whether `minuteOfDay` (0..1439) lies in any of the windows (start inclusive, end exclusive).
bool insideHourWindows(const std::vector<HourWindow>& windows, int minuteOfDay);

struct PauseConfig {
  std::string UserActiveText;          // "user_active"; "" or "0s": never
  bool FullScreen = true;              // "full_screen"
  bool OnBattery = true;               // "on_battery"
  std::vector<std::string> Programs;   // "programs"
  std::string Hours;                   // "hours"
  bool SuspendRunning = false;         // "suspend_running"
  std::chrono::nanoseconds UserActive{0};  // computed from UserActiveText
  std::vector<HourWindow> Windows;         // computed from Hours

  // Checks the values and fills the computed fields; errors name the key ("pause_when.hours ...").
  Status applyDefaults();
  bool operator==(const PauseConfig&) const = default;
};

}  // namespace inkfold
