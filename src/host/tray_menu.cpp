// The tray's menu and refresh task, and the icon bytes.
#include "host/tray_menu.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/paths.hpp"

namespace inkfold {

namespace {

// Builds the tray menu on the calling thread, then keeps it current from one background task. A
// menu click travels through a shared inbox: its callback posts it, the task wakes, handles it and
// refreshes both status lines. A left click on the icon bypasses the inbox and opens the dashboard
// directly. The same inbox carries the end signal, sent by the run context or the destructor, and
// the flag that waitStopped watches. The refresh writes to menu items that setUp creates, so the
// task starts only after they exist.
constexpr std::string_view kIconTooltip = "INKFOLD Agent 文档解析节点";
constexpr std::string_view kStatusInitial = "Agent 正在启动…";
constexpr std::string_view kStatusTooltip = "当前节点状态";
constexpr std::string_view kTodayTooltip = "本机今日成功解析数量";
constexpr std::string_view kDashboardTitle = "查看本地解析统计";
constexpr std::string_view kDashboardTooltip = "打开本地统计页面";
constexpr std::string_view kDataFolderTitle = "打开 Agent 数据目录";
constexpr std::string_view kDataFolderTooltip = "查看配置、日志和历史文件";
constexpr std::string_view kPauseTitle = "暂停 1 小时";
constexpr std::string_view kPauseTooltip = "1 小时内不接新任务，正在进行的解析继续完成";
constexpr std::string_view kResumeTitle = "继续工作";
constexpr std::string_view kResumeTooltip = "结束手动暂停";

constexpr int kIconSide = 16;

void putU8(std::vector<uint8_t>& out, uint8_t v) { out.push_back(v); }
// Low byte first, since ICO and bitmap fields are little-endian: 0x0102 goes out as 02 01.
void putU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void putU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

}  // namespace

std::vector<uint8_t> trayIcon() {
  constexpr uint32_t kColourBytes = kIconSide * kIconSide * 4;  // 1024
  // A mask row holds 16 pixels of one bit, 2 bytes, padded to 4 because bitmap rows end on a
  // 4-byte boundary.
  constexpr uint32_t kMaskBytes = kIconSide * 4;                // 16 rows of 4 bytes
  constexpr uint32_t kHeaderBytes = 40;
  constexpr uint32_t kImageOffset = 22;
  std::vector<uint8_t> out;
  out.reserve(kImageOffset + kHeaderBytes + kColourBytes + kMaskBytes);

  // Icon directory and its one entry.
  putU16(out, 0);
  putU16(out, 1);
  putU16(out, 1);
  putU8(out, kIconSide);
  putU8(out, kIconSide);
  putU8(out, 0);
  putU8(out, 0);
  putU16(out, 1);
  putU16(out, 32);
  // Size of everything after the directory: 40 + 1024 + 64 = 1128 bytes. It has to match what is
  // appended below.
  putU32(out, kHeaderBytes + kColourBytes + kMaskBytes);
  putU32(out, kImageOffset);

  // Bitmap header; the height counts the colour rows and the mask rows.
  putU32(out, kHeaderBytes);
  putU32(out, kIconSide);
  putU32(out, 2 * kIconSide);
  putU16(out, 1);
  putU16(out, 32);
  putU32(out, 0);
  putU32(out, kColourBytes);
  putU32(out, 0);
  putU32(out, 0);
  putU32(out, 0);
  putU32(out, 0);

  // A blue rounded-off square with a white "E"-like glyph; bottom row first.
  for (int y = kIconSide - 1; y >= 0; --y) {
    for (int x = 0; x < kIconSide; ++x) {
      uint8_t r = 21, g = 94, b = 239;
      // Columns and rows 2 to 13 are opaque, which leaves a transparent margin of two pixels on
      // every side.
      uint8_t a = (x >= 2 && x <= 13 && y >= 2 && y <= 13) ? 255 : 0;
      if (x >= 5 && x <= 10 && y >= 4 && y <= 12) r = g = b = 255;
      // Runs after the white block and cuts into it: rows 7 and 9 turn blue again from column 7,
      // so the stem in columns 5 and 6 keeps three arms.
      if (x >= 7 && x <= 11 && (y == 7 || y == 9)) {
        r = 21;
        g = 94;
        b = 239;
      }
      // Bitmap pixels are stored blue, green, red, alpha.
      out.insert(out.end(), {b, g, r, a});
    }
  }
  // An all-zero mask hides no pixel, so transparency comes from the alpha bytes alone.
  out.insert(out.end(), kMaskBytes, 0);
  return out;
}

std::string pauseReasonText(std::string_view reason, std::string_view program) {
  if (reason == "manual") return "手动暂停";
  if (reason == "hours") return "处于暂停时段";
  if (reason == "on_battery") return "正在使用电池供电";
  if (reason == "full_screen") return "全屏程序运行中";
  if (reason == "user_active") return "电脑正在被使用";
  if (reason == "programs") return program.empty() ? "指定程序运行中" : "正在运行 " + std::string(program);
  // A reason without a translation is shown as it came, so a new one still reaches the menu.
  return std::string(reason);
}

// A pause wins over the engine's state, and preparation shows only for a healthy engine. Healthy,
// not paused or preparing, with 1 task and 2 slots gives "在线 · 1/2 个槽位运行中".
std::string trayStatusTitle(const TrayRuntimeView& runtime) {
  std::string status = "引擎异常";
  if (runtime.paused) {
    status = "已暂停：" + pauseReasonText(runtime.pauseReason, runtime.pauseProgram);
  } else if (runtime.engineHealthy && runtime.enginePreparing) {
    status = "正在准备 MinerU…";
  } else if (runtime.engineHealthy) {
    status = "在线 · " + std::to_string(runtime.activeTasks) + "/" + std::to_string(runtime.runtimeSlots) +
             " 个槽位运行中";
  }
  return "INKFOLD Agent：" + status;
}

std::string trayTodayTitle(int64_t completed) { return "今日已解析 " + std::to_string(completed) + " 个文件"; }

std::filesystem::path dataFolder(const std::string& stateFile) {
  // Absolute, so the opener sees a path and never something it could read as one of its options.
  std::filesystem::path file = pathFromUtf8(stateFile);
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(file, ec);
  if (!ec) file = abs;
  // Normalised before the file name is dropped: "/data/x/../s.json" gives "/data", not
  // "/data/x/..".
  std::filesystem::path dir = file.lexically_normal().parent_path();
  return dir.empty() ? std::filesystem::path(".") : dir;
}

void openDashboard(Logger& logger, const Launcher& launcher) {
  if (Status st = launcher.openUrl(kDashboardURL); !st) {
    logger.error("open local dashboard failed", {{"error", st.error()}});
  }
}

// Clicks handed from the tray's thread to the refresh task, and the task's wake-up.
struct TrayMenu::Inbox {
  // Guards clicks, ended and taskRunning; the condition variable signals changes to them.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Click> clicks;
  bool ended = false;
  bool taskRunning = false;

  void post(Click click) {
    {
      std::lock_guard lock(mu);
      // A click already waiting to be handled does the same again; keep one, so a burst of
      // clicks cannot pile up browser windows or memory.
      for (Click c : clicks) {
        // The click already queued has done its own notify, so this one needs none. With four
        // kinds of click, the queue never holds more than four.
        if (c == click) return;
      }
      clicks.push_back(click);
    }
    // Wakes all, because the refresh task and callers of waitStopped wait on the same condition
    // variable with different predicates.
    cv.notify_all();
  }

  void end() {
    {
      std::lock_guard lock(mu);
      // Stays set once set, so ending twice is harmless. Clicks still queued are dropped, as the
      // loop looks at this flag first.
      ended = true;
    }
    cv.notify_all();
  }
};

TrayMenu::TrayMenu(Logger& logger, Tray& tray, TrayMenuDeps deps)
    : logger_(logger), tray_(tray), deps_(std::move(deps)), inbox_(std::make_shared<Inbox>()) {}

TrayMenu::~TrayMenu() {
  // Must come before the join: the loop does not watch the jthread's stop token, so joining alone
  // would wait for the run context to end.
  inbox_->end();
  if (refresher_.joinable()) refresher_.join();
}

void TrayMenu::setUp(const Context& runCtx) {
  if (setUp_.exchange(true)) return;
  std::vector<uint8_t> icon = trayIcon();
  tray_.setIcon(icon);
  tray_.setTooltip(kIconTooltip);

  // No callback and disabled below: this line and the next only display text. Their handles are
  // kept so that refresh can change the titles.
  statusItem_ = tray_.addMenuItem(kStatusInitial, kStatusTooltip, nullptr);
  statusItem_->disable();
  todayItem_ = tray_.addMenuItem(trayTodayTitle(0), kTodayTooltip, nullptr);
  todayItem_->disable();

  tray_.addSeparator();
  // The callbacks hold the inbox weakly and never capture this, so a click arriving after the menu
  // is gone finds no inbox and does nothing.
  std::weak_ptr<Inbox> inbox = inbox_;
  tray_.addMenuItem(kDashboardTitle, kDashboardTooltip, [inbox] {
    if (auto in = inbox.lock()) in->post(Click::kDashboard);
  });
  tray_.addMenuItem(kDataFolderTitle, kDataFolderTooltip, [inbox] {
    if (auto in = inbox.lock()) in->post(Click::kDataFolder);
  });
  tray_.addSeparator();
  tray_.addMenuItem(kPauseTitle, kPauseTooltip, [inbox] {
    if (auto in = inbox.lock()) in->post(Click::kPause);
  });
  tray_.addMenuItem(kResumeTitle, kResumeTooltip, [inbox] {
    if (auto in = inbox.lock()) in->post(Click::kResume);
  });

  // Runs in the tray's callback, so it works even while the refresh task is busy. It holds a copy
  // of the launcher but only a reference to the logger, which must outlive the callback.
  tray_.setOnLeftClick([&logger = logger_, launcher = deps_.launcher] { openDashboard(logger, launcher); });

  {
    std::lock_guard lock(inbox_->mu);
    // Set before the thread starts; otherwise a waitStopped call right after setUp could see false
    // and report the task as ended.
    inbox_->taskRunning = true;
  }
  refresher_ = std::jthread([this, runCtx] {
    refreshLoop(runCtx);
    {
      std::lock_guard lock(inbox_->mu);
      inbox_->taskRunning = false;
    }
    inbox_->cv.notify_all();
  });
}

bool TrayMenu::waitStopped(Clock::duration timeout) const {
  std::unique_lock lock(inbox_->mu);
  return inbox_->cv.wait_for(lock, timeout, [&] { return !inbox_->taskRunning; });
}

// Each pass refreshes, then sleeps until a tick, a click or the end. A handled click leads
// straight into another refresh, so its effect can show without waiting for the next tick.
void TrayMenu::refreshLoop(const Context& runCtx) {
  // Wakes the wait below the moment the run context ends (at once if it already has).
  CallbackHandle onEnd = runCtx.onDone([inbox = inbox_] { inbox->end(); });
  const Clock::duration period = deps_.refreshEvery;
  Clock::time_point nextTick = Clock::now() + period;
  for (;;) {
    refresh();
    Click click;
    {
      std::unique_lock lock(inbox_->mu);
      bool woken = inbox_->cv.wait_until(lock, nextTick, [&] { return inbox_->ended || !inbox_->clicks.empty(); });
      if (inbox_->ended) return;
      if (!woken) {
        // Like a ticker: keep the schedule, and drop ticks missed while busy.
        Clock::time_point now = Clock::now();
        nextTick += period;
        // With a 5 s period, a tick due at 10 s but reached at 23 s would move to 15 s, already
        // past, so the next one is set to 28 s.
        if (nextTick <= now) nextTick = now + period;
        continue;
      }
      click = inbox_->clicks.front();
      inbox_->clicks.pop_front();
    }
    // Called without the lock, so a slow launch or pause does not block the tray's thread in post.
    handle(click);
  }
}

void TrayMenu::refresh() {
  TrayRuntimeView runtime = deps_.runtime ? deps_.runtime() : TrayRuntimeView{};
  int64_t today = deps_.todayCompleted ? deps_.todayCompleted() : 0;
  statusItem_->setTitle(trayStatusTitle(runtime));
  todayItem_->setTitle(trayTodayTitle(today));
}

void TrayMenu::handle(Click click) {
  switch (click) {
    case Click::kDashboard:
      openDashboard(logger_, deps_.launcher);
      break;
    case Click::kDataFolder:
      if (Status st = deps_.launcher.openFolder(dataFolder(deps_.stateFile)); !st) {
        logger_.error("open Agent data directory failed", {{"error", st.error()}});
      }
      break;
    case Click::kPause:
      // Calling an empty std::function throws, which on this thread would end the process, so
      // unset actions are skipped.
      if (deps_.pauseOneHour) deps_.pauseOneHour();
      break;
    case Click::kResume:
      if (deps_.resumeWork) deps_.resumeWork();
      break;
  }
}

}  // namespace inkfold
