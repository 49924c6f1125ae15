// Throughput of the MinerU progress writer on mixed engine output, next to a plain memcpy of
// the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/progress_stream.hpp"

namespace {

// Log lines, carriage-return progress bars and a progress record every 20 lines, as MinerU
// prints them; `progressEvery` 1 makes every line a record.
std::string mixedOutput(size_t bytes, int progressEvery) {
  // Grows by whole lines until it reaches `bytes`, so the result can run past it by part of a
  // line.
  std::string out;
  int line = 0;
  while (out.size() < bytes) {
    ++line;
    if (line % progressEvery == 0) {
      out += "2025-01-01 12:00:00.123 | INFO | MINERU_PROGRESS_JSON {\"task_id\":\"8f14e45f-ceea-467f-a0e6-0a1b2c3d4e5f\","
             "\"status\":\"running\",\"phase\":\"parsing\",\"percent\":" +
             std::to_string(line % 100) + ",\"current\":" + std::to_string(line) +
             ",\"total\":100000,\"message\":\"page parsed\",\"updated_at\":\"2025-01-01T12:00:00Z\"}\n";
    } else if (line % 3 == 0) {
      out += "Predict: 42%|████▏     | 21/50 [00:03<00:04,  6.71it/s]\rPredict: 44%|████▍     | 22/50 [00:03<00:04,  6.70it/s]\n";
    } else {
      out += "2025-01-01 12:00:00.123 | INFO | mineru.backend.pipeline.model_init:__init__:142 - layout model loaded on cuda:0, "
             "batch size 16\n";
    }
  }
  return out;
}

// Feeds `data` to the writer in pieces of the benchmark's argument, cutting lines and records
// wherever a piece happens to end.
void writeInChunks(benchmark::State& state, const std::string& data) {
  const size_t chunk = static_cast<size_t>(state.range(0));
  int64_t records = 0;
  for (auto _ : state) {
    // A new buffer and writer for each pass, so no pass starts with what an earlier one left
    // behind. The writer holds a pointer to the buffer, which is declared first and so outlives
    // it.
    inkfold::limitedBuffer buffer;
    inkfold::minerUProgressWriter writer(&buffer, [&](const inkfold::ExecutionProgress& p) { records += p.Current; });
    // substr shortens the last piece by itself when fewer than `chunk` bytes remain.
    for (size_t at = 0; at < data.size(); at += chunk) writer.Write(std::string_view(data).substr(at, chunk));
    benchmark::DoNotOptimize(records);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}

void BM_ProgressWriterMixed(benchmark::State& state) {
  // Static because the library may call this function several times while settling on an iteration
  // count; the 8 MiB text is built once, outside the timed loop.
  static const std::string data = mixedOutput(8 << 20, 20);
  writeInChunks(state, data);
}
BENCHMARK(BM_ProgressWriterMixed)->Arg(4096)->Arg(65536);

void BM_ProgressWriterOnlyRecords(benchmark::State& state) {
  static const std::string data = mixedOutput(8 << 20, 1);
  writeInChunks(state, data);
}
BENCHMARK(BM_ProgressWriterOnlyRecords)->Arg(65536);

void BM_MemcpySameBytes(benchmark::State& state) {
  static const std::string data = mixedOutput(8 << 20, 20);
  const size_t chunk = static_cast<size_t>(state.range(0));
  std::vector<char> sink(chunk);
  for (auto _ : state) {
    for (size_t at = 0; at < data.size(); at += chunk) {
      // memcpy has no such clamping, so the last piece is cut to the bytes left, which keeps the
      // read inside `data`.
      size_t n = std::min(chunk, data.size() - at);
      std::memcpy(sink.data(), data.data() + at, n);
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_MemcpySameBytes)->Arg(4096)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
