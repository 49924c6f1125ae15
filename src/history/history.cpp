// Loading, recording, saving and aggregating the parse history.
#include "history/history.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <limits>
#include <mutex>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "platform/local_time.hpp"
#include "platform/memory.hpp"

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

HistoryStore::StoredRecord::StoredRecord(const ParseRecord& r)
    : startedAt_(r.StartedAt), completedAt_(r.CompletedAt), durationMS_(r.DurationMS) {
  const std::string* texts[] = {&r.AssignmentID, &r.TaskID, &r.Filename, &r.Status, &r.ErrorCode};
  size_t total = 0;
  for (size_t i = 0; i < std::size(texts); ++i) {
    total += texts[i]->size();
    // Longer texts than 4 GiB in all cannot come from a file the store has read.
    ends_[i] = static_cast<uint32_t>(std::min<size_t>(total, std::numeric_limits<uint32_t>::max()));
  }
  text_ = std::make_unique_for_overwrite<char[]>(ends_[4]);
  for (size_t i = 0; i < std::size(texts); ++i) {
    const uint32_t begin = i == 0 ? 0 : ends_[i - 1];
    texts[i]->copy(text_.get() + begin, ends_[i] - begin);
  }
}

ParseRecord HistoryStore::StoredRecord::expand() const {
  return ParseRecord{std::string(text(0)), std::string(text(1)), std::string(text(2)), std::string(text(3)),
                     std::string(text(4)),  startedAt_,           completedAt_,          durationMS_};
}

Status HistoryStore::loadFile(const std::filesystem::path& path, std::vector<StoredRecord>& records) {
  auto content = readFile(path);
  if (!content) {
    if (isNotExist(content.error())) return {};
    return std::unexpected(content.error());
  }
  auto decodeError = [&](const Error& e) { return failWrap("decode history file " + pathToUtf8(path), e); };
  // Text with broken UTF-8 (say, a file name edited by hand) still holds the history: the broken
  // bytes become U+FFFD rather than costing every record, as the next save would replace the file.
  auto parsed = parseJson(toValidUtf8(*content));
  if (!parsed) return decodeError(parsed.error());
  if (parsed->is_null()) return {};
  if (!parsed->is_array()) {
    return decodeError(Error("json: cannot unmarshal " + std::string(parsed->type_name()) + " into a list of history records"));
  }
  // A list beyond the limit is kept as it is; the next Record cuts it.
  records.reserve(parsed->size());
  for (const auto& item : *parsed) {
    auto rec = parseRecordFromJson(item);
    if (!rec) return decodeError(rec.error());
    records.emplace_back(*rec);
  }
  return {};
}

Result<std::unique_ptr<HistoryStore>> OpenHistoryStore(const std::filesystem::path& path) {
  auto store = std::make_unique<HistoryStore>(path);
  auto loaded = HistoryStore::loadFile(path, store->records_);
  // The file's text and its parse tree took several times the memory of the records kept.
  releaseFreeHeap();
  if (!loaded) return std::unexpected(loaded.error());
  return store;
}

size_t HistoryStore::size() const {
  std::shared_lock lock(mu_);
  return records_.size();
}

Status HistoryStore::Record(const ParseRecord& entry) {
  StoredRecord rec(entry);
  std::unique_lock lock(mu_);
  cache_.reset();
  auto same = std::find_if(records_.begin(), records_.end(),
                           [&](const StoredRecord& r) { return r.assignmentID() == entry.AssignmentID; });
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
  auto save = [&]() -> Status {
    Json list = Json::array();
    for (const auto& r : records_) list.push_back(toJson(r.expand()));
    std::string text = dumpJson(list, {.indent = 2, .escapeHtml = true});
    if (auto st = makeDirs(path_.parent_path()); !st) return st;
    return writeFileAtomic(path_, text);
  };
  Status saved = save();
  // The tree and the text of a full history are a few MiB that would otherwise stay with the
  // process until the next save.
  releaseFreeHeap();
  return saved;
}

// ---- Snapshot --------------------------------------------------------------------------------

namespace {

constexpr int64_t kHourMs = 3'600'000;
constexpr int kHourlyBuckets = 24;
constexpr int kDailyBuckets = 30;
constexpr size_t kRecentLimit = 100;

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
  const std::tm want = localCalendar(onDate);
  *date = want;
  const std::time_t guess = onDate - static_cast<std::time_t>(secondsIntoDay(want));
  if (sameDate(localCalendar(guess), want) && dateBefore(localCalendar(guess - 1), want)) return guess;
  std::time_t lo = onDate - 36 * 3600;  // before the date
  std::time_t hi = onDate;              // on the date
  while (hi - lo > 1) {
    std::time_t mid = lo + (hi - lo) / 2;
    if (dateBefore(localCalendar(mid), want)) {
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

int64_t toMs(std::chrono::system_clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
}

// The local clock's distance from UTC at the instant `t` whose local time is `local`.
int64_t utcOffset(std::time_t t, const std::tm& local) {
  using namespace std::chrono;
  const sys_days date = year{local.tm_year + 1900} / month{static_cast<unsigned>(local.tm_mon + 1)} /
                        day{static_cast<unsigned>(local.tm_mday)};
  return date.time_since_epoch() / seconds(1) + secondsIntoDay(local) - int64_t{t};
}

// The first instant of the 24 hourly buckets: the current hour starts where the local clock last
// showed minute 0; the buckets before it are whole elapsed hours, so a repeated clock hour shows up
// twice and a skipped one not at all.
int64_t firstHourStart(std::time_t nowSec, const std::tm& nowTm) {
  return (int64_t{nowSec} - nowTm.tm_min * 60 - nowTm.tm_sec) * 1000 - (kHourlyBuckets - 1) * kHourMs;
}

}  // namespace

HistorySnapshot HistoryStore::aggregate(const std::vector<StoredRecord>& list, int64_t nowMs) {
  const std::time_t nowSec = floorSeconds(nowMs);
  const std::tm nowTm = localCalendar(nowSec);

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

  const int64_t hourStart = firstHourStart(nowSec, nowTm);
  snap.Last24Hours.reserve(kHourlyBuckets);
  for (int i = 0; i < kHourlyBuckets; ++i) {
    snap.Last24Hours.push_back(
        HistoryBucket{hourLabel(localCalendar(static_cast<std::time_t>((hourStart + i * kHourMs) / 1000))), 0, 0});
  }

  for (const auto& rec : list) {
    const bool completed = rec.status() == "completed";
    const bool failed = rec.status() == "failed";
    if (!completed && !failed) continue;
    const int64_t t = rec.completedAt();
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
                      const int64_t ta = list[a].completedAt(), tb = list[b].completedAt();
                      if (ta != tb) return ta > tb;
                      return a > b;
                    });
  snap.Recent.reserve(recent);
  for (size_t i = 0; i < recent; ++i) snap.Recent.push_back(list[order[i]].expand());
  return snap;
}

std::shared_ptr<const HistoryStore::Cached> HistoryStore::cachedSnapshot(std::chrono::system_clock::time_point now) const {
  const int64_t nowMs = toMs(now);
  const std::time_t nowSec = floorSeconds(nowMs);
  const std::tm nowTm = localCalendar(nowSec);
  const TimeKey key{firstHourStart(nowSec, nowTm), utcOffset(nowSec, nowTm), nowTm.tm_year, nowTm.tm_mon, nowTm.tm_mday};

  std::shared_lock lock(mu_);
  // Held while aggregating, so that requests arriving together wait for one aggregation.
  std::lock_guard cacheLock(cacheMu_);
  if (cache_ && cache_->key == key) return cache_;
  auto fresh = std::make_shared<Cached>();
  fresh->key = key;
  fresh->snapshot = aggregate(records_, nowMs);
  fresh->json = std::make_shared<const std::string>(dumpJson(toJson(fresh->snapshot)));
  cache_ = std::move(fresh);
  return cache_;
}

HistorySnapshot HistoryStore::Snapshot(std::chrono::system_clock::time_point now) const {
  return cachedSnapshot(now)->snapshot;
}

std::shared_ptr<const std::string> HistoryStore::SnapshotJson(std::chrono::system_clock::time_point now) const {
  return cachedSnapshot(now)->json;
}

}  // namespace inkfold
