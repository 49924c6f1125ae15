// A tray without a screen: keeps the icon and menu in memory, blocks in run() until quit,
// and lets callers (tests, a console session) look at the menu and simulate clicks.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "platform/tray.hpp"

namespace inkfold {

// What one menu line looks like at a moment.
struct TrayEntryView {
  bool separator = false;
  std::string title;
  std::string tooltip;
  bool enabled = true;
  bool operator==(const TrayEntryView&) const = default;
};

// Everything the tray shows at a moment.
struct TrayView {
  std::vector<uint8_t> icon;
  std::string tooltip;
  std::vector<TrayEntryView> entries;
  bool hasLeftClickHandler = false;
  bool running = false;       // inside run(), icon shown
  bool quitRequested = false;
  uint64_t revision = 0;      // grows with every change of the icon or menu
};

class HeadlessTray : public Tray {
 public:
  HeadlessTray();
  ~HeadlessTray() override;

  void setIcon(std::span<const uint8_t> ico) override;
  void setTooltip(std::string_view tooltip) override;
  std::shared_ptr<TrayMenuItem> addMenuItem(std::string_view title, std::string_view tooltip,
                                            std::function<void()> onClick) override;
  void addSeparator() override;
  void setOnLeftClick(std::function<void()> handler) override;
  void run(std::function<void()> onReady, std::function<void()> onExit) override;
  void quit() override;

  TrayView view() const;

  // Blocks until `pred` holds for the current view or `timeout` passes; true when it held.
  bool waitUntil(const std::function<bool(const TrayView&)>& pred, Clock::duration timeout) const;

  // A click on the menu line at `index` (separators count as lines), run on the calling thread
  // as the tray's thread would. Separators, disabled entries and a tray that is not running
  // deliver nothing and answer with an error.
  Status click(size_t index);
  // A left click on the icon: runs the handler, or opens the menu (nothing to do here) when none
  // is set; an error when the tray is not running.
  Status leftClick();

 private:
  struct State;
  class Item;
  std::shared_ptr<State> state_;
};

}  // namespace inkfold
