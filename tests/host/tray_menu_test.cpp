// The tray menu: its lines and texts, the refresh task, clicks with a recording opener, and the
// end of the refresh task with the run context.
#include "host/tray_menu.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/json.hpp"
#include "platform/headless_tray.hpp"
#include "testkit/fake_opener.hpp"

namespace inkfold {
namespace {

using testkit::FakeOpener;

// Upper limit for a wait, not a delay: a wait ends as soon as its condition holds, so only a
// failing test spends the ten seconds.
constexpr auto kBound = std::chrono::seconds(10);
// Positions in the entry list as the menu adds them. Index 5 has no name because it is the second
// separator, and kMenuEntries is the total, one past kResumeEntry. A new or moved entry has to be
// reflected here, or the clicks below hit the wrong line.
constexpr size_t kStatusLine = 0, kTodayLine = 1, kSeparator = 2, kDashboardEntry = 3, kDataFolderEntry = 4,
                 kPauseEntry = 6, kResumeEntry = 7, kMenuEntries = 8;

// Stands in for the Runner's snapshots; can hold the first read to show the menu before it.
class FakeSources {
 public:
  // Both values change under one lock, but the menu fetches them through two separate calls, so a
  // refresh running at that moment can pair an old runtime with a new count. Tests therefore
  // either set before the click that triggers the read, or tick often enough for a later refresh
  // to correct it.
  void set(TrayRuntimeView runtime, int64_t today) {
    std::lock_guard lock(mu_);
    runtime_ = runtime;
    today_ = today;
  }
  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  // The flag is cleared under the lock and the waiter is woken after the lock is dropped, so the
  // woken thread does not run straight into a mutex that is still held.
  void release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  // Blocks its caller, the refresh, for as long as hold() is in force. The predicate also covers a
  // release() that came before the wait, in which case the call returns without sleeping.
  TrayRuntimeView runtime() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !held_; });
    return runtime_;
  }
  // Does not look at held_: blocking runtime() is what holds a refresh back.
  int64_t today() {
    std::lock_guard lock(mu_);
    return today_;
  }

 private:
  // Guards runtime_, today_ and held_, which the test thread writes while the menu's thread reads
  // them.
  std::mutex mu_;
  std::condition_variable cv_;
  TrayRuntimeView runtime_;
  int64_t today_ = 0;
  bool held_ = false;
};

// Fixture that runs a real TrayMenu on a headless tray. The tray loop has its own thread, the test
// thread plays the user through click() and leftClick(), and results are observed by waiting on
// the tray's view instead of sleeping.
class TrayMenuTest : public ::testing::Test {
 protected:
  // Builds the menu and starts the tray loop, returning before set-up has necessarily run, so a
  // test must wait for a title or handler first. With the default period of one hour, a refresh
  // seen in a test comes from set-up or from a click, not from a tick.
  void start(Launcher launcher, Clock::duration every = std::chrono::hours(1),
             std::string stateFile = "/srv/agent/agent-state.json") {
    TrayMenuDeps deps;
    // The callbacks capture the fixture, so menu_ must end before the fixture's members do;
    // TearDown() sees to that.
    deps.runtime = [this] { return sources_.runtime(); };
    deps.todayCompleted = [this] { return sources_.today(); };
    deps.stateFile = std::move(stateFile);
    deps.launcher = std::move(launcher);
    deps.refreshEvery = every;
    deps.pauseOneHour = [this] { pauseClicks_++; };
    deps.resumeWork = [this] { resumeClicks_++; };
    menu_ = std::make_unique<TrayMenu>(logger_, tray_, std::move(deps));
    auto [ctx, cancel] = Context::withCancel(Context::background());
    // Stored in members before the thread starts, because both lambdas given to run() read ctx_
    // and cancel_ from the tray thread. Tests also use them to end the run context themselves.
    ctx_ = ctx;
    cancel_ = cancel;
    // As the host does it: set-up once the icon exists, the run context's stop on exit.
    trayThread_ = std::jthread([this] { tray_.run([this] { menu_->setUp(ctx_); }, [this] { cancel_(); }); });
  }

  // The order matters: quit() makes run() return, the join then guarantees that nobody is inside
  // setUp() or the exit callback, and only after that is the menu destroyed. The joinable() check
  // covers tests that joined the thread themselves or never called start().
  void TearDown() override {
    tray_.quit();
    if (trayThread_.joinable()) trayThread_.join();
    menu_.reset();
  }

  // Waits until both text lines match in the same view. The size is compared first, so a view
  // taken before set-up has added its entries is rejected without being indexed.
  bool waitTitles(const std::string& status, const std::string& today) {
    return tray_.waitUntil(
        [&](const TrayView& v) {
          return v.entries.size() == kMenuEntries && v.entries[kStatusLine].title == status &&
                 v.entries[kTodayLine].title == today;
        },
        kBound);
  }

  // Parses what the menu has logged so far, one JSON object per line. A line that does not parse
  // fails the test and is left out of the result.
  std::vector<Json> logLines() {
    std::vector<Json> out;
    std::istringstream in(logOut_.str());
    std::string line;
    while (std::getline(in, line)) {
      auto j = parseJson(line);
      EXPECT_TRUE(j.has_value()) << line;
      if (j) out.push_back(*j);
    }
    return out;
  }

  FakeOpener opener_;
  FakeSources sources_;
  HeadlessTray tray_;
  std::ostringstream logOut_;
  Logger logger_{logOut_};
  // Declared after the logger, tray and sources it uses, so it is also destroyed before them.
  std::unique_ptr<TrayMenu> menu_;
  Context ctx_ = Context::background();
  CancelFunc cancel_;
  std::jthread trayThread_;
  // Atomic because the click callbacks may run on a different thread from the test that reads the
  // counts.
  std::atomic<int> pauseClicks_{0}, resumeClicks_{0};
};

TEST_F(TrayMenuTest, BuildsTheMenuThenRefreshesAtOnce) {
  sources_.hold();
  start(Launcher::withProgram(opener_.program()));
  // The titles cannot serve as the signal here, since the held read keeps them at their start
  // texts; the left-click handler is what shows that set-up got through.
  ASSERT_TRUE(tray_.waitUntil([](const TrayView& v) { return v.hasLeftClickHandler; }, kBound));

  // Set-up is done, the first refresh is still reading the snapshots.
  TrayView v = tray_.view();
  EXPECT_EQ(v.icon, trayIcon());
  EXPECT_EQ(v.tooltip, "INKFOLD Agent 文档解析节点");
  std::vector<TrayEntryView> want = {
      {false, "Agent 正在启动…", "当前节点状态", false},
      {false, "今日已解析 0 个文件", "本机今日成功解析数量", false},
      {true, "", "", false},
      {false, "查看本地解析统计", "打开本地统计页面", true},
      {false, "打开 Agent 数据目录", "查看配置、日志和历史文件", true},
      {true, "", "", false},
      {false, "暂停 1 小时", "1 小时内不接新任务，正在进行的解析继续完成", true},
      {false, "继续工作", "结束手动暂停", true},
  };
  EXPECT_EQ(v.entries, want);  // and so no entry to quit

  // A second set-up adds nothing.
  menu_->setUp(ctx_);
  // The view is compared while the sources are still held, so the count is not affected by a
  // refresh.
  EXPECT_EQ(tray_.view().entries.size(), want.size());

  // The sources still have their default values, so the first read yields an unhealthy engine and
  // a count of 0, which replaces the start-up text.
  sources_.release();
  EXPECT_TRUE(waitTitles("INKFOLD Agent：引擎异常", "今日已解析 0 个文件"));
  // The two text lines are disabled and the third is a separator; a click on them returns no value
  // and must not reach the opener.
  for (size_t line : {kStatusLine, kTodayLine, kSeparator}) EXPECT_FALSE(tray_.click(line).has_value()) << line;
  EXPECT_TRUE(opener_.calls().empty());
}

TEST_F(TrayMenuTest, RefreshesOnEveryTickWithTheCurrentCounts) {
  start(Launcher::withProgram(opener_.program()), std::chrono::milliseconds(2));
  // An unhealthy engine outranks both the slot counts (2/4 is not shown) and the preparing flag.
  // Neighbouring cases differ in at least one title, so after the first case a wait cannot be
  // satisfied by the text left from the case before.
  struct Case {
    TrayRuntimeView runtime;
    int64_t today;
    std::string status;
    std::string todayTitle;
  } cases[] = {
      {{false, 0, 0}, 0, "INKFOLD Agent：引擎异常", "今日已解析 0 个文件"},
      {{true, 0, 1}, 0, "INKFOLD Agent：在线 · 0/1 个槽位运行中", "今日已解析 0 个文件"},
      {{true, 3, 4}, 12, "INKFOLD Agent：在线 · 3/4 个槽位运行中", "今日已解析 12 个文件"},
      {{false, 2, 4}, 13, "INKFOLD Agent：引擎异常", "今日已解析 13 个文件"},
      // After midnight the history counts the new day.
      {{true, 1, 2}, 0, "INKFOLD Agent：在线 · 1/2 个槽位运行中", "今日已解析 0 个文件"},
      // The warm-up before the first claim, and a failed one (the engine is then unhealthy).
      {{.engineHealthy = true, .activeTasks = 0, .runtimeSlots = 1, .enginePreparing = true}, 0, "INKFOLD Agent：正在准备 MinerU…", "今日已解析 0 个文件"},
      {{.engineHealthy = false, .activeTasks = 0, .runtimeSlots = 1, .enginePreparing = true}, 0, "INKFOLD Agent：引擎异常", "今日已解析 0 个文件"},
  };
  for (const auto& c : cases) {
    sources_.set(c.runtime, c.today);
    EXPECT_TRUE(waitTitles(c.status, c.todayTitle)) << c.status << " / " << c.todayTitle;
  }
  // Full-width colon and middle dot, independent of how this file is encoded.
  std::string healthy = trayStatusTitle({true, 0, 1});
  // "INKFOLD Agent" is 13 bytes and the colon takes 3 in UTF-8, hence the 16-byte prefix.
  EXPECT_EQ(healthy.substr(0, 16), "INKFOLD Agent\xEF\xBC\x9A");
  EXPECT_NE(healthy.find(" \xC2\xB7 0/1 "), std::string::npos);
}

TEST_F(TrayMenuTest, ClicksOpenDashboardAndDataFolderAndRefreshAtOnce) {
  // The space in the folder name checks that the path reaches the opener as one argument and is
  // not split.
  std::filesystem::path data = opener_.dir() / "data dir";
  // The refresh period is far away: any refresh seen below follows a click.
  start(Launcher::withProgram(opener_.program()), std::chrono::hours(1), (data / "agent-state.json").string());
  // The set-up refresh must be over before the sources change; otherwise it could pick up the new
  // values and pass for the one caused by the click.
  ASSERT_TRUE(waitTitles("INKFOLD Agent：引擎异常", "今日已解析 0 个文件"));

  sources_.set({true, 1, 2}, 5);
  ASSERT_TRUE(tray_.click(kDashboardEntry).has_value());
  EXPECT_TRUE(waitTitles("INKFOLD Agent：在线 · 1/2 个槽位运行中", "今日已解析 5 个文件"));
  ASSERT_EQ(opener_.waitCalls(1).size(), 1u);

  sources_.set({true, 2, 2}, 6);
  ASSERT_TRUE(tray_.click(kDataFolderEntry).has_value());
  EXPECT_TRUE(waitTitles("INKFOLD Agent：在线 · 2/2 个槽位运行中", "今日已解析 6 个文件"));
  ASSERT_EQ(opener_.waitCalls(2).size(), 2u);

  // A left click on the icon starts the same program with the same arguments as the entry.
  ASSERT_TRUE(tray_.leftClick().has_value());
  auto calls = opener_.waitCalls(3);
  ASSERT_EQ(calls.size(), 3u);
  std::vector<std::vector<std::string>> args;
  for (const auto& c : calls) args.push_back(c.args);
  // Sorted on both sides because only the set of calls matters, not the order in which the opener
  // recorded them. The dashboard URL is expected twice: once from the entry, once from the icon.
  std::sort(args.begin(), args.end());
  std::vector<std::vector<std::string>> want = {
      {data.string()}, {std::string(kDashboardURL)}, {std::string(kDashboardURL)}};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(args, want);
  EXPECT_TRUE(logLines().empty());
}

TEST_F(TrayMenuTest, PauseEntriesAndThePausedStatusLine) {
  start(Launcher::withProgram(opener_.program()));
  ASSERT_TRUE(waitTitles("INKFOLD Agent：引擎异常", "今日已解析 0 个文件"));
  // The click is handled, then the lines are read again at once: the pause shows without a tick.
  sources_.set({true, 0, 1, true, "manual", ""}, 0);
  ASSERT_TRUE(tray_.click(kPauseEntry).has_value());
  EXPECT_TRUE(waitTitles("INKFOLD Agent：已暂停：手动暂停", "今日已解析 0 个文件"));
  // No wait is needed: the callback runs before the lines are read again, so a visible pause title
  // means that the click has been counted.
  EXPECT_EQ(pauseClicks_.load(), 1);
  sources_.set({true, 0, 1}, 0);
  ASSERT_TRUE(tray_.click(kResumeEntry).has_value());
  EXPECT_TRUE(waitTitles("INKFOLD Agent：在线 · 0/1 个槽位运行中", "今日已解析 0 个文件"));
  EXPECT_EQ(resumeClicks_.load(), 1);
  EXPECT_EQ(pauseClicks_.load(), 1);
  EXPECT_TRUE(opener_.calls().empty());

  // A pause outranks the engine state: the "hours" case has an unhealthy engine and still shows
  // the pause. Only "programs" uses the name in the last field, and with the flag off the normal
  // status returns.
  struct Case {
    TrayRuntimeView runtime;
    std::string status;
  } cases[] = {
      {{true, 1, 2, true, "manual", ""}, "INKFOLD Agent：已暂停：手动暂停"},
      {{false, 0, 1, true, "hours", ""}, "INKFOLD Agent：已暂停：处于暂停时段"},
      {{true, 0, 1, true, "on_battery", ""}, "INKFOLD Agent：已暂停：正在使用电池供电"},
      {{true, 0, 1, true, "full_screen", ""}, "INKFOLD Agent：已暂停：全屏程序运行中"},
      {{true, 0, 1, true, "user_active", ""}, "INKFOLD Agent：已暂停：电脑正在被使用"},
      {{true, 0, 1, true, "programs", "game.exe"}, "INKFOLD Agent：已暂停：正在运行 game.exe"},
      {{true, 0, 1, false, "", ""}, "INKFOLD Agent：在线 · 0/1 个槽位运行中"},
  };
  for (const auto& c : cases) EXPECT_EQ(trayStatusTitle(c.runtime), c.status);
}

TEST_F(TrayMenuTest, OpenersThatCannotStartAreLoggedAndTheMenuStays) {
  start(Launcher::withProgram("/nonexistent/opener"));
  ASSERT_TRUE(waitTitles("INKFOLD Agent：引擎异常", "今日已解析 0 个文件"));
  TrayView before = tray_.view();

  // The count goes to 1 and then 2 purely as a marker. Waiting for it proves that each click was
  // handled before the next one, which fixes the order of the log records checked below.
  sources_.set({false, 0, 0}, 1);
  ASSERT_TRUE(tray_.click(kDashboardEntry).has_value());
  ASSERT_TRUE(waitTitles("INKFOLD Agent：引擎异常", "今日已解析 1 个文件"));
  sources_.set({false, 0, 0}, 2);
  ASSERT_TRUE(tray_.click(kDataFolderEntry).has_value());
  ASSERT_TRUE(waitTitles("INKFOLD Agent：引擎异常", "今日已解析 2 个文件"));
  ASSERT_TRUE(tray_.leftClick().has_value());  // handled on the calling thread

#ifdef _WIN32
  const std::string cause = "exec: \"/nonexistent/opener\": file does not exist";
#else
  const std::string cause = "exec: \"/nonexistent/opener\": no such file or directory";
#endif
  // The log is complete here: the two entry clicks were awaited through their titles, and the left
  // click logged before it returned.
  std::vector<Json> lines = logLines();
  ASSERT_EQ(lines.size(), 3u);
  const char* msgs[] = {"open local dashboard failed", "open Agent data directory failed",
                        "open local dashboard failed"};
  for (size_t i = 0; i < lines.size(); ++i) {
    std::vector<std::string> keys;
    for (const auto& [k, _] : lines[i].items()) keys.push_back(k);
    // Compared as a sequence, so the order of the keys counts as well as their presence.
    EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "error"}));
    EXPECT_EQ(lines[i]["level"], "ERROR");
    EXPECT_EQ(lines[i]["msg"], msgs[i]);
    EXPECT_EQ(lines[i]["error"], cause);
  }
  TrayView after = tray_.view();
  // Starts at the separator because the line with today's count has changed on purpose; everything
  // below it must be as it was before the failures.
  for (size_t i = kSeparator; i < after.entries.size(); ++i) EXPECT_EQ(after.entries[i], before.entries[i]);
}

TEST_F(TrayMenuTest, RefreshTaskEndsWithTheRunContext) {
  start(Launcher::withProgram(opener_.program()));
  ASSERT_TRUE(waitTitles("INKFOLD Agent：引擎异常", "今日已解析 0 个文件"));
  // A zero limit only asks for the state: the task must still be running before the cancel, or the
  // next check would prove nothing.
  EXPECT_FALSE(menu_->waitStopped(std::chrono::milliseconds(0)));

  cancel_();  // the signal's way: the run context ends while the tray still shows
  EXPECT_TRUE(menu_->waitStopped(kBound));
  EXPECT_TRUE(tray_.view().running);
  // Nobody handles clicks any more.
  ASSERT_TRUE(tray_.click(kDashboardEntry).has_value());
  EXPECT_TRUE(opener_.calls().empty());
}

TEST_F(TrayMenuTest, TrayThatEndsStopsTheRunContextAndTheRefreshTask) {
  start(Launcher::withProgram(opener_.program()));
  ASSERT_TRUE(waitTitles("INKFOLD Agent：引擎异常", "今日已解析 0 个文件"));
  // From another thread, twice, as the Runner task and the watcher do.
  std::jthread([this] { tray_.quit(); }).join();
  tray_.quit();
  // Joined here so that the exit callback, which cancels the run context, has finished before ctx_
  // is checked. TearDown() then finds nothing left to join.
  trayThread_.join();
  EXPECT_TRUE(ctx_.done());
  EXPECT_TRUE(menu_->waitStopped(kBound));
}

// Skips start(), so there is no tray thread and no run context to cancel; destroying the menu is
// the only thing that can end the task.
TEST_F(TrayMenuTest, DestroyingTheMenuEndsItsRefreshTask) {
  // Set up under a context that never ends: the menu's own end must still stop the task.
  TrayMenuDeps deps;
  deps.launcher = Launcher::withProgram(opener_.program());
  menu_ = std::make_unique<TrayMenu>(logger_, tray_, std::move(deps));
  menu_->setUp(Context::background());
  ASSERT_TRUE(waitTitles("INKFOLD Agent：引擎异常", "今日已解析 0 个文件"));  // empty sources read as zeros
  EXPECT_FALSE(menu_->waitStopped(std::chrono::milliseconds(0)));
  menu_.reset();  // joins the task; would hang here otherwise
}

// Covers a path with a space, dot segments, a file directly under the root and relative names. A
// relative path is resolved against the current directory, so "-rf/agent-state.json" gives an
// absolute folder that no longer begins with a dash and cannot be taken for an option.
TEST(TrayDataFolderTest, IsTheAbsoluteFolderOfTheStateFile) {
  const std::filesystem::path cwd = std::filesystem::current_path();
  struct Case {
    std::string stateFile;
    std::filesystem::path want;
  } cases[] = {
      {"/srv/agent/agent-state.json", "/srv/agent"},
      {"/srv/agent data/agent-state.json", "/srv/agent data"},
      {"/srv/a/../agent/./agent-state.json", "/srv/agent"},
      {"/agent-state.json", "/"},
      {"agent-state.json", cwd},
      {"-rf/agent-state.json", cwd / "-rf"},
  };
  // (On Windows a rooted path without a drive is on the current drive.)
  for (const auto& c : cases) {
    // The expected path goes through absolute() as well, so that both sides gain the same drive on
    // Windows.
    EXPECT_EQ(dataFolder(c.stateFile), std::filesystem::absolute(c.want).lexically_normal()) << c.stateFile;
  }
}

// Reads pixel (x, y), y = 0 at the top; rows are stored bottom row first.
struct Pixel {
  // Members follow the byte order in the file: blue, green, red, alpha.
  int b, g, r, a;
  bool operator==(const Pixel&) const = default;
};
Pixel pixelAt(const std::vector<uint8_t>& ico, int x, int y) {
  // Pixels start at 62, after the 6-byte icon header, one 16-byte directory entry and a 40-byte
  // bitmap header. The top left pixel (0, 0) is in the last stored row: 62 + 15 * 16 * 4 = 1022.
  // The bottom left one (0, 15) is at 62. Neither coordinate is checked, so x and y must be within
  // 0 to 15.
  size_t at = 62 + (static_cast<size_t>(15 - y) * 16 + static_cast<size_t>(x)) * 4;
  return {ico[at], ico[at + 1], ico[at + 2], ico[at + 3]};
}
// Reads a little-endian number of up to 4 bytes. The bytes 0x68 0x04 0x00 0x00 at offset 14 give
// 0x68 + (0x04 << 8) = 1128.
uint32_t le(const std::vector<uint8_t>& ico, size_t offset, size_t size) {
  uint32_t v = 0;
  for (size_t i = 0; i < size; ++i) v |= static_cast<uint32_t>(ico[offset + i]) << (8 * i);
  return v;
}

TEST(TrayIconTest, HeaderFields) {
  std::vector<uint8_t> ico = trayIcon();
  // 62 bytes of headers, 16 * 16 * 4 = 1024 bytes of pixels and a 64-byte mask. ASSERT, because
  // the reads that follow index the vector without bounds checks.
  ASSERT_EQ(ico.size(), 1150u);
  const std::vector<uint8_t> head = {0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x10, 0x10, 0x00, 0x00, 0x01, 0x00, 0x20,
                                     0x00, 0x68, 0x04, 0x00, 0x00, 0x16, 0x00, 0x00, 0x00, 0x28, 0x00, 0x00, 0x00};
  EXPECT_EQ(std::vector<uint8_t>(ico.begin(), ico.begin() + 26), head);
  // The sizes depend on each other: 1128 at offset 14 is 40 + 1024 + 64, and 22 at offset 18 is
  // where the bitmap header begins. The height at offset 30 is 32, not 16, because an icon's
  // bitmap header counts the colour rows and the mask rows together.
  struct Field {
    size_t offset, size;
    uint32_t value;
  } fields[] = {{0, 2, 0},    {2, 2, 1},    {4, 2, 1},  {6, 1, 16},  {7, 1, 16}, {8, 1, 0},  {9, 1, 0},
                {10, 2, 1},   {12, 2, 32},  {14, 4, 1128}, {18, 4, 22}, {22, 4, 40}, {26, 4, 16}, {30, 4, 32},
                {34, 2, 1},   {36, 2, 32},  {38, 4, 0}, {42, 4, 1024}, {46, 4, 0}, {50, 4, 0}, {54, 4, 0},
                {58, 4, 0}};
  for (const auto& f : fields) EXPECT_EQ(le(ico, f.offset, f.size), f.value) << "offset " << f.offset;
  // The mask follows the pixels at 62 + 1024 = 1086. Each of its 16 rows holds 16 bits padded to 4
  // bytes, which makes 64 bytes; all zero, it leaves transparency to the alpha channel.
  EXPECT_TRUE(std::all_of(ico.begin() + 1086, ico.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(trayIcon(), ico);
}

TEST(TrayIconTest, Pixels) {
  std::vector<uint8_t> ico = trayIcon();
  ASSERT_EQ(ico.size(), 1150u);
  // clear and blue share the same colour and differ only in alpha, so a comparison that ignored
  // alpha would not tell the border from the square.
  const Pixel clear{239, 94, 21, 0}, blue{239, 94, 21, 255}, white{255, 255, 255, 255};
  struct Case {
    int x, y;
    Pixel want;
  } cases[] = {{0, 0, clear},  {15, 15, clear}, {1, 7, clear},  {14, 2, clear}, {2, 2, blue},   {13, 13, blue},
               {4, 4, blue},   {11, 4, blue},   {5, 4, white},  {10, 12, white}, {6, 7, white},  {7, 7, blue},
               {11, 9, blue},  {7, 8, white},   {12, 9, blue},  {5, 13, blue},  {10, 3, blue}};
  for (const auto& c : cases) EXPECT_EQ(pixelAt(ico, c.x, c.y), c.want) << c.x << "," << c.y;

  // The whole picture, row 0 at the top.
  const char* rows[16] = {
      "................", "................", "..BBBBBBBBBBBB..", "..BBBBBBBBBBBB..",
      "..BBBWWWWWWBBB..", "..BBBWWWWWWBBB..", "..BBBWWWWWWBBB..", "..BBBWWBBBBBBB..",
      "..BBBWWWWWWBBB..", "..BBBWWBBBBBBB..", "..BBBWWWWWWBBB..", "..BBBWWWWWWBBB..",
      "..BBBWWWWWWBBB..", "..BBBBBBBBBBBB..", "................", "................"};
  for (int y = 0; y < 16; ++y) {
    std::string got;
    for (int x = 0; x < 16; ++x) {
      Pixel p = pixelAt(ico, x, y);
      // A colour outside the three becomes '?', which no expected row contains, so a stray pixel
      // fails its row and its position shows in the printed text.
      got += p == clear ? '.' : p == blue ? 'B' : p == white ? 'W' : '?';
    }
    EXPECT_EQ(got, rows[y]) << "row " << y;
  }
}

}  // namespace
}  // namespace inkfold
