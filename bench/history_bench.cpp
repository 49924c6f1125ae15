// Cost of the history's two hot paths over a full history: the dashboard's snapshot (computed
// for every poll of the page) and the save that every recorded assignment pays.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/files.hpp"
#include "base/json.hpp"
#include "history/history.hpp"

namespace inkfold {
namespace {

namespace fs = std::filesystem;

class BenchDir {
 public:
  BenchDir() {
    std::string tmpl = (fs::temp_directory_path() / "inkfold-history-bench-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A realistic record: UUID-sized ids, a Chinese file name, a spread of outcomes over 40 days.
ParseRecord sample(int i, int64_t nowMs) {
  char id[40];
  std::snprintf(id, sizeof id, "8f0c2a6e-%04x-4b7d-9c1e-%012d", i % 0xffff, i);
  ParseRecord r;
  r.AssignmentID = id;
  r.TaskID = std::string("task-") + id;
  r.Filename = "季度财务报告-" + std::to_string(i) + ".pdf";
  r.Status = i % 10 == 0 ? "failed" : (i % 37 == 0 ? "cancelled" : "completed");
  if (r.Status == "failed") r.ErrorCode = "engine_execution_failed";
  r.CompletedAt = nowMs - int64_t(i) * 40 * 24 * 3'600'000 / int64_t(kHistoryLimit);
  r.DurationMS = 30'000 + i % 90'000;
  r.StartedAt = r.CompletedAt - r.DurationMS;
  return r;
}

// A store holding a full history, loaded from a file written in one go.
std::unique_ptr<HistoryStore> fullStore(const fs::path& path, int64_t nowMs) {
  Json list = Json::array();
  for (int i = 0; i < int(kHistoryLimit); ++i) list.push_back(toJson(sample(i, nowMs)));
  if (!writeFilePrivate(path, dumpJson(list, {.indent = 2}))) return nullptr;
  auto store = OpenHistoryStore(path);
  return store ? std::move(*store) : nullptr;
}

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void BM_SnapshotFullHistory(benchmark::State& state) {
  BenchDir dir;
  const int64_t nowMs = nowMillis();
  auto store = fullStore(dir.path() / "agent-history.json", nowMs);
  if (!store || store->size() != kHistoryLimit) {
    state.SkipWithError("could not build a full history");
    return;
  }
  const auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(nowMs));
  for (auto _ : state) {
    HistorySnapshot snap = store->Snapshot(now);
    benchmark::DoNotOptimize(snap);
  }
}
BENCHMARK(BM_SnapshotFullHistory)->Unit(benchmark::kMicrosecond);

// The snapshot as the dashboard serves it: aggregated and encoded.
void BM_SnapshotFullHistoryAsJson(benchmark::State& state) {
  BenchDir dir;
  const int64_t nowMs = nowMillis();
  auto store = fullStore(dir.path() / "agent-history.json", nowMs);
  if (!store) {
    state.SkipWithError("could not build a full history");
    return;
  }
  const auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(nowMs));
  for (auto _ : state) {
    std::string body = dumpJson(toJson(store->Snapshot(now)));
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_SnapshotFullHistoryAsJson)->Unit(benchmark::kMicrosecond);

// Record on a full history: an append that drops the oldest entry, then the whole file rewritten
// (encode, write to ".tmp", flush to disk, rename).
void BM_RecordSaveFullHistory(benchmark::State& state) {
  BenchDir dir;
  const int64_t nowMs = nowMillis();
  auto store = fullStore(dir.path() / "agent-history.json", nowMs);
  if (!store) {
    state.SkipWithError("could not build a full history");
    return;
  }
  int next = int(kHistoryLimit);
  for (auto _ : state) {
    if (auto st = store->Record(sample(next++, nowMs)); !st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
  }
  state.counters["records"] = double(store->size());
}
BENCHMARK(BM_RecordSaveFullHistory)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace inkfold

BENCHMARK_MAIN();
