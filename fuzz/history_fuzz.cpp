// Fuzzes the parse history loader: OpenHistoryStore on a file holding the input, a Record that
// saves it again, a reload, and the snapshot. Input: the bytes of agent-history.json.
//
// Properties: nothing throws; the file is accepted exactly when nlohmann reads it (broken UTF-8
// repaired) as null or a list of null or objects whose known members have the right types;
// the store holds one record per entry; what Record saves loads back with the same snapshot;
// the snapshot has 24 and 30 buckets, nested day counts, totals as the file says and at most
// 100 recent entries, newest first.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "fuzz_support.hpp"
#include "history/history.hpp"

namespace {

using inkfold::Json;
using inkfold::fuzz::check;

bool goodEntry(const Json& e) {
  if (e.is_null()) return true;
  if (!e.is_object()) return false;
  for (const char* key : {"assignment_id", "task_id", "filename", "status", "error_code"}) {
    auto it = e.find(key);
    if (it != e.end() && !it->is_null() && !it->is_string()) return false;
  }
  for (const char* key : {"started_at", "completed_at", "duration_ms"}) {
    auto it = e.find(key);
    if (it == e.end() || it->is_null()) continue;
    if (!it->is_number_integer()) return false;
    if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) return false;
  }
  return true;
}

int64_t sumOf(const std::vector<inkfold::HistoryBucket>& buckets, bool completed) {
  int64_t n = 0;
  for (const auto& b : buckets) n += completed ? b.Completed : b.Failed;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A zone with clock changes, so the calendar code meets 23- and 25-hour days.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view content(reinterpret_cast<const char*>(data), size);
  const auto file = inkfold::fuzz::scratchDir() / "agent-history.json";
  inkfold::fuzz::writeScratch(file, content);
  auto store = inkfold::OpenHistoryStore(file);

  Json j = Json::parse(inkfold::toValidUtf8(content), nullptr, false);
  bool ok = !j.is_discarded() && (j.is_null() || j.is_array());
  int64_t completed = 0, failed = 0;
  if (ok && j.is_array()) {
    for (const auto& e : j) {
      if (!goodEntry(e)) {
        ok = false;
        break;
      }
      auto status = e.is_object() ? e.value("status", Json()) : Json();
      completed += status == "completed";
      failed += status == "failed";
    }
  }
  check(store.has_value() == ok, "history accepted exactly when it is a list of matching entries",
        store ? "accepted" : store.error().message());
  if (!store) return 0;
  const size_t entries = j.is_array() ? j.size() : 0;
  check((*store)->size() == entries, "one record per entry");

  // Sunday 29 March 2026, 10:30 in Berlin: the clocks went forward that night.
  const auto now = std::chrono::system_clock::from_time_t(1774773000);
  auto snap = (*store)->Snapshot(now);
  check(snap.Last24Hours.size() == 24 && snap.Last30Days.size() == 30, "24 hourly and 30 daily buckets");
  check(snap.TotalCompleted == completed && snap.TotalFailed == failed, "totals as the file says");
  check(snap.TodayCompleted <= snap.Last7Completed && snap.Last7Completed <= snap.Last30Completed &&
            snap.Last30Completed <= snap.TotalCompleted,
        "today within 7 days within 30 days within all");
  check(sumOf(snap.Last24Hours, true) <= snap.TotalCompleted && sumOf(snap.Last24Hours, false) <= snap.TotalFailed,
        "hourly buckets within the totals");
  check(sumOf(snap.Last30Days, true) <= snap.Last30Completed && sumOf(snap.Last30Days, false) <= snap.TotalFailed,
        "daily buckets within the 30-day count");
  check(snap.Recent.size() == std::min<size_t>(100, entries), "at most 100 recent entries");
  for (size_t i = 1; i < snap.Recent.size(); ++i) {
    check(snap.Recent[i - 1].CompletedAt >= snap.Recent[i].CompletedAt, "recent entries newest first");
  }

  // Record an entry of its own (an id no file entry has: it is longer than the input) and load
  // what that saved.
  inkfold::ParseRecord extra;
  extra.AssignmentID = std::string(size + 1, 'z');
  extra.Status = "completed";
  extra.CompletedAt = 1774772000000;
  auto st = (*store)->Record(extra);
  check(st.has_value(), "Record saves", st ? "" : st.error().message());
  auto reopened = inkfold::OpenHistoryStore(file);
  check(reopened.has_value(), "the saved history loads", reopened ? "" : reopened.error().message());
  check((*reopened)->size() == (*store)->size(), "the saved history keeps every record");
  check(inkfold::dumpJson(toJson((*reopened)->Snapshot(now))) == inkfold::dumpJson(toJson((*store)->Snapshot(now))),
        "the saved history gives the same snapshot");
  return 0;
}
