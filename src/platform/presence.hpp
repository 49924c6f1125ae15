// What the PC's owner is doing, as far as the system tells: time since the last keyboard or
// mouse input, a full-screen program in front, running on battery, the running programs. Each
// answer is empty where this system cannot tell.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace inkfold {

class PresenceSource {
 public:
  virtual ~PresenceSource() = default;
  // Time since the owner last used keyboard or mouse.
  virtual std::optional<std::chrono::milliseconds> idleTime() = 0;
  // A full-screen program, game or presentation is in front (or the system says "busy").
  virtual std::optional<bool> fullScreen() = 0;
  virtual std::optional<bool> onBattery() = 0;
  // The running programs: each executable's file name (on Linux also the process name).
  virtual std::optional<std::vector<std::string>> programNames() = 0;
};

// The system's own source (Windows: the owner's session; Linux: /proc, the power-supply class
// in sysfs, and the X screen saver's idle time when a display is set).
std::unique_ptr<PresenceSource> newSystemPresence();

// Whether the running program `running` is the configured `wanted`: the same file name, letter
// case ignored on Windows, where "game" also names "game.exe".
bool programNameMatches(std::string_view running, std::string_view wanted);

// Linux's answers from the files behind them, readable on any host (tests give a folder tree).
// Battery: a system battery discharging and no mains supply online; no supply at all (a
// desktop) is no battery, and a device's battery (a wireless mouse) is not the PC's.
std::optional<bool> onBatteryFromPowerSupplies(const std::filesystem::path& powerSupplyDir);
// For each process folder under `procDir`: the name in "comm" and the file name of the "exe"
// link (or of the command line's first word when the link cannot be read).
std::vector<std::string> programNamesFromProc(const std::filesystem::path& procDir);

}  // namespace inkfold
