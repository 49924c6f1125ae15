// The executable swap: done whole, undone whole, and interrupted after each of its steps (as a
// crash or power cut would), after which the start-up recovery leaves a runnable executable: the
// build that last ran well, or the new one once it confirmed itself.
#include "update/swap.hpp"

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "platform/file.hpp"
#include "platform/self_update.hpp"
#include "testkit/temp_dir.hpp"

namespace inkfold {
namespace {

class SwapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    swap_.version = "1.2.0";
    swap_.executable = dir_.path() / "inkfold-agent";
    swap_.backup = dir_.path() / "inkfold-agent.old";
    swap_.updatesDir = dir_.path() / "updates";
    swap_.staged = swap_.updatesDir / "1.2.0" / "inkfold-agent";
    ASSERT_TRUE(makeDirs(swap_.staged.parent_path()));
    ASSERT_TRUE(writeFilePrivate(swap_.executable, "old build"));
    ASSERT_TRUE(writeFilePrivate(swap_.staged, "new build"));
  }
  std::string content(const std::filesystem::path& p) { return readFile(p).value_or("<missing>"); }
  bool exists(const std::filesystem::path& p) { return fileFacts(p, false).has_value(); }

  testkit::TempDir dir_;
  ExecutableSwap swap_;
};

TEST_F(SwapTest, SwapKeepsTheOldBesideAndUndoPutsItBack) {
  ASSERT_TRUE(writeFilePrivate(swap_.backup, "a build before the old one"));
  ASSERT_TRUE(swapExecutable(swap_));
  EXPECT_EQ(content(swap_.executable), "new build");
  EXPECT_EQ(content(swap_.backup), "old build");
  EXPECT_FALSE(exists(swap_.staged));
  EXPECT_TRUE(exists(swap_.updatesDir / "handover.json"));
  ASSERT_TRUE(undoSwap(swap_));
  EXPECT_EQ(content(swap_.executable), "old build");
  EXPECT_EQ(content(swap_.staged), "new build") << "the new build is kept aside";
  EXPECT_FALSE(exists(swap_.updatesDir / "handover.json"));
}

TEST_F(SwapTest, ConfirmationBelongsToTheVersionOnTrialOnly) {
  ASSERT_TRUE(swapExecutable(swap_));
  ASSERT_TRUE(confirmSwap(swap_.updatesDir, "1.1.0"));
  EXPECT_FALSE(swapConfirmed(swap_.updatesDir));
  ASSERT_TRUE(confirmSwap(swap_.updatesDir, "1.2.0"));
  EXPECT_TRUE(swapConfirmed(swap_.updatesDir));
  ASSERT_TRUE(finishSwap(swap_.updatesDir));
  EXPECT_FALSE(swapConfirmed(swap_.updatesDir));
  EXPECT_EQ(content(swap_.executable), "new build");
  EXPECT_EQ(content(swap_.backup), "old build");
}

TEST_F(SwapTest, InterruptedAtEachStepTheNextStartFindsARunnableAgent) {
  struct Case {
    int stopAfter;
    bool confirmed;
    SwapRecovery recovery;
    const char* executable;
  } cases[] = {
      {1, false, SwapRecovery::kUndone, "old build"},
      {2, false, SwapRecovery::kUndone, "old build"},
      {3, false, SwapRecovery::kUndone, "old build"},
      {3, true, SwapRecovery::kFinished, "new build"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stopAfter);
    // A fresh start for each case, with a backup of an earlier swap lying about.
    ASSERT_TRUE(writeFilePrivate(swap_.executable, "old build"));
    ASSERT_TRUE(writeFilePrivate(swap_.backup, "a build before the old one"));
    ASSERT_TRUE(writeFilePrivate(swap_.staged, "new build"));
    ASSERT_TRUE(swapExecutable(swap_, SwapOptions{c.stopAfter, {}}));
    if (c.confirmed) {
      ASSERT_TRUE(confirmSwap(swap_.updatesDir, "1.2.0"));
    }
    auto recovered = recoverSwap(swap_.updatesDir);
    ASSERT_TRUE(recovered) << recovered.error().message();
    EXPECT_EQ(*recovered, c.recovery);
    EXPECT_EQ(content(swap_.executable), c.executable);
    EXPECT_FALSE(exists(swap_.updatesDir / "handover.json"));
    EXPECT_FALSE(exists(swap_.updatesDir / "handover-confirmed"));
    if (!c.confirmed) {
      EXPECT_EQ(content(swap_.staged), "new build") << "the new build waits aside";
    }
    auto again = recoverSwap(swap_.updatesDir);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, SwapRecovery::kNothing);
  }
}

TEST_F(SwapTest, TheNameNeverStandsEmptyAfterTheRunningFileWasKept) {
  // After the second step the executable's name holds a whole build on POSIX (the running file
  // is copied, then replaced in one rename); on Windows it was moved aside and the recovery
  // brings it back.
  ASSERT_TRUE(swapExecutable(swap_, SwapOptions{2, {}}));
  EXPECT_EQ(content(swap_.backup), "old build");
  const bool movesAside = agentExecutableName().ends_with(".exe");
  EXPECT_EQ(content(swap_.executable), movesAside ? "<missing>" : "old build");
  ASSERT_TRUE(recoverSwap(swap_.updatesDir));
  EXPECT_EQ(content(swap_.executable), "old build");
}

}  // namespace
}  // namespace inkfold
