// The capacity controller's rules, driven by scripts of calls with the expected count and reason
// after every call; and the resource-failure classifier.
#include "runner/capacity.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace inkfold {
namespace {

// Scripted calls drive a capacity controller, and its state is compared with a table after every
// call. A Scenario says how to construct the controller and what it must show at once; each Step
// is then turned into one controller call by apply, followed by checks of count, reason and
// maximum. The steps of a scenario share one controller, so each row depends on all the rows
// before it. A separate test makes calls from several threads at once, and the last two tests feed
// error texts to isResourceFailure.
enum class Op { kSuccess, kFailure, kResourceFailure, kUnhealthy, kHealthy, kSetMaximum };

// The want fields hold the full state after the call, not the change it made, so a call that must
// do nothing repeats the values of the row before.
struct Step {
  Op op;
  int64_t arg;  // the new maximum for kSetMaximum, else unused
  int64_t wantCurrent;
  // The reason stays until a call changes the count, so it may name an earlier step: a success
  // that only adds to the run still shows the old one.
  const char* wantReason;
  int64_t wantMaximum;
};

// The two start fields are checked before the first step, so a scenario with no steps tests
// construction alone.
struct Scenario {
  const char* name;
  int64_t maximum;
  bool manual;
  // How many successes in a row raise an automatic node's count by one. Manual nodes take the
  // value too, but their count does not grow with successes.
  int64_t successesToGrow;
  // An automatic node starts at 1 and a manual one at its maximum, with 1 as the floor for both.
  int64_t startCurrent;
  int64_t startMaximum;
  std::vector<Step> steps;
};

constexpr Op S = Op::kSuccess;
constexpr Op F = Op::kFailure;
constexpr Op R = Op::kResourceFailure;
constexpr Op U = Op::kUnhealthy;
constexpr Op H = Op::kHealthy;
constexpr Op M = Op::kSetMaximum;

// These must match the controller's reason strings letter for letter. In the scenarios a raised
// maximum that leaves the count alone keeps the old reason: with a count of 1, going from 4 to 5
// still shows kSafe.
const char* const kSafe = "safe_start";
const char* const kGrow = "successful_probe_growth";
const char* const kBack = "resource_failure_backoff";
const char* const kUnh = "engine_unhealthy";
const char* const kRec = "engine_recovered";
const char* const kApp = "approved_capacity_changed";

// Only kSetMaximum reads the step's arg; the other rows carry 0 there as a filler.
void apply(capacityController& c, const Step& s) {
  switch (s.op) {
    case Op::kSuccess: c.Success(); break;
    // The flag tells a plain failure from a resource failure. Both break the run of successes, but
    // only the second lowers the count, by one and not below 1.
    case Op::kFailure: c.Failure(false); break;
    case Op::kResourceFailure: c.Failure(true); break;
    case Op::kUnhealthy: c.Unhealthy(); break;
    case Op::kHealthy: c.Healthy(); break;
    case Op::kSetMaximum: c.SetMaximum(s.arg); break;
  }
}

const char* opName(Op op) {
  switch (op) {
    case Op::kSuccess: return "Success";
    case Op::kFailure: return "Failure(false)";
    case Op::kResourceFailure: return "Failure(true)";
    case Op::kUnhealthy: return "Unhealthy";
    case Op::kHealthy: return "Healthy";
    case Op::kSetMaximum: return "SetMaximum";
  }
  // The switch covers every enumerator, so this is reached only by a value outside the enum;
  // without it such a value would run off the end of the function.
  return "?";
}

// The rows fix how the rules interact. For example, with two successes needed, Unhealthy gives 0,
// the first success leaves 0 and the second gives 1 with kGrow; Healthy then finds a count above 0
// and leaves the reason alone.
TEST(CapacityControllerTest, Scenarios) {
  const std::vector<Scenario> scenarios = {
      {"construction clamps a maximum below 1", -3, false, 3, 1, 1, {}},
      {"manual construction starts at the maximum", 4, true, 3, 4, 4, {}},
      {"manual construction with maximum 0 starts at 1", 0, true, 3, 1, 1, {}},
      {"automatic growth every third success up to the maximum, then successes are not counted",
       4, false, 3, 1, 4,
       {{S, 0, 1, kSafe, 4}, {S, 0, 1, kSafe, 4}, {S, 0, 2, kGrow, 4},
        {S, 0, 2, kGrow, 4}, {S, 0, 2, kGrow, 4}, {S, 0, 3, kGrow, 4},
        {S, 0, 3, kGrow, 4}, {S, 0, 3, kGrow, 4}, {S, 0, 4, kGrow, 4},
        {S, 0, 4, kGrow, 4}, {S, 0, 4, kGrow, 4}, {S, 0, 4, kGrow, 4},
        // Successes at the ceiling were not banked: a raised ceiling needs three fresh ones.
        {M, 5, 4, kGrow, 5}, {S, 0, 4, kGrow, 5}, {S, 0, 4, kGrow, 5}, {S, 0, 5, kGrow, 5}}},
      {"a plain engine failure breaks the run of successes", 4, false, 3, 1, 4,
       {{S, 0, 1, kSafe, 4}, {S, 0, 1, kSafe, 4}, {F, 0, 1, kSafe, 4},
        {S, 0, 1, kSafe, 4}, {S, 0, 1, kSafe, 4}, {S, 0, 2, kGrow, 4}}},
      {"successes_to_grow 1 grows on every success", 3, false, 1, 1, 3,
       {{S, 0, 2, kGrow, 3}, {S, 0, 3, kGrow, 3}, {S, 0, 3, kGrow, 3}}},
      {"a resource failure at 1 changes nothing, above 1 it steps back one", 4, false, 1, 1, 4,
       {{R, 0, 1, kSafe, 4}, {S, 0, 2, kGrow, 4}, {S, 0, 3, kGrow, 4},
        {R, 0, 2, kBack, 4}, {R, 0, 1, kBack, 4}, {R, 0, 1, kBack, 4}}},
      {"a resource failure resets the run of successes", 4, false, 3, 1, 4,
       {{S, 0, 1, kSafe, 4}, {S, 0, 1, kSafe, 4}, {R, 0, 1, kSafe, 4},
        {S, 0, 1, kSafe, 4}, {S, 0, 1, kSafe, 4}, {S, 0, 2, kGrow, 4}}},
      {"unhealthy then healthy, automatic: 0 then 1", 3, false, 1, 1, 3,
       {{S, 0, 2, kGrow, 3}, {U, 0, 0, kUnh, 3}, {U, 0, 0, kUnh, 3}, {H, 0, 1, kRec, 3},
        {H, 0, 1, kRec, 3}}},
      {"unhealthy then healthy, manual: 0 then the maximum", 3, true, 3, 3, 3,
       {{U, 0, 0, kUnh, 3}, {H, 0, 3, kRec, 3}}},
      {"healthy above 0 keeps the reason", 3, false, 1, 1, 3,
       {{H, 0, 1, kSafe, 3}, {S, 0, 2, kGrow, 3}, {H, 0, 2, kGrow, 3}}},
      {"unhealthy resets the run of successes", 3, false, 2, 1, 3,
       {{S, 0, 1, kSafe, 3}, {U, 0, 0, kUnh, 3}, {H, 0, 1, kRec, 3}, {S, 0, 1, kRec, 3},
        {S, 0, 2, kGrow, 3}}},
      {"unhealthy on a node already at 0 still resets the run of successes", 3, false, 2, 1, 3,
       {{U, 0, 0, kUnh, 3}, {S, 0, 0, kUnh, 3}, {U, 0, 0, kUnh, 3}, {S, 0, 0, kUnh, 3},
        {S, 0, 1, kGrow, 3}}},
      {"SetMaximum(0) behaves as SetMaximum(1)", 4, false, 1, 1, 4,
       {{S, 0, 2, kGrow, 4}, {S, 0, 3, kGrow, 4}, {M, 0, 1, kApp, 1}, {M, -7, 1, kApp, 1},
        {S, 0, 1, kApp, 1}}},
      {"SetMaximum with the current maximum keeps the run of successes", 4, false, 3, 1, 4,
       {{S, 0, 1, kSafe, 4}, {S, 0, 1, kSafe, 4}, {M, 4, 1, kSafe, 4}, {S, 0, 2, kGrow, 4}}},
      {"SetMaximum with a new maximum resets the run of successes", 4, false, 3, 1, 4,
       {{S, 0, 1, kSafe, 4}, {S, 0, 1, kSafe, 4}, {M, 5, 1, kSafe, 5}, {S, 0, 1, kSafe, 5},
        {S, 0, 1, kSafe, 5}, {S, 0, 2, kGrow, 5}}},
      {"SetMaximum below the count lowers it", 4, true, 3, 4, 4,
       {{M, 2, 2, kApp, 2}}},
      {"SetMaximum below the count lowers an automatic node too", 4, false, 1, 1, 4,
       {{S, 0, 2, kGrow, 4}, {S, 0, 3, kGrow, 4}, {S, 0, 4, kGrow, 4}, {M, 2, 2, kApp, 2}}},
      {"SetMaximum above the count: an automatic node keeps its count", 4, false, 1, 1, 4,
       {{S, 0, 2, kGrow, 4}, {M, 6, 2, kGrow, 6}}},
      {"SetMaximum above the count: a manual node follows it", 2, true, 3, 2, 2,
       {{M, 6, 6, kApp, 6}}},
      {"SetMaximum while unhealthy keeps 0; recovery uses the new maximum (automatic)", 3, false, 3, 1, 3,
       {{U, 0, 0, kUnh, 3}, {M, 5, 0, kUnh, 5}, {H, 0, 1, kRec, 5}}},
      {"SetMaximum while unhealthy keeps 0; recovery uses the new maximum (manual)", 3, true, 3, 3, 3,
       {{U, 0, 0, kUnh, 3}, {M, 5, 0, kUnh, 5}, {H, 0, 5, kRec, 5}}},
      {"manual: successes change nothing, a resource failure steps back, a plain one does not",
       3, true, 1, 3, 3,
       {{S, 0, 3, kSafe, 3}, {F, 0, 3, kSafe, 3}, {R, 0, 2, kBack, 3}, {S, 0, 2, kBack, 3},
        {S, 0, 2, kBack, 3}, {H, 0, 2, kBack, 3}, {R, 0, 1, kBack, 3}, {R, 0, 1, kBack, 3}}},
      {"manual: back to the maximum after an unhealthy/healthy cycle", 3, true, 1, 3, 3,
       {{R, 0, 2, kBack, 3}, {U, 0, 0, kUnh, 3}, {H, 0, 3, kRec, 3}}},
      {"manual: back to the maximum when the maximum changes", 3, true, 1, 3, 3,
       {{R, 0, 2, kBack, 3}, {M, 4, 4, kApp, 4}}},
      {"a success at 0 counts toward growth; the next Healthy then changes nothing", 3, false, 2, 1, 3,
       {{U, 0, 0, kUnh, 3}, {S, 0, 0, kUnh, 3}, {S, 0, 1, kGrow, 3}, {H, 0, 1, kGrow, 3}}},
      {"a resource failure at 0 stays at 0", 3, false, 1, 1, 3,
       {{U, 0, 0, kUnh, 3}, {R, 0, 0, kUnh, 3}}},
  };
  for (const auto& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    // A new controller for each scenario keeps a half-finished run of successes from leaking into
    // the next one.
    auto c = newCapacityController(sc.maximum, sc.manual, sc.successesToGrow);
    // This has to be an ASSERT, because the pointer is dereferenced on the next line.
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->Current(), sc.startCurrent);
    EXPECT_EQ(c->Maximum(), sc.startMaximum);
    EXPECT_EQ(c->LastReason(), kSafe);
    for (size_t i = 0; i < sc.steps.size(); ++i) {
      const Step& s = sc.steps[i];
      apply(*c, s);
      // The trace covers the checks below it until the end of this pass of the loop. Steps are
      // numbered from 1, so "step 3" is the third row of the table.
      SCOPED_TRACE("step " + std::to_string(i + 1) + ": " + opName(s.op) +
                   (s.op == Op::kSetMaximum ? "(" + std::to_string(s.arg) + ")" : ""));
      // These checks do not stop the scenario. After one wrong step the later ones may fail as a
      // consequence, so the first failure reported is the one to look at.
      EXPECT_EQ(c->Current(), s.wantCurrent);
      EXPECT_EQ(c->LastReason(), s.wantReason);
      EXPECT_EQ(c->Maximum(), s.wantMaximum);
    }
  }
}

TEST(CapacityControllerTest, ConcurrentCallsKeepTheInvariants) {
  // Growth by one success at a time from 1 to 8 across threads: every success below the ceiling
  // raises the count, so the exact total shows that no update was lost.
  auto c = newCapacityController(8, false, 1);
  std::vector<std::thread> threads;
  // Seven successes are exactly what 1 to 8 needs. With eight threads a lost update could go
  // unseen, because the remaining seven would still reach the ceiling.
  for (int t = 0; t < 7; ++t) {
    threads.emplace_back([&] {
      c->Success();
      int64_t cur = c->Current();
      // Other threads may raise the count between this thread's Success and its read, so only the
      // bounds can be checked here.
      EXPECT_GE(cur, 1);
      EXPECT_LE(cur, 8);
      (void)c->LastReason();
    });
  }
  // Joining first means all seven calls have finished before the exact count is read, and that the
  // controller outlives the threads that hold a reference to it.
  for (auto& th : threads) th.join();
  EXPECT_EQ(c->Current(), 8);
  EXPECT_EQ(c->LastReason(), "successful_probe_growth");
}

// The phrases are found anywhere in the text and in either case, but their inner spacing must
// match: one blank, not two and not an underscore.
TEST(IsResourceFailureTest, Table) {
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"mineru exited: CUDA out of memory", true},
      {"engine failed: Out Of Memory while loading model", true},
      {"OOM killer stopped the process", true},
      {"not enough room on the device", true},  // "oom" inside another word counts too
      {"grpc: RESOURCE EXHAUSTED", true},
      {"resource exhausted", true},
      {"exit status 1", false},
      {"out of  memory", false},  // two blanks: not the phrase
      {"resource_exhausted", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isResourceFailure(Error(c.text)), c.want) << c.text;
  }
}

// The phrase must be found wherever it sits in the chain: in the innermost cause under two wraps,
// or in the outer message when the cause says nothing useful. The last line shows that wrapping
// alone does not make an error match.
TEST(IsResourceFailureTest, LooksAtTheWholeWrappedText) {
  Error cause("CUDA out of memory");
  EXPECT_TRUE(isResourceFailure(Error::wrap("execute mineru", Error::wrap("exit status 1", cause))));
  EXPECT_TRUE(isResourceFailure(Error::withCause("parse failed (resource exhausted): exit status 137", Error("x"))));
  EXPECT_FALSE(isResourceFailure(Error::wrap("execute mineru", Error("exit status 1"))));
}

}  // namespace
}  // namespace inkfold
