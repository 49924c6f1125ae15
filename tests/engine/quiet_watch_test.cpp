// The quiet watch: the rule on a given clock, and the watch thread that acts on it.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "engine/quiet_watch.hpp"
#include "platform/process_suspension.hpp"

namespace inkfold {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(QuietClockTest, QuietOnlyAfterTheLimitSinceTheLastOutputWhileArmed) {
  const Clock::time_point t0{};
  struct Case {
    const char* name;
    std::vector<int> heardAtSeconds;
    bool disarm;
    int nowSeconds;
    std::optional<int> quietSeconds;
  };
  const Case cases[] = {
      {"silent from the start, not yet", {}, false, 9, std::nullopt},
      {"silent from the start, at the limit", {}, false, 10, 10},
      {"silent from the start, past the limit", {}, false, 25, 25},
      {"output moves the clock", {8}, false, 17, std::nullopt},
      {"quiet since the last output", {8, 12}, false, 22, 10},
      {"output out of order never moves it back", {12, 8}, false, 21, std::nullopt},
      {"disarmed never fires", {}, true, 100, std::nullopt},
  };
  for (const auto& c : cases) {
    QuietClock clock(seconds(10), t0);
    for (int at : c.heardAtSeconds) clock.heard(t0 + seconds(at));
    if (c.disarm) clock.disarm();
    auto got = clock.overdue(t0 + seconds(c.nowSeconds));
    if (c.quietSeconds) {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(*got, seconds(*c.quietSeconds)) << c.name;
    } else {
      EXPECT_FALSE(got.has_value()) << c.name;
    }
  }
}

TEST(QuietWatchTest, FiresOnceWhenNothingIsHeard) {
  std::promise<void> firedPromise;
  std::atomic<int> calls{0};
  QuietWatch watch(milliseconds(30), [&] {
    if (calls.fetch_add(1) == 0) firedPromise.set_value();
  });
  ASSERT_EQ(firedPromise.get_future().wait_for(seconds(20)), std::future_status::ready);
  auto quiet = watch.fired();
  ASSERT_TRUE(quiet.has_value());
  EXPECT_GE(*quiet, milliseconds(30));
  watch.heard();  // too late: it has fired, and fires only once
  EXPECT_EQ(calls.load(), 1);
}

TEST(QuietWatchTest, DisarmedOrDestroyedItNeverFires) {
  std::atomic<int> calls{0};
  {
    // A limit well above a loaded machine's scheduling delay between the start and disarm().
    QuietWatch watch(milliseconds(500), [&] { ++calls; });
    watch.disarm();
    std::this_thread::sleep_for(milliseconds(700));
    EXPECT_FALSE(watch.fired().has_value());
  }
  {
    QuietWatch watch(seconds(3600), [&] { ++calls; });
    watch.heard();
  }  // the destructor ends the wait of an hour at once
  EXPECT_EQ(calls.load(), 0);
}

// On the clock of a suspension, the watch does not count the time its child was suspended: held
// for many limits it stays quiet, and once resumed it fires after the rest of the limit.
TEST(QuietWatchTest, SuspendedTimeDoesNotCount) {
  auto suspension = std::make_shared<ProcessSuspension>();
  suspension->suspend();
  std::promise<void> firedPromise;
  const auto start = Clock::now();
  QuietWatch watch(
      milliseconds(40), [&] { firedPromise.set_value(); }, [suspension] { return suspension->runningNow(); });
  auto fired = firedPromise.get_future();
  EXPECT_EQ(fired.wait_for(milliseconds(600)), std::future_status::timeout);
  EXPECT_FALSE(watch.fired().has_value());
  suspension->resume();
  ASSERT_EQ(fired.wait_for(seconds(20)), std::future_status::ready);
  const auto lived = Clock::now() - start;
  auto quiet = watch.fired();
  ASSERT_TRUE(quiet.has_value());
  EXPECT_GE(*quiet, milliseconds(40));
  // At least 600 ms of the watch's life were suspended, and they are not in its quiet time.
  EXPECT_LE(*quiet, lived - milliseconds(600)) << "the suspended time was counted";
}

}  // namespace
}  // namespace inkfold
