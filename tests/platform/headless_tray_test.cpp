// The headless tray: run blocks until quit, quit acts once from anywhere, menu kept and clickable.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "platform/headless_tray.hpp"

namespace inkfold {
namespace {

constexpr auto kBound = std::chrono::seconds(10);

TEST(HeadlessTrayTest, QuitBeforeRunEndsRunAtOnceWithoutShowingTheIcon) {
  HeadlessTray tray;
  tray.quit();
  tray.quit();
  int ready = 0, exits = 0;
  tray.run([&] { ++ready; }, [&] { ++exits; });
  EXPECT_EQ(ready, 0);
  EXPECT_EQ(exits, 1);
  EXPECT_FALSE(tray.view().running);
}

TEST(HeadlessTrayTest, RunBlocksUntilQuitFromOtherThreadsWhichActsOnce) {
  HeadlessTray tray;
  std::atomic<int> ready = 0, exits = 0;
  std::atomic<bool> returned = false;
  std::promise<void> shown;
  std::jthread runner([&] {
    tray.run(
        [&] {
          ++ready;
          shown.set_value();
        },
        [&] { ++exits; });
    returned = true;
  });
  ASSERT_EQ(shown.get_future().wait_for(kBound), std::future_status::ready);
  EXPECT_TRUE(tray.view().running);
  EXPECT_FALSE(returned.load());  // shown and waiting for a quit
  EXPECT_EQ(exits.load(), 0);

  // The host asks from the Runner task and the watcher at about the same time.
  std::vector<std::jthread> quitters;
  for (int i = 0; i < 4; ++i) quitters.emplace_back([&] { tray.quit(); });
  quitters.clear();
  runner.join();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(ready.load(), 1);
  EXPECT_EQ(exits.load(), 1);
  EXPECT_FALSE(tray.view().running);

  // A tray runs once: a second run returns at once and still reports its exit.
  tray.run([&] { ++ready; }, [&] { ++exits; });
  EXPECT_EQ(ready.load(), 1);
  EXPECT_EQ(exits.load(), 2);
}

TEST(HeadlessTrayTest, QuitDuringSetUpStillEndsRun) {
  HeadlessTray tray;
  int exits = 0;
  tray.run([&] { tray.quit(); }, [&] { ++exits; });
  EXPECT_EQ(exits, 1);
}

TEST(HeadlessTrayTest, KeepsTheMenuAndDeliversClicksOnlyToEnabledEntries) {
  HeadlessTray tray;
  std::vector<int> clicks;
  int left = 0;
  auto status = tray.addMenuItem("state", "state tip", [&] { clicks.push_back(0); });
  tray.addSeparator();
  auto open = tray.addMenuItem("open", "open tip", [&] { clicks.push_back(2); });
  auto quiet = tray.addMenuItem("quiet", "", nullptr);
  status->disable();
  open->setTitle("open now");
  const uint8_t ico[] = {0, 0, 1, 0};
  tray.setIcon(ico);
  tray.setTooltip("tip");

  // Nothing is clickable before the icon is shown.
  EXPECT_FALSE(tray.click(2).has_value());
  EXPECT_FALSE(tray.leftClick().has_value());

  std::jthread runner([&] { tray.run(nullptr, nullptr); });
  ASSERT_TRUE(tray.waitUntil([](const TrayView& v) { return v.running; }, kBound));

  TrayView v = tray.view();
  EXPECT_EQ(v.icon, std::vector<uint8_t>(std::begin(ico), std::end(ico)));
  EXPECT_EQ(v.tooltip, "tip");
  std::vector<TrayEntryView> want = {
      {false, "state", "state tip", false}, {true, "", "", false}, {false, "open now", "open tip", true},
      {false, "quiet", "", true}};
  EXPECT_EQ(v.entries, want);

  struct Case {
    size_t index;
    bool delivered;
  } cases[] = {{0, false}, {1, false}, {2, true}, {3, true}, {4, false}};
  for (const auto& c : cases) EXPECT_EQ(tray.click(c.index).has_value(), c.delivered) << c.index;
  EXPECT_EQ(clicks, std::vector<int>{2});

  // Without a handler a left click opens the menu, which the headless tray has no screen for.
  EXPECT_TRUE(tray.leftClick().has_value());
  EXPECT_FALSE(tray.view().hasLeftClickHandler);
  tray.setOnLeftClick([&] { ++left; });
  EXPECT_TRUE(tray.view().hasLeftClickHandler);
  EXPECT_TRUE(tray.leftClick().has_value());
  EXPECT_EQ(left, 1);

  tray.quit();
  runner.join();
}

TEST(HeadlessTrayTest, PlatformTrayIsUsable) {
  std::unique_ptr<Tray> tray = newPlatformTray();
  ASSERT_NE(tray, nullptr);
  tray->quit();
  int exits = 0;
  tray->run(nullptr, [&] { ++exits; });
  EXPECT_EQ(exits, 1);
}

}  // namespace
}  // namespace inkfold
