// The pause rules against a fake presence source and clocks the test moves.
#include "runner/pause.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "testkit/fake_presence.hpp"

namespace inkfold {
namespace {

using namespace std::chrono_literals;
using testkit::FakePresence;

// Clocks the test moves: the steady clock, the wall clock and the local minute of the day.
struct Clocks {
  // Two separate clocks, so that a test can shift the wall clock alone, as when someone sets the
  // system time, while steady time runs on.
  Clock::time_point steady = Clock::time_point() + 1000h;
  std::chrono::system_clock::time_point wall = std::chrono::system_clock::time_point() + 480000h;
  // Ten in the morning, as minutes since midnight. It does not follow advance; a row that tests
  // hours sets it directly.
  int minute = 10 * 60;

  // The callbacks capture this, so the Clocks object must stay in place and outlive the
  // controller. The tests declare it before the controller, which is therefore destroyed first.
  PauseControllerOptions options(PauseConfig rules, std::shared_ptr<PresenceSource> presence) {
    PauseControllerOptions o;
    o.rules = std::move(rules);
    o.presence = std::move(presence);
    o.now = [this] { return steady; };
    o.wallNow = [this] { return wall; };
    // The time passed in is ignored, which keeps the window rows independent of the machine's time
    // zone.
    o.minuteOfDay = [this](std::chrono::system_clock::time_point) { return minute; };
    return o;
  }
  // Moves both clocks by the same amount. The cast is needed because the two clocks may count in
  // different units.
  void advance(Clock::duration d) {
    steady += d;
    wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }
};

// Switches off the rules a test has not asked for, so that a pause can be traced to the rule under
// test.
PauseConfig rulesOff() {
  PauseConfig r;
  r.FullScreen = false;
  r.OnBattery = false;
  return r;
}

// Each rule is tried when it holds, when it does not, and, where it asks the presence source, when
// that has no answer. An unanswered question counts as not holding, so it must not pause the node.
TEST(PauseRulesTest, EachRuleTable) {
  struct Case {
    const char* name;
    // Runs before the controller is built and may change the rules, the presence and the clocks.
    std::function<void(PauseConfig&, FakePresence&, Clocks&)> set;
    const char* reason;  // "" when not paused
    std::string program = "";
  };
  // The edge rows fix the comparisons. Input exactly 3 minutes old no longer counts as active
  // under a 3 minute rule. A window includes its start and excludes its end: 540 is inside 540 to
  // 1020, and 1020 is not. A start after the end wraps over midnight, so 1080 to 480 holds at 1380
  // and 180 but not at 720.
  const std::vector<Case> cases = {
      {"nothing on", [](PauseConfig&, FakePresence& p, Clocks&) { p.battery = true; p.full = true; p.idle = 0ms; }, ""},
      {"battery rule, on battery", [](PauseConfig& r, FakePresence& p, Clocks&) { r.OnBattery = true; p.battery = true; },
       "on_battery"},
      {"battery rule, on mains", [](PauseConfig& r, FakePresence&, Clocks&) { r.OnBattery = true; }, ""},
      {"battery rule, cannot tell", [](PauseConfig& r, FakePresence& p, Clocks&) { r.OnBattery = true; p.battery.reset(); },
       ""},
      {"full screen in front", [](PauseConfig& r, FakePresence& p, Clocks&) { r.FullScreen = true; p.full = true; },
       "full_screen"},
      {"full screen, cannot tell", [](PauseConfig& r, FakePresence& p, Clocks&) { r.FullScreen = true; p.full.reset(); },
       ""},
      {"input 10s ago, 3m rule", [](PauseConfig& r, FakePresence& p, Clocks&) { r.UserActive = 3min; p.idle = 10s; },
       "user_active"},
      {"input 3m ago, 3m rule", [](PauseConfig& r, FakePresence& p, Clocks&) { r.UserActive = 3min; p.idle = 3min; }, ""},
      {"input unknown", [](PauseConfig& r, FakePresence& p, Clocks&) { r.UserActive = 3min; p.idle.reset(); }, ""},
      {"listed program runs",
       [](PauseConfig& r, FakePresence& p, Clocks&) {
         // The state must name the listed program that was found running, not the first one in the
         // list.
         r.Programs = {"obs", "game"};
         p.programs = std::vector<std::string>{"bash", "game"};
       },
       "programs", "game"},
      {"listed program absent",
       [](PauseConfig& r, FakePresence& p, Clocks&) {
         r.Programs = {"game"};
         // Names are compared whole, so neither a longer name nor one with an extension matches
         // "game".
         p.programs = std::vector<std::string>{"bash", "gamer", "game.sh"};
       },
       ""},
      {"programs cannot be listed",
       [](PauseConfig& r, FakePresence& p, Clocks&) {
         r.Programs = {"game"};
         // No list at all, as opposed to an empty one; neither pauses.
         p.programs.reset();
       },
       ""},
      {"inside a window", [](PauseConfig& r, FakePresence&, Clocks& c) { r.Windows = {{9 * 60, 17 * 60}}; c.minute = 9 * 60; },
       "hours"},
      {"window's end", [](PauseConfig& r, FakePresence&, Clocks& c) { r.Windows = {{9 * 60, 17 * 60}}; c.minute = 17 * 60; },
       ""},
      {"across midnight, after it",
       [](PauseConfig& r, FakePresence&, Clocks& c) { r.Windows = {{18 * 60, 8 * 60}}; c.minute = 3 * 60; }, "hours"},
      {"across midnight, before it",
       [](PauseConfig& r, FakePresence&, Clocks& c) { r.Windows = {{18 * 60, 8 * 60}}; c.minute = 23 * 60; }, "hours"},
      {"across midnight, in the day",
       [](PauseConfig& r, FakePresence&, Clocks& c) { r.Windows = {{18 * 60, 8 * 60}}; c.minute = 12 * 60; }, ""},
      {"first rule that holds names the pause",
       [](PauseConfig& r, FakePresence& p, Clocks&) {
         // Both rules hold at once, which shows that the battery rule takes precedence over full
         // screen.
         r.OnBattery = r.FullScreen = true;
         p.battery = p.full = true;
       },
       "on_battery"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Clocks clocks;
    auto presence = std::make_shared<FakePresence>();
    PauseConfig rules = rulesOff();
    // The rules are copied into the options below, so a change made after that would not reach the
    // controller. The presence is shared and could still change.
    c.set(rules, *presence, clocks);
    PauseController pause(clocks.options(rules, presence));
    PauseState st = pause.check();
    // Wrapping the reason in a string compares its characters; a bare comparison of two char
    // pointers would compare addresses.
    EXPECT_EQ(st.paused, std::string(c.reason) != "");
    EXPECT_EQ(st.reason, c.reason);
    EXPECT_EQ(st.program, c.program);
    // A pause made by a rule has no known end; only a pause by hand carries one.
    EXPECT_FALSE(st.untilMs.has_value());
    EXPECT_EQ(pause.current(), st);
  }
}

// Two ages are at work: a whole answer is reused for less than 2 s, the program list for less than
// 10 s. The checks fall at 0, 2, 4, 6, 8, 10, 11, 21 and 23 s.
TEST(PauseRulesTest, RulesFollowThePresenceAndTheProgramListIsReadAtMostEveryTenSeconds) {
  Clocks clocks;
  auto presence = std::make_shared<FakePresence>();
  PauseConfig rules = rulesOff();
  rules.Programs = {"game"};
  rules.UserActive = 1min;
  PauseController pause(clocks.options(rules, presence));
  EXPECT_FALSE(pause.check().paused);
  EXPECT_EQ(presence->programQuestions, 1);
  // Changed just after the first answer, so the checks that still see no pause prove that the old
  // list is in use.
  presence->setPrograms(std::vector<std::string>{"game"});
  // Checks every 2 s; the program list still holds its answer of 0 s.
  for (int i = 0; i < 4; ++i) {
    clocks.advance(2s);
    EXPECT_FALSE(pause.check().paused) << i;
  }
  EXPECT_EQ(presence->programQuestions, 1);
  // One question from the first check and four from the loop: input is asked about at every full
  // check, unlike the program list.
  EXPECT_EQ(presence->idleQuestions, 5);
  // This brings the clock to exactly 10 s, which is already enough for the list to be read again.
  clocks.advance(2s);
  EXPECT_EQ(pause.check().reason, "programs");
  EXPECT_EQ(presence->programQuestions, 2);
  // Asked again within the check period: the last answer, no question.
  clocks.advance(1s);
  presence->setPrograms(std::vector<std::string>{});
  EXPECT_EQ(pause.check().reason, "programs");
  EXPECT_EQ(presence->idleQuestions, 6);
  // Now at 21 s, with the list from 10 s out of date, so the empty list is finally seen.
  clocks.advance(10s);
  EXPECT_FALSE(pause.check().paused);
  // The owner's input wins over an empty program list.
  presence->idle = 5s;
  clocks.advance(2s);
  EXPECT_EQ(pause.check().reason, "user_active");
}

TEST(PauseRulesTest, PauseByHandTable) {
  struct Case {
    const char* name;
    // Sets the battery state. The battery rule is on in every row, so this alone decides whether a
    // rule holds.
    bool ruleHolds;
    std::function<void(PauseController&, Clocks&)> act;
    const char* reason;
    // Time left on the pause when act returns, by the wall clock as act left it; empty when no end
    // is expected.
    std::optional<int64_t> untilFromNowMs;
  };
  const std::vector<Case> cases = {
      {"pause by hand, no rule", false, [](PauseController& p, Clocks&) { p.pauseFor(1h); }, "manual", 3'600'000},
      {"pause by hand over a rule", true, [](PauseController& p, Clocks&) { p.pauseFor(1h); }, "manual", 3'600'000},
      {"clicked twice: one hour from the second click", false,
       [](PauseController& p, Clocks& c) {
         p.pauseFor(1h);
         c.advance(10min);
         // The second call replaces the first end. Fifty minutes were left, and the result is a
         // full hour, not the sum of the two.
         p.pauseFor(1h);
       },
       "manual", 3'600'000},
      {"ends after its hour", false,
       [](PauseController& p, Clocks& c) {
         p.pauseFor(1h);
         c.advance(1h);
       },
       "", std::nullopt},
      {"its end, then a rule", true,
       [](PauseController& p, Clocks& c) {
         p.pauseFor(1h);
         c.advance(61min);
       },
       "on_battery", std::nullopt},
      {"resumed by hand", false,
       [](PauseController& p, Clocks&) {
         p.pauseFor(1h);
         p.resumeByHand();
       },
       "", std::nullopt},
      {"resumed by hand, a rule still holds", true,
       [](PauseController& p, Clocks&) {
         p.pauseFor(1h);
         p.resumeByHand();
       },
       "on_battery", std::nullopt},
      {"wall clock set back a day: the same length left", false,
       [](PauseController& p, Clocks& c) {
         p.pauseFor(1h);
         // The length is kept on the steady clock, so only the 30 minutes of advance count. The
         // reported end must follow the shifted wall clock, or it would lie about a day too far
         // ahead.
         c.wall -= 24h;
         c.advance(30min);
       },
       "manual", 1'800'000},
      {"wall clock set forward a day: the pause still runs", false,
       [](PauseController& p, Clocks& c) {
         p.pauseFor(1h);
         // An end remembered as wall time would already have passed here, and the pause would stop
         // at once.
         c.wall += 24h;
       },
       "manual", 3'600'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Clocks clocks;
    auto presence = std::make_shared<FakePresence>();
    presence->battery = c.ruleHolds;
    PauseConfig rules = rulesOff();
    rules.OnBattery = true;
    PauseController pause(clocks.options(rules, presence));
    c.act(pause, clocks);
    // A full check period, so that check works out a new state instead of repeating an earlier
    // one.
    clocks.advance(2s);
    PauseState st = pause.check();
    const int64_t wallMs = std::chrono::duration_cast<std::chrono::milliseconds>(clocks.wall.time_since_epoch()).count();
    EXPECT_EQ(st.reason, c.reason);
    EXPECT_EQ(st.paused, std::string(c.reason) != "");
    if (c.untilFromNowMs) {
      ASSERT_TRUE(st.untilMs.has_value());
      // The 2000 ms are the advance made after act. For the row with 30 minutes left, 1,800,000
      // becomes 1,798,000.
      EXPECT_EQ(*st.untilMs - wallMs, *c.untilFromNowMs - 2000);
    } else {
      EXPECT_FALSE(st.untilMs.has_value());
    }
  }
}

// A rule that gets no answer must not pause the node or fill the log: three full checks leave one
// line.
TEST(PauseRulesTest, ARuleTheSystemCannotAnswerIsNotedOnceAndTheSnapshotForm) {
  Clocks clocks;
  auto presence = std::make_shared<FakePresence>();
  presence->idle.reset();
  std::ostringstream out;
  Logger logger(out);
  PauseConfig rules = rulesOff();
  rules.UserActive = 1min;
  auto options = clocks.options(rules, presence);
  // The options hold a plain pointer, so the logger and its stream are declared before the
  // controller and outlive it.
  options.logger = &logger;
  PauseController pause(std::move(options));
  for (int i = 0; i < 3; ++i) {
    clocks.advance(2s);
    EXPECT_FALSE(pause.check().paused);
  }
  const std::string log = out.str();
  ASSERT_NE(log.find("pause rule cannot be applied"), std::string::npos) << log;
  // The first and last match at the same position mean exactly one line. The ASSERT above is
  // needed because two failed searches would also be equal.
  EXPECT_EQ(log.find("pause rule cannot be applied"), log.rfind("pause rule cannot be applied")) << log;
  EXPECT_NE(log.find("\"rule\":\"user_active\""), std::string::npos) << log;

  // An absent end is written as null, not left out, while an empty program adds no member at all.
  EXPECT_EQ(toJson(PauseState{}), Json::parse(R"({"paused":false,"reason":"","until":null})"));
  EXPECT_EQ(toJson(PauseState{true, "manual", 1700000000000, {}}),
            Json::parse(R"({"paused":true,"reason":"manual","until":1700000000000})"));
}

}  // namespace
}  // namespace inkfold
