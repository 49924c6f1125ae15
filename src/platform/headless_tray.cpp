// The in-memory tray used where there is no notification area (Linux builds) and by tests on
// every platform.
#include "platform/headless_tray.hpp"

#include <string>
#include <utility>

namespace inkfold {

struct HeadlessTray::State {
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  TrayView view;
  std::vector<std::function<void()>> onClick;  // per line; empty for separators
  std::function<void()> onLeftClick;
  bool runStarted = false;
  // Clicks on a real tray arrive one at a time on its thread; this keeps simulated ones the same.
  std::mutex clickMu;

  void bump() {
    ++view.revision;
    changed.notify_all();
  }
};

class HeadlessTray::Item : public TrayMenuItem {
 public:
  Item(std::weak_ptr<State> state, size_t index) : state_(std::move(state)), index_(index) {}

  void setTitle(std::string_view title) override {
    if (auto s = state_.lock()) {
      std::lock_guard lock(s->mu);
      s->view.entries[index_].title = std::string(title);
      s->bump();
    }
  }

  void disable() override {
    if (auto s = state_.lock()) {
      std::lock_guard lock(s->mu);
      s->view.entries[index_].enabled = false;
      s->bump();
    }
  }

 private:
  std::weak_ptr<State> state_;
  size_t index_;
};

HeadlessTray::HeadlessTray() : state_(std::make_shared<State>()) {}

HeadlessTray::~HeadlessTray() = default;

void HeadlessTray::setIcon(std::span<const uint8_t> ico) {
  std::lock_guard lock(state_->mu);
  state_->view.icon.assign(ico.begin(), ico.end());
  state_->bump();
}

void HeadlessTray::setTooltip(std::string_view tooltip) {
  std::lock_guard lock(state_->mu);
  state_->view.tooltip = std::string(tooltip);
  state_->bump();
}

std::shared_ptr<TrayMenuItem> HeadlessTray::addMenuItem(std::string_view title, std::string_view tooltip,
                                                        std::function<void()> onClick) {
  std::lock_guard lock(state_->mu);
  size_t index = state_->view.entries.size();
  state_->view.entries.push_back(TrayEntryView{false, std::string(title), std::string(tooltip), true});
  state_->onClick.push_back(std::move(onClick));
  state_->bump();
  return std::make_shared<Item>(state_, index);
}

void HeadlessTray::addSeparator() {
  std::lock_guard lock(state_->mu);
  state_->view.entries.push_back(TrayEntryView{true, "", "", false});
  state_->onClick.emplace_back();
  state_->bump();
}

void HeadlessTray::setOnLeftClick(std::function<void()> handler) {
  std::lock_guard lock(state_->mu);
  state_->view.hasLeftClickHandler = static_cast<bool>(handler);
  state_->onLeftClick = std::move(handler);
  state_->bump();
}

void HeadlessTray::run(std::function<void()> onReady, std::function<void()> onExit) {
  bool show = false;
  {
    std::lock_guard lock(state_->mu);
    show = !state_->view.quitRequested && !state_->runStarted;
    state_->runStarted = true;
    if (show) {
      state_->view.running = true;
      state_->bump();
    }
  }
  if (show) {
    if (onReady) onReady();
    std::unique_lock lock(state_->mu);
    state_->changed.wait(lock, [&] { return state_->view.quitRequested; });
    state_->view.running = false;
    state_->bump();
  }
  if (onExit) onExit();
}

void HeadlessTray::quit() {
  std::lock_guard lock(state_->mu);
  if (state_->view.quitRequested) return;
  state_->view.quitRequested = true;
  state_->bump();
}

TrayView HeadlessTray::view() const {
  std::lock_guard lock(state_->mu);
  return state_->view;
}

bool HeadlessTray::waitUntil(const std::function<bool(const TrayView&)>& pred, Clock::duration timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, timeout, [&] { return pred(state_->view); });
}

Status HeadlessTray::click(size_t index) {
  std::lock_guard clicks(state_->clickMu);
  std::function<void()> handler;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->view.running) return fail("click: the tray is not running");
    if (index >= state_->view.entries.size()) return fail("click: no menu line " + std::to_string(index));
    const TrayEntryView& entry = state_->view.entries[index];
    if (entry.separator) return fail("click: menu line " + std::to_string(index) + " is a separator");
    if (!entry.enabled) return fail("click: menu line " + std::to_string(index) + " is disabled");
    handler = state_->onClick[index];
  }
  // Outside the lock: a handler may change titles of this very tray.
  if (handler) handler();
  return {};
}

Status HeadlessTray::leftClick() {
  std::lock_guard clicks(state_->clickMu);
  std::function<void()> handler;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->view.running) return fail("left click: the tray is not running");
    handler = state_->onLeftClick;
  }
  if (handler) handler();
  return {};
}

}  // namespace inkfold
