// Fuzzes the consumer of MinerU's combined output: minerUProgressWriter with its capture buffer.
// Input: the bytes MinerU prints.
//
// The output is written once whole and once in small pieces of varying size. Properties: every
// Write reports the whole length; both captures show the same terminal view, bounded in size, and
// an output without carriage returns that fits reads back byte for byte; both writers hand the
// callback the same records in the same order, and those are the records a plain reading of the
// complete lines (ended by a line feed or a carriage return) gives: marker found in the trimmed
// line, the rest exactly one JSON object read by nlohmann, texts and integers of the right type;
// before the first such record, the changes of MinerU's own page counters; LastProgress is the
// last of them and TaskIDs their distinct non-empty task ids in byte order.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "engine/progress_stream.hpp"
#include "fuzz_support.hpp"

namespace {

using inkfold::ExecutionProgress;
using inkfold::Json;
using inkfold::fuzz::check;

bool takeText(const Json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

bool takeInteger(const Json& obj, const char* key, int64_t* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (it->is_number_unsigned()) {
    if (it->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) return false;
  } else if (!it->is_number_integer()) {
    return false;
  }
  *out = it->get<int64_t>();
  return true;
}

// The record a progress line carries, read independently of the writer.
std::optional<ExecutionProgress> expectedRecord(std::string_view line) {
  line = inkfold::trimSpace(line);
  size_t at = line.find(inkfold::kMinerUProgressMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string rest(line.substr(at + inkfold::kMinerUProgressMarker.size()));
  Json j = Json::parse(rest, nullptr, false);
  if (j.is_discarded()) j = Json::parse(inkfold::toValidUtf8(rest), nullptr, false);  // bad bytes become U+FFFD
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  ExecutionProgress p;
  if (!takeText(j, "task_id", &p.TaskID) || !takeText(j, "status", &p.Status) || !takeText(j, "phase", &p.Phase) ||
      !takeInteger(j, "percent", &p.Percent) || !takeInteger(j, "current", &p.Current) ||
      !takeInteger(j, "total", &p.Total) || !takeText(j, "message", &p.Message) ||
      !takeText(j, "updated_at", &p.UpdatedAt)) {
    return std::nullopt;
  }
  return p;
}

struct Run {
  inkfold::limitedBuffer capture;
  std::vector<ExecutionProgress> records;
  inkfold::minerUProgressWriter writer{&capture, [this](const ExecutionProgress& p) { records.push_back(p); }};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view output(reinterpret_cast<const char*>(data), size);

  Run whole;
  check(whole.writer.Write(output) == size, "Write reports the whole length");

  Run pieces;
  uint32_t seed = static_cast<uint32_t>(size) * 2654435761u + 1;
  for (size_t pos = 0; pos < size;) {
    seed = seed * 1103515245u + 12345u;
    size_t n = std::min<size_t>(size - pos, 1 + (seed >> 16) % 23);
    check(pieces.writer.Write(output.substr(pos, n)) == n, "Write reports the whole length of a piece");
    pos += n;
  }

  const std::string view = whole.capture.String();
  check(pieces.capture.String() == view, "the capture does not depend on how the output is cut into writes");
  check(view.size() <= inkfold::limitedBuffer::kLimit + inkfold::limitedBuffer::kLineLimit + 64,
        "the capture is bounded", std::to_string(view.size()));
  if (output.find('\r') == std::string_view::npos && size <= inkfold::limitedBuffer::kLimit) {
    check(view == output, "an output without redraws that fits reads back unchanged");
  }

  std::vector<ExecutionProgress> expected;
  std::set<std::string> ids;
  bool sawRecord = false;
  std::optional<inkfold::MinerUPageCount> lastCount;
  for (size_t start = 0;;) {
    size_t end = output.find_first_of("\r\n", start);
    if (end == std::string_view::npos) break;  // a last line without a line end is never read
    std::string_view line = inkfold::trimSpace(output.substr(start, end - start));
    start = end + 1;
    if (line.find(inkfold::kMinerUProgressMarker) != std::string_view::npos) {
      if (auto p = expectedRecord(line)) {
        sawRecord = true;
        if (!p->TaskID.empty()) ids.insert(p->TaskID);
        expected.push_back(std::move(*p));
      }
      continue;
    }
    if (sawRecord || line.empty()) continue;
    auto count = inkfold::readMinerUPageCount(line);
    if (count && count->Current == 0 && lastCount && lastCount->Total == count->Total &&
        line.find("Submitting batch ") != std::string_view::npos) {
      count->Current = lastCount->Current;
    }
    if (!count || count == lastCount) continue;
    lastCount = count;
    ExecutionProgress p;
    p.Phase = "parsing";
    p.Current = count->Current;
    p.Total = count->Total;
    expected.push_back(p);
  }
  check(whole.records == expected, "records as a plain reading of the lines gives them",
        std::to_string(whole.records.size()) + " vs " + std::to_string(expected.size()));
  check(pieces.records == expected, "records do not depend on how the output is cut into writes",
        std::to_string(pieces.records.size()) + " vs " + std::to_string(expected.size()));
  const ExecutionProgress last = expected.empty() ? ExecutionProgress{} : expected.back();
  check(whole.writer.LastProgress() == last && pieces.writer.LastProgress() == last, "LastProgress is the last record");
  const std::vector<std::string> idList(ids.begin(), ids.end());
  check(whole.writer.TaskIDs() == idList && pieces.writer.TaskIDs() == idList, "TaskIDs are the ids seen, sorted");
  return 0;
}
