// Crash safety of the state and history files: a child process rewrites both through the agent's
// own savers and is killed (SIGKILL; TerminateProcess on Windows) at random moments, many times;
// after each kill both files must load as one whole version, never older than before the kill,
// and a ".tmp" file left by a kill is never read and is replaced by the next save.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>  // before windows.h, which would bring the old winsock.h along
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <random>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "history/history.hpp"
#include "state/state.hpp"
#include "testkit/env_guard.hpp"
#include "testkit/temp_dir.hpp"

namespace inkfold {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The history keeps this many entries; version v replaces the entry of slot v % kSlots.
constexpr int64_t kSlots = 20;

// What a writer saves as version v. Sizes vary with the version, so a file cut short or mixed
// from two versions cannot pass as whole.
State stateFor(int64_t v) {
  State s;
  s.StableNodeID = "host-0123456789abcdef0123456789abcdef";
  s.NodeID = "n-" + std::to_string(v);
  s.NodeToken = "tok-" + std::to_string(v) + "-" + std::string(static_cast<size_t>(300 + v % 97 * 7), 'k');
  s.ApprovedSlots = v;
  return s;
}

ParseRecord recordFor(int64_t v) {
  ParseRecord r;
  r.AssignmentID = "a-" + std::to_string(v % kSlots);
  r.TaskID = "t-" + std::to_string(v);
  r.Filename = "doc-" + std::to_string(v) + "-" + std::string(static_cast<size_t>(800 + v % 89 * 5), 'x') + ".pdf";
  r.Status = "completed";
  r.StartedAt = v;
  r.CompletedAt = v;
  r.DurationMS = v;
  return r;
}

// Rewrites both files through the agent's own savers, version after version, from `first` on,
// until the process is killed: the state first, then the history, so a kill between the two
// leaves the state one version ahead. `signal` gets 'r' once ready, then 'v' after each version.
[[noreturn]] void writeForever(const fs::path& state, const fs::path& history, int64_t v, const fs::path& errLog,
                               const std::function<void(char)>& signal) {
  auto store = OpenHistoryStore(history);
  if (!store) {
    (void)writeFilePrivate(errLog, "open history: " + store.error().message());
    std::_Exit(3);
  }
  signal('r');
  for (;; ++v) {
    if (auto st = SaveState(state, stateFor(v)); !st) {
      (void)writeFilePrivate(errLog, "save state: " + st.error().message());
      std::_Exit(4);
    }
    if (auto st = (*store)->Record(recordFor(v)); !st) {
      (void)writeFilePrivate(errLog, "save history: " + st.error().message());
      std::_Exit(5);
    }
    signal('v');
  }
}

#ifdef _WIN32
// The writer on Windows, which has no fork: this test binary started again with only the
// writer's case (below) and the files in its environment; it signals through an inherited pipe.
// Each start costs a tenth of a second or more under Wine, so fewer kills are made there.
constexpr int kKills = 24;
// A start's first save varies more under Wine than the median of three shows: the kill window
// widens after fewer kills that saw no whole version.
constexpr int kWidenAfter = 6;
constexpr int kTerminatedCode = 0x4B1;  // what TerminateProcess gives a killed writer to exit with
const char* const kWriterVariable = "INKFOLD_CRASH_WRITER";

class Writer {
 public:
  Writer(const fs::path& state, const fs::path& history, int64_t first, const fs::path& errLog) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, &inherit, 0)) return;
    SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
    out_ = r;
    // The writer's arguments, one per line: the pipe's handle value, the first version, the files.
    const std::string job = std::to_string(reinterpret_cast<uintptr_t>(w)) + "\n" + std::to_string(first) + "\n" +
                            pathToUtf8(state) + "\n" + pathToUtf8(history) + "\n" + pathToUtf8(errLog);
    testkit::EnvGuard env;
    env.set(kWriterVariable, job);
    wchar_t self[MAX_PATH * 4];
    GetModuleFileNameW(nullptr, self, static_cast<DWORD>(std::size(self)));
    std::wstring commandLine = L"\"" + std::wstring(self) +
                               L"\" --gtest_also_run_disabled_tests --gtest_filter=CrashSafetyTest.DISABLED_WriterChild";
    HANDLE handles[] = {w};
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> attrStore(size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrStore.data());
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;  // none: the child's test report goes nowhere
    si.lpAttributeList = attrs;
    PROCESS_INFORMATION pi{};
    if (InitializeProcThreadAttributeList(attrs, 1, 0, &size)) {
      if (UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, sizeof handles, nullptr,
                                    nullptr) &&
          CreateProcessW(self, commandLine.data(), nullptr, nullptr, TRUE,
                         CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &si.StartupInfo, &pi)) {
        process_ = pi.hProcess;
        CloseHandle(pi.hThread);
      }
      DeleteProcThreadAttributeList(attrs);
    }
    CloseHandle(w);
  }
  ~Writer() {
    kill();
    if (out_ != nullptr) CloseHandle(out_);
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  bool waitReady() { return next() == 'r'; }
  bool waitFirstVersion() { return next() == 'v'; }

  // TerminateProcess and wait; the exit code.
  int kill() {
    if (process_ == nullptr) return status_;
    TerminateProcess(process_, kTerminatedCode);
    WaitForSingleObject(process_, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    CloseHandle(process_);
    process_ = nullptr;
    status_ = static_cast<int>(code);
    return status_;
  }
  static bool killedByUs(int status) { return status == kTerminatedCode; }

 private:
  // The writer's next signal, or 0 after 10 s (a pipe cannot be waited on with a time-out: looked at).
  char next() {
    if (process_ == nullptr) return 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      DWORD available = 0;
      if (!PeekNamedPipe(out_, nullptr, 0, nullptr, &available, nullptr)) return 0;
      if (available > 0) {
        char c = 0;
        DWORD n = 0;
        return ReadFile(out_, &c, 1, &n, nullptr) && n == 1 ? c : 0;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return 0;
  }

  HANDLE process_ = nullptr;
  HANDLE out_ = nullptr;
  int status_ = 0;
};

// The writer's side, run only in a child started by Writer (its environment names the files).
TEST(CrashSafetyTest, DISABLED_WriterChild) {
  const char* job = std::getenv(kWriterVariable);
  ASSERT_NE(job, nullptr) << "started only by the crash-safety test";
  std::vector<std::string> parts;
  std::string text = job;
  for (size_t start = 0;;) {
    size_t end = text.find('\n', start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  ASSERT_EQ(parts.size(), 5u);
  HANDLE pipe = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::stoull(parts[0])));
  bool firstVersion = true;
  // Only 'r' and the first 'v' are sent: nobody reads the rest, and a full pipe would block.
  writeForever(pathFromUtf8(parts[2]), pathFromUtf8(parts[3]), std::stoll(parts[1]), pathFromUtf8(parts[4]),
               [&](char c) {
                 if (c == 'v' && !firstVersion) return;
                 if (c == 'v') firstVersion = false;
                 DWORD n = 0;
                 WriteFile(pipe, &c, 1, &n, nullptr);
               });
}
#else
constexpr int kKills = 300;
constexpr int kWidenAfter = 20;

// A forked child rather than an executed one: hundreds of them start in well under a second.
class Writer {
 public:
  Writer(const fs::path& state, const fs::path& history, int64_t first, const fs::path& errLog) {
    int fds[2];
    // Non-blocking, so that a writer whose versions nobody reads never waits on the pipe.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      const int ready = fds[1];
      writeForever(state, history, first, errLog, [ready](char c) {
        (void)!::write(ready, &c, 1);  // dropped once the pipe is full
      });
    }
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Writer() {
    kill();
    if (out_ >= 0) ::close(out_);
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // True once the writer has loaded the history and begun writing (bounded wait).
  bool waitReady() { return next() == 'r'; }

  // True once the writer has saved its first whole version of both files (bounded wait).
  bool waitFirstVersion() { return next() == 'v'; }

  // SIGKILL and reap; the wait status.
  int kill() {
    if (pid_ <= 0) return status_;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
    pid_ = -1;
    return status_;
  }
  static bool killedByUs(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }

 private:
  // The writer's next signal: 'r' when ready, then 'v' after each version; 0 on a time-out.
  char next() {
    if (pid_ <= 0) return 0;
    pollfd p{out_, POLLIN, 0};
    char c = 0;
    return ::poll(&p, 1, 10'000) > 0 && ::read(out_, &c, 1) == 1 ? c : 0;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int status_ = 0;
};
#endif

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
  // A kill ends the process, not the machine: what survives it is in the page cache whatever the
  // file system, so a memory file system (where a sync costs nothing) keeps hundreds of kills fast.
  testkit::EnvGuard env;
#ifndef _WIN32
  if (::access("/dev/shm", W_OK) == 0) env.set("TMPDIR", "/dev/shm");
#endif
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

  int64_t stateVersion = kSlots - 1, historyVersion = kSlots - 1;
  // How long a fresh writer takes to save its first version of both files on this machine, so
  // that the kills spread over the steps of a save (the write of the ".tmp" file, its sync, the
  // rename) and the gap between the two files, however fast the disk is. The first version is
  // measured, not the steady pace: a forked child pays for its first touches of memory, which
  // under a sanitiser makes the first cycle several times longer than the ones after it.
  int cycleMicros = 0;
  {
    std::vector<int64_t> firstMicros;
    for (int i = 0; i < 3; ++i) {
      Writer probe(state, history, historyVersion + 1, errLog);
      ASSERT_TRUE(probe.waitReady()) << readFile(errLog).value_or("");
      const auto t = std::chrono::steady_clock::now();
      ASSERT_TRUE(probe.waitFirstVersion()) << readFile(errLog).value_or("");
      firstMicros.push_back(
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t).count());
      probe.kill();
      auto v = wholeHistoryVersion(history);
      ASSERT_TRUE(v.has_value());
      historyVersion = *v;
    }
    std::ranges::sort(firstMicros);
    cycleMicros = static_cast<int>(std::clamp<int64_t>(firstMicros[1], 50, 200'000));
    stateVersion = LoadState(state).value().ApprovedSlots;
  }
  const int64_t calibrated = historyVersion;

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // Kills come at most two first cycles after the writer is ready. A machine that grows busier
  // than it was while measuring stretches the cycle: after kWidenAfter kills in a row that saw no
  // whole version written, the window widens by half, so the kills still reach past the first save.
  int windowMicros = 2 * cycleMicros;
  int killsWithoutAVersion = 0;

  constexpr int kIterations = kKills;
  int leftoverTmp = 0, stateAhead = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kIterations; ++i) {
    SCOPED_TRACE("iteration " + std::to_string(i));
    Writer writer(state, history, historyVersion + 1, errLog);
    ASSERT_TRUE(writer.waitReady()) << readFile(errLog).value_or("");
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, windowMicros)(rng)));
    int status = writer.kill();
    ASSERT_TRUE(Writer::killedByUs(status))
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
    killsWithoutAVersion = *h > historyVersion ? 0 : killsWithoutAVersion + 1;
    if (killsWithoutAVersion == kWidenAfter) {
      windowMicros += windowMicros / 2;
      killsWithoutAVersion = 0;
    }
    historyVersion = *h;
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  std::cout << "[ crash    ] " << kIterations << " kills in " << elapsed.count() << " ms (first save cycle "
            << cycleMicros << " us, kill window " << windowMicros << " us); " << historyVersion - calibrated
            << " versions written; a .tmp left behind " << leftoverTmp << " times; state one ahead " << stateAhead
            << " times\n";
  // The kills landed among the saves: whole versions were written between them, and some kills
  // caught a save half done (a ".tmp" left behind, or the state saved and the history not yet).
  EXPECT_GT(historyVersion, calibrated);
  EXPECT_GT(leftoverTmp + stateAhead, 0);

  // A ".tmp" left by a kill is never read, and the next save replaces it. One torn on purpose
  // makes sure the case is seen whatever the last kill left.
  for (const fs::path& p : {state, history}) {
    ASSERT_TRUE(writeFilePrivate(p.string() + ".tmp", "[{\"assignment_id\": \"torn").has_value());
  }
  ASSERT_EQ(LoadState(state).value(), stateFor(stateVersion));
  ASSERT_EQ(wholeHistoryVersion(history), historyVersion);
  Writer last(state, history, historyVersion + 1, errLog);
  ASSERT_TRUE(last.waitReady()) << readFile(errLog).value_or("");
  // At least one whole cycle of saves.
  ASSERT_TRUE(last.waitFirstVersion()) << readFile(errLog).value_or("");
  last.kill();
  auto after = wholeHistoryVersion(history);
  ASSERT_TRUE(after.has_value());
  EXPECT_GT(*after, historyVersion);
  EXPECT_GE(LoadState(state).value().ApprovedSlots, *after);  // saved first
  // Whatever .tmp is there now is the writer's own, not the torn one planted above.
  for (const fs::path& p : {state, history}) {
    auto tmp = readFile(p.string() + ".tmp");
    if (tmp) {
      EXPECT_EQ(tmp->find("\"torn"), std::string::npos) << p;
    }
  }
}

}  // namespace
}  // namespace inkfold
