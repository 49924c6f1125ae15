// The notification-area icon: the few operations the agent needs from a platform tray
// (icon, tooltip, menu entries, left click, a blocking run and a quit from anywhere).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

namespace inkfold {

// One menu entry. Handles stay valid while the tray object lives; every operation is
// thread-safe and serialised with clicks by the tray.
class TrayMenuItem {
 public:
  virtual ~TrayMenuItem() = default;
  virtual void setTitle(std::string_view title) = 0;
  // A disabled entry is shown greyed out and delivers no clicks.
  virtual void disable() = 0;
};

class Tray {
 public:
  virtual ~Tray() = default;

  // The icon as the bytes of an ICO image.
  virtual void setIcon(std::span<const uint8_t> ico) = 0;
  virtual void setTooltip(std::string_view tooltip) = 0;

  // Appends an entry. `onClick` runs on the tray's thread for every click of the entry and must
  // not block (hand the click to a task of your own); it may be empty.
  virtual std::shared_ptr<TrayMenuItem> addMenuItem(std::string_view title, std::string_view tooltip,
                                                    std::function<void()> onClick) = 0;
  virtual void addSeparator() = 0;

  // When set, a left click on the icon runs `handler` (on the tray's thread) instead of opening
  // the menu; the menu still opens on a right click.
  virtual void setOnLeftClick(std::function<void()> handler) = 0;

  // Shows the icon and blocks the calling thread until quit() is asked for. `onReady` runs once
  // the icon exists (the menu is built there); `onExit` runs exactly once before run returns,
  // also when quit() came first, in which case the icon is never shown and `onReady` never runs.
  // A tray runs at most once; a later call returns at once after `onExit`.
  virtual void run(std::function<void()> onReady, std::function<void()> onExit) = 0;

  // Asks the tray to end. Callable from any thread, any number of times, also before run():
  // only the first request acts.
  virtual void quit() = 0;
};

// The tray of this platform (a headless one where the agent has no notification area yet).
std::unique_ptr<Tray> newPlatformTray();

}  // namespace inkfold
