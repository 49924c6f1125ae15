// Crash safety of the state and history files: a child process rewrites both through the agent's
// own savers and is killed with SIGKILL at random moments, hundreds of times; after each kill both
// files must load as one whole version, never older than before the kill.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <random>
#include <thread>

#include "../../tools/crash-writer/versions.hpp"
#include "base/files.hpp"
#include "history/history.hpp"
#include "state/state.hpp"
#include "testkit/temp_dir.hpp"

extern char** environ;

namespace inkfold {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using crashwriter::kSlots;
using crashwriter::recordFor;
using crashwriter::stateFor;

// A running crash-writer with its standard output on a pipe.
class Writer {
 public:
  Writer(const fs::path& state, const fs::path& history, int64_t first, const fs::path& errLog) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    out_ = fds[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, errLog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::string bin = std::string(INKFOLD_TOOLS_DIR) + "/crash-writer";
    std::string a1 = state.string(), a2 = history.string(), a3 = std::to_string(first);
    char* argv[] = {bin.data(), a1.data(), a2.data(), a3.data(), nullptr};
    if (posix_spawn(&pid_, bin.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
  }
  ~Writer() {
    kill();
    if (out_ >= 0) ::close(out_);
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // True once the writer said "ready" (bounded wait).
  bool waitReady() {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (got.find("ready\n") == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || pid_ <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[64];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return false;
      got.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  // SIGKILL and reap; the wait status.
  int kill() {
    if (pid_ <= 0) return status_;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
    pid_ = -1;
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int status_ = 0;
};

// The newest history version on disk, after checking that the file holds exactly the entries a
// writer leaves after that version: one per slot, each the latest version of its slot.
std::optional<int64_t> wholeHistoryVersion(const fs::path& path) {
  auto store = OpenHistoryStore(path);
  EXPECT_TRUE(store.has_value()) << store.error().message();
  if (!store) return std::nullopt;
  auto recent = (*store)->Snapshot(std::chrono::system_clock::now()).Recent;  // newest first
  EXPECT_EQ(recent.size(), static_cast<size_t>(kSlots));
  if (recent.size() != static_cast<size_t>(kSlots)) return std::nullopt;
  const int64_t newest = recent.front().CompletedAt;
  for (int64_t k = 0; k < kSlots; ++k) {
    if (recent[static_cast<size_t>(k)] != recordFor(newest - k)) {
      ADD_FAILURE() << "history entry " << k << " is not version " << newest - k;
      return std::nullopt;
    }
  }
  return newest;
}

TEST(CrashSafetyTest, KilledWritersLeaveWholeStateAndHistoryFiles) {
  testkit::TempDir dir;
  const fs::path state = dir / "agent-state.json";
  const fs::path history = dir / "agent-history.json";
  const fs::path errLog = dir / "writer.err";
  // Version 0 .. kSlots-1 on disk before the first writer.
  {
    HistoryStore seed(history);
    for (int64_t v = 0; v < kSlots; ++v) ASSERT_TRUE(seed.Record(recordFor(v)).has_value());
    ASSERT_TRUE(SaveState(state, stateFor(kSlots - 1)).has_value());
  }

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // Up to a few save cycles after "ready", so kills land in every step of a save: the write of
  // the ".tmp" file, its sync, the rename, and between the two files.
  std::uniform_int_distribution<int> killAfterMicros(0, 6000);

  constexpr int kIterations = 300;
  int64_t stateVersion = kSlots - 1, historyVersion = kSlots - 1;
  int leftoverTmp = 0, stateAhead = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kIterations; ++i) {
    SCOPED_TRACE("iteration " + std::to_string(i));
    Writer writer(state, history, historyVersion + 1, errLog);
    ASSERT_TRUE(writer.waitReady()) << readFile(errLog).value_or("");
    std::this_thread::sleep_for(std::chrono::microseconds(killAfterMicros(rng)));
    int status = writer.kill();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the writer ended by itself: " << readFile(errLog).value_or("");

    if (fs::exists(state.string() + ".tmp") || fs::exists(history.string() + ".tmp")) ++leftoverTmp;
    auto loaded = LoadState(state);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    const int64_t v = loaded->ApprovedSlots;
    ASSERT_EQ(*loaded, stateFor(v)) << "the state file is not one whole version";
    auto h = wholeHistoryVersion(history);
    ASSERT_TRUE(h.has_value());
    // Never older than before; the state is saved first, so it may be one version ahead.
    ASSERT_GE(v, stateVersion);
    ASSERT_GE(*h, historyVersion);
    ASSERT_TRUE(v == *h || v == *h + 1) << "state " << v << ", history " << *h;
    stateAhead += v == *h + 1 ? 1 : 0;
    stateVersion = v;
    historyVersion = *h;
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  std::cout << "[ crash    ] " << kIterations << " kills in " << elapsed.count() << " ms; " << historyVersion
            << " versions written; a .tmp left behind " << leftoverTmp << " times; state one ahead "
            << stateAhead << " times\n";
  // The kills landed among the saves, not only before the first one.
  EXPECT_GT(historyVersion, kSlots - 1 + kIterations / 4);

  // A ".tmp" left by a kill is never read, and the next save replaces it. One torn on purpose
  // makes sure the case is seen whatever the last kill left.
  for (const fs::path& p : {state, history}) {
    ASSERT_TRUE(writeFilePrivate(p.string() + ".tmp", "[{\"assignment_id\": \"torn").has_value());
  }
  ASSERT_EQ(LoadState(state).value(), stateFor(stateVersion));
  ASSERT_EQ(wholeHistoryVersion(history), historyVersion);
  Writer last(state, history, historyVersion + 1, errLog);
  ASSERT_TRUE(last.waitReady());
  // At least one whole cycle of saves.
  for (int i = 0; i < 2000 && wholeHistoryVersion(history).value_or(0) <= historyVersion; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  last.kill();
  auto after = wholeHistoryVersion(history);
  ASSERT_TRUE(after.has_value());
  EXPECT_GT(*after, historyVersion);
  EXPECT_GT(LoadState(state).value().ApprovedSlots, stateVersion);
  // Whatever .tmp is there now is the writer's own, not the torn one planted above.
  for (const fs::path& p : {state, history}) {
    auto tmp = readFile(p.string() + ".tmp");
    if (tmp) EXPECT_EQ(tmp->find("\"torn"), std::string::npos) << p;
  }
}

}  // namespace
}  // namespace inkfold
