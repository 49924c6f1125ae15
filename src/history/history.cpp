// Loading, recording, saving and aggregating the parse history.
#include "history/history.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <limits>
#include <mutex>

#include "base/files.hpp"
#include "base/paths.hpp"

namespace inkfold {

Json toJson(const ParseRecord& r) {
  Json j = Json::object();
  j["assignment_id"] = r.AssignmentID;
  j["task_id"] = r.TaskID;
  j["filename"] = r.Filename;
  j["status"] = r.Status;
  if (!r.ErrorCode.empty()) j["error_code"] = r.ErrorCode;
  j["started_at"] = r.StartedAt;
  j["completed_at"] = r.CompletedAt;
  j["duration_ms"] = r.DurationMS;
  return j;
}

Json toJson(const HistoryBucket& b) {
  Json j = Json::object();
  j["label"] = b.Label;
  j["completed"] = b.Completed;
  j["failed"] = b.Failed;
  return j;
}

Json toJson(const HistorySnapshot& s) {
  auto buckets = [](const std::vector<HistoryBucket>& list) {
    Json a = Json::array();
    for (const auto& b : list) a.push_back(toJson(b));
    return a;
  };
  Json j = Json::object();
  j["total_completed"] = s.TotalCompleted;
  j["total_failed"] = s.TotalFailed;
  j["today_completed"] = s.TodayCompleted;
  j["last_7_days_completed"] = s.Last7Completed;
  j["last_30_days_completed"] = s.Last30Completed;
  j["last_24_hours"] = buckets(s.Last24Hours);
  j["last_30_days"] = buckets(s.Last30Days);
  if (s.Recent.empty()) {
    j["recent"] = nullptr;
  } else {
    Json a = Json::array();
    for (const auto& r : s.Recent) a.push_back(toJson(r));
    j["recent"] = std::move(a);
  }
  return j;
}

Result<ParseRecord> parseRecordFromJson(const Json& j) {
  ParseRecord r;
  if (j.is_null()) return r;
  if (!j.is_object()) return fail("json: cannot unmarshal " + std::string(j.type_name()) + " into history record");
  auto text = [&](const char* key, std::string* out) -> Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) {
      return fail("json: cannot unmarshal " + std::string(it->type_name()) + " into field " + key + " of type string");
    }
    *out = it->get<std::string>();
    return {};
  };
  auto integer = [&](const char* key, int64_t* out) -> Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    bool fits = it->is_number_integer() &&
                !(it->is_number_unsigned() &&
                  it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
    if (!fits) {
      return fail("json: cannot unmarshal " + it->dump() + " into field " + key + " of type int64");
    }
    *out = it->get<int64_t>();
    return {};
  };
  for (auto [key, field] : {std::pair{"assignment_id", &r.AssignmentID}, std::pair{"task_id", &r.TaskID},
                            std::pair{"filename", &r.Filename}, std::pair{"status", &r.Status},
                            std::pair{"error_code", &r.ErrorCode}}) {
    if (auto s = text(key, field); !s) return std::unexpected(s.error());
  }
  for (auto [key, field] : {std::pair{"started_at", &r.StartedAt}, std::pair{"completed_at", &r.CompletedAt},
                            std::pair{"duration_ms", &r.DurationMS}}) {
    if (auto s = integer(key, field); !s) return std::unexpected(s.error());
  }
  return r;
}

HistoryStore::HistoryStore(std::filesystem::path path) : path_(std::move(path)) {}

Result<std::unique_ptr<HistoryStore>> OpenHistoryStore(const std::filesystem::path& path) {
  auto store = std::make_unique<HistoryStore>(path);
  auto content = readFile(path);
  if (!content) {
    if (isNotExist(content.error())) return store;
    return std::unexpected(content.error());
  }
  auto decodeError = [&](const Error& e) { return failWrap("decode history file " + pathToUtf8(path), e); };
  // Text with broken UTF-8 (say, a file name edited by hand) still holds the history: the broken
  // bytes become U+FFFD rather than costing every record, as the next save would replace the file.
  auto parsed = parseJson(toValidUtf8(*content));
  if (!parsed) return decodeError(parsed.error());
  if (parsed->is_null()) return store;
  if (!parsed->is_array()) {
    return decodeError(Error("json: cannot unmarshal " + std::string(parsed->type_name()) + " into a list of history records"));
  }
  // A list beyond the limit is kept as it is; the next Record cuts it.
  store->records_.reserve(parsed->size());
  for (const auto& item : *parsed) {
    auto rec = parseRecordFromJson(item);
    if (!rec) return decodeError(rec.error());
    store->records_.push_back(std::make_shared<const ParseRecord>(std::move(*rec)));
  }
  return store;
}

size_t HistoryStore::size() const {
  std::shared_lock lock(mu_);
  return records_.size();
}

Status HistoryStore::Record(const ParseRecord& entry) {
  auto rec = std::make_shared<const ParseRecord>(entry);
  std::unique_lock lock(mu_);
  auto same = std::find_if(records_.begin(), records_.end(),
                           [&](const auto& r) { return r->AssignmentID == entry.AssignmentID; });
  if (same != records_.end()) {
    *same = std::move(rec);
    return saveLocked();
  }
  records_.push_back(std::move(rec));
  if (records_.size() > kHistoryLimit) {
    // The oldest by position go, whatever their times.
    records_.erase(records_.begin(), records_.end() - static_cast<std::ptrdiff_t>(kHistoryLimit));
  }
  return saveLocked();
}

Status HistoryStore::saveLocked() {
  Json list = Json::array();
  for (const auto& r : records_) list.push_back(toJson(*r));
  std::string text = dumpJson(list, {.indent = 2, .escapeHtml = true});
  if (auto st = makeDirs(path_.parent_path()); !st) return st;
  return writeFileAtomic(path_, text);
}

// ---- Snapshot --------------------------------------------------------------------------------

namespace {

constexpr int64_t kHourMs = 3'600'000;
constexpr int kHourlyBuckets = 24;
constexpr int kDailyBuckets = 30;
constexpr size_t kRecentLimit = 100;

std::tm localTm(std::time_t t) {
  std::tm out{};
#ifdef _WIN32
  localtime_s(&out, &t);
#else
  localtime_r(&t, &out);
#endif
  return out;
}

std::time_t floorSeconds(int64_t ms) { return static_cast<std::time_t>(ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000)); }

// Calendar dates compare as (year, month, day).
bool dateBefore(const std::tm& a, const std::tm& b) {
  if (a.tm_year != b.tm_year) return a.tm_year < b.tm_year;
  if (a.tm_mon != b.tm_mon) return a.tm_mon < b.tm_mon;
  return a.tm_mday < b.tm_mday;
}

bool sameDate(const std::tm& a, const std::tm& b) { return !dateBefore(a, b) && !dateBefore(b, a); }

int64_t secondsIntoDay(const std::tm& t) { return int64_t{t.tm_hour} * 3600 + t.tm_min * 60 + t.tm_sec; }

// The first second of the local calendar date that `onDate` falls on (its date goes to `date`).
// Only localtime is used: mktime re-checks the zone file on every call, which costs a system
// call each time. Where the clock was changed since midnight (or midnight itself was skipped or
// repeated), the answer is searched for: the local date only moves forward with time, and a day
// starts less than 36 hours before any of its instants.
std::time_t startOfDay(std::time_t onDate, std::tm* date) {
  const std::tm want = localTm(onDate);
  *date = want;
  const std::time_t guess = onDate - static_cast<std::time_t>(secondsIntoDay(want));
  if (sameDate(localTm(guess), want) && dateBefore(localTm(guess - 1), want)) return guess;
  std::time_t lo = onDate - 36 * 3600;  // before the date
  std::time_t hi = onDate;              // on the date
  while (hi - lo > 1) {
    std::time_t mid = lo + (hi - lo) / 2;
    if (dateBefore(localTm(mid), want)) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return hi;
}

std::string hourLabel(const std::tm& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d-%02d %02d:00", t.tm_mon + 1, t.tm_mday, t.tm_hour);
  return buf;
}

std::string dayLabel(const std::tm& t) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d-%02d", t.tm_mon + 1, t.tm_mday);
  return buf;
}

}  // namespace

HistorySnapshot HistoryStore::Snapshot(std::chrono::system_clock::time_point now) const {
  std::vector<std::shared_ptr<const ParseRecord>> list;
  {
    std::shared_lock lock(mu_);
    list = records_;
  }

  const int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::time_t nowSec = floorSeconds(nowMs);
  const std::tm nowTm = localTm(nowSec);

  // Day boundaries: dayStart[i] is the first second of (month start + i days); dayStart[29] is
  // today and dayStart[30] tomorrow. Calendar days, not multiples of 24 hours.
  int64_t dayStart[kDailyBuckets + 1];
  HistorySnapshot snap;
  snap.Last30Days.reserve(kDailyBuckets);
  // Around noon of each day: whatever the clock changes in between (at most a few hours), each
  // of these instants still falls on the intended calendar date.
  const int64_t noonToday = int64_t{nowSec} - secondsIntoDay(nowTm) + 12 * 3600;
  for (int i = 0; i <= kDailyBuckets; ++i) {
    std::tm date{};
    const int64_t noon = noonToday + int64_t{i - (kDailyBuckets - 1)} * 86400;
    dayStart[i] = int64_t{startOfDay(static_cast<std::time_t>(noon), &date)} * 1000;
    if (i < kDailyBuckets) snap.Last30Days.push_back(HistoryBucket{dayLabel(date), 0, 0});
  }
  const int64_t monthStart = dayStart[0];
  const int64_t weekStart = dayStart[kDailyBuckets - 7];
  const int64_t today = dayStart[kDailyBuckets - 1];
  const int64_t tomorrow = dayStart[kDailyBuckets];

  // The current hour starts where the local clock last showed minute 0; the buckets before it are
  // whole elapsed hours, so a repeated clock hour shows up twice and a skipped one not at all.
  const int64_t hourStart = (int64_t{nowSec} - nowTm.tm_min * 60 - nowTm.tm_sec) * 1000 - (kHourlyBuckets - 1) * kHourMs;
  snap.Last24Hours.reserve(kHourlyBuckets);
  for (int i = 0; i < kHourlyBuckets; ++i) {
    snap.Last24Hours.push_back(
        HistoryBucket{hourLabel(localTm(static_cast<std::time_t>((hourStart + i * kHourMs) / 1000))), 0, 0});
  }

  for (const auto& rec : list) {
    const bool completed = rec->Status == "completed";
    const bool failed = rec->Status == "failed";
    if (!completed && !failed) continue;
    const int64_t t = rec->CompletedAt;
    if (completed) {
      ++snap.TotalCompleted;
      if (t >= today) ++snap.TodayCompleted;
      if (t >= weekStart) ++snap.Last7Completed;
      if (t >= monthStart) ++snap.Last30Completed;
    } else {
      ++snap.TotalFailed;
    }
    if (t >= hourStart && t - hourStart < kHourlyBuckets * kHourMs) {
      auto& b = snap.Last24Hours[static_cast<size_t>((t - hourStart) / kHourMs)];
      ++(completed ? b.Completed : b.Failed);
    }
    if (t >= monthStart && t < tomorrow) {
      // The bucket whose day contains t: the last boundary at or before it.
      auto day = std::upper_bound(std::begin(dayStart), std::end(dayStart), t) - std::begin(dayStart) - 1;
      auto& b = snap.Last30Days[static_cast<size_t>(day)];
      ++(completed ? b.Completed : b.Failed);
    }
  }

  // Newest completion first; among equal times the later recorded first, so the order is fixed.
  std::vector<size_t> order(list.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  const size_t recent = std::min(kRecentLimit, order.size());
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(recent), order.end(),
                    [&](size_t a, size_t b) {
                      if (list[a]->CompletedAt != list[b]->CompletedAt) return list[a]->CompletedAt > list[b]->CompletedAt;
                      return a > b;
                    });
  snap.Recent.reserve(recent);
  for (size_t i = 0; i < recent; ++i) snap.Recent.push_back(*list[order[i]]);
  return snap;
}

}  // namespace inkfold
