// The tray's menu (node state, today's count, dashboard and data-folder entries), its refresh
// task, and the icon drawn in memory.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/log.hpp"
#include "platform/launcher.hpp"
#include "platform/tray.hpp"

namespace inkfold {

inline constexpr std::string_view kDashboardURL = "http://127.0.0.1:18089/";
inline constexpr std::chrono::seconds kTrayRefreshEvery{5};

// The part of the Runner's runtime snapshot the tray shows.
struct TrayRuntimeView {
  bool engineHealthy = false;  // "engine_healthy"
  int64_t activeTasks = 0;     // "active_tasks"
  int64_t runtimeSlots = 0;    // "runtime_slots"
  bool paused = false;         // "pause"."paused"
  std::string pauseReason{};   // "pause"."reason"
  std::string pauseProgram{};  // the program that paused work, if a program did
  bool enginePreparing = false;  // the engine's warm-up runs before the first claim
};

// What the menu reads and starts, handed in as callables so the menu knows neither the Runner
// nor the history store. An empty callable reads as zero counts and an unhealthy engine.
struct TrayMenuDeps {
  std::function<TrayRuntimeView()> runtime;  // the Runner's runtime snapshot
  std::function<int64_t()> todayCompleted;   // completed today, for the current local time
  std::function<void()> pauseOneHour;        // "暂停 1 小时": a pause by hand
  std::function<void()> resumeWork;          // "继续工作": ends a pause by hand
  std::string stateFile;                     // configured "state_file"; its folder is the data folder
  Launcher launcher = Launcher::platformDefault();
  Clock::duration refreshEvery = kTrayRefreshEvery;
};

// The ICO image of the tray icon (1,150 bytes: one 16x16 image of 32 bits per pixel).
std::vector<uint8_t> trayIcon();

// Status line title: "INKFOLD Agent：" and the engine's state with the task and slot counts.
std::string trayStatusTitle(const TrayRuntimeView& runtime);
// The reason of a pause as the owner reads it ("手动暂停", …).
std::string pauseReasonText(std::string_view reason, std::string_view program);
// Today line title: "今日已解析 N 个文件".
std::string trayTodayTitle(int64_t completed);

// The agent's data folder: the folder of the state file, made absolute.
std::filesystem::path dataFolder(const std::string& stateFile);

// Opens the local dashboard in the default browser; a program that cannot be started is
// logged at ERROR.
void openDashboard(Logger& logger, const Launcher& launcher = Launcher::platformDefault());

class TrayMenu {
 public:
  TrayMenu(Logger& logger, Tray& tray, TrayMenuDeps deps);
  // Ends the refresh task (if the run context has not already) and waits for it.
  ~TrayMenu();
  TrayMenu(const TrayMenu&) = delete;
  TrayMenu& operator=(const TrayMenu&) = delete;

  // The tray's set-up operation: builds the icon and menu, then starts the refresh task, which
  // ends with `runCtx`. Acts on the first call only.
  void setUp(const Context& runCtx);

  // Blocks until the refresh task has ended (or was never started) or `timeout` passes; true
  // when it has ended.
  bool waitStopped(Clock::duration timeout) const;

 private:
  struct Inbox;
  enum class Click { kDashboard, kDataFolder, kPause, kResume };

  void refreshLoop(const Context& runCtx);
  void refresh();
  void handle(Click click);

  Logger& logger_;
  Tray& tray_;
  TrayMenuDeps deps_;
  std::shared_ptr<Inbox> inbox_;
  std::shared_ptr<TrayMenuItem> statusItem_;
  std::shared_ptr<TrayMenuItem> todayItem_;
  std::atomic<bool> setUp_{false};
  std::jthread refresher_;
};

}  // namespace inkfold
