// The suspension of the engine's runs: its running clock (which the stall rules read) stands
// still while suspended, and its members are told when to suspend and resume.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/quiet_watch.hpp"
#include "platform/process_suspension.hpp"

namespace inkfold {
namespace {

using std::chrono::seconds;

// Steps of a table case: "+N" lets N seconds pass, "S" suspends, "R" resumes.
struct ClockCase {
  const char* name;
  std::vector<std::string> steps;
  int runningSeconds;  // how far the running clock moved over all the steps
  bool stalled;        // a quiet clock with a 10 s limit, started on it at the beginning, has fired
};

TEST(ProcessSuspensionTest, SuspendedTimeIsLeftOutOfTheStallClock) {
  const ClockCase cases[] = {
      {"never suspended", {"+4", "+7"}, 11, true},
      {"suspended for longer than the limit", {"+3", "S", "+600", "R", "+2"}, 5, false},
      {"still suspended", {"+9", "S", "+3600"}, 9, false},
      {"limit reached after the resume", {"+6", "S", "+60", "R", "+4"}, 10, true},
      {"two suspensions", {"+2", "S", "+30", "R", "+3", "S", "+30", "R", "+1"}, 6, false},
      {"suspended twice in a row counts once", {"+2", "S", "+5", "S", "+5", "R", "+1"}, 3, false},
      {"resume without a suspension changes nothing", {"+2", "R", "+8"}, 10, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Clock::time_point fake{seconds(1000)};
    ProcessSuspension suspension([&] { return fake; });
    const auto started = suspension.runningNow();
    QuietClock quiet(seconds(10), started);
    for (const auto& step : c.steps) {
      if (step == "S") {
        suspension.suspend();
      } else if (step == "R") {
        suspension.resume();
      } else {
        fake += seconds(std::stoi(step.substr(1)));
      }
    }
    EXPECT_EQ(suspension.runningNow() - started, seconds(c.runningSeconds));
    EXPECT_EQ(quiet.overdue(suspension.runningNow()).has_value(), c.stalled);
  }
}

TEST(ProcessSuspensionTest, MembersFollowTheSwitchUntilTheyLeave) {
  ProcessSuspension suspension;
  std::vector<std::string> calls;
  auto member = [&](const char* name) {
    return [&calls, name](bool suspend) { calls.push_back(std::string(name) + (suspend ? " suspend" : " resume")); };
  };
  {
    ProcessSuspension::Membership first(suspension, member("first"));
    EXPECT_TRUE(calls.empty()) << "joining while not suspended does nothing";
    suspension.suspend();
    suspension.suspend();
    // A run that starts while suspended is suspended as it joins.
    ProcessSuspension::Membership second(suspension, member("second"));
    EXPECT_TRUE(suspension.suspended());
    suspension.resume();
    suspension.resume();
  }
  suspension.suspend();  // nobody is left to tell
  EXPECT_EQ(calls, (std::vector<std::string>{"first suspend", "second suspend", "first resume", "second resume"}));
  suspension.resume();
  EXPECT_FALSE(suspension.suspended());
}

}  // namespace
}  // namespace inkfold
