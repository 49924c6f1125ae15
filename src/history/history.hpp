// The local parse history (agent-history.json): one record per processed assignment, saved after
// every change, and its aggregation into the figures the dashboard and the tray show.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace inkfold {

// One processed assignment; also one object of the history file.
struct ParseRecord {
  std::string AssignmentID;  // "assignment_id"; the store's key
  std::string TaskID;        // "task_id"
  std::string Filename;      // "filename"
  std::string Status;        // "status": "completed", "failed", "cancelled", "superseded", "interrupted"
  std::string ErrorCode;     // "error_code", omitted when empty
  int64_t StartedAt = 0;     // "started_at", Unix milliseconds
  int64_t CompletedAt = 0;   // "completed_at", Unix milliseconds
  int64_t DurationMS = 0;    // "duration_ms"
  bool operator==(const ParseRecord&) const = default;
};

// One bar of a chart.
struct HistoryBucket {
  std::string Label;       // "label"
  int64_t Completed = 0;   // "completed"
  int64_t Failed = 0;      // "failed"
  bool operator==(const HistoryBucket&) const = default;
};

struct HistorySnapshot {
  int64_t TotalCompleted = 0;               // "total_completed"
  int64_t TotalFailed = 0;                  // "total_failed"
  int64_t TodayCompleted = 0;               // "today_completed"
  int64_t Last7Completed = 0;               // "last_7_days_completed"
  int64_t Last30Completed = 0;              // "last_30_days_completed"
  std::vector<HistoryBucket> Last24Hours;   // "last_24_hours": 24 hourly buckets, oldest first
  std::vector<HistoryBucket> Last30Days;    // "last_30_days": 30 daily buckets, oldest first
  std::vector<ParseRecord> Recent;          // "recent": at most 100, newest first; null when empty
  bool operator==(const HistorySnapshot&) const = default;
};

// JSON forms, members in declaration order. HTML escaping is left to the caller's dumpJson.
Json toJson(const ParseRecord& r);
Json toJson(const HistoryBucket& b);
Json toJson(const HistorySnapshot& s);
// Decodes one history file entry: unknown keys are ignored, null counts as absent, a member of
// the wrong type is an error.
Result<ParseRecord> parseRecordFromJson(const Json& j);

// At most this many records are kept; the oldest recorded are dropped first.
inline constexpr size_t kHistoryLimit = 5000;

// Thread-safe: `Record` holds the write lock for the whole operation (file write included) so
// saves never overlap; `Snapshot` and `SnapshotJson` hold the read lock.
//
// The aggregation is kept until a `Record` or until `now` leaves the local hour (or date, or UTC
// offset) it was made for, so a dashboard polled by many clients costs one aggregation per hour.
class HistoryStore {
 public:
  // An empty store bound to `path`; its first `Record` writes the file.
  explicit HistoryStore(std::filesystem::path path);
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  // Adds `entry`, or replaces in place the entry with the same assignment id, then saves. The
  // change stays in memory when the save fails; the error returned is the save's.
  Status Record(const ParseRecord& entry);

  // Aggregates the history for `now`, with calendar boundaries in the local time zone.
  HistorySnapshot Snapshot(std::chrono::system_clock::time_point now) const;
  // The same snapshot as encoded by dumpJson with its default options (one line, HTML-safe),
  // shared rather than copied.
  std::shared_ptr<const std::string> SnapshotJson(std::chrono::system_clock::time_point now) const;

  const std::filesystem::path& path() const { return path_; }
  size_t size() const;

 private:
  friend Result<std::unique_ptr<HistoryStore>> OpenHistoryStore(const std::filesystem::path& path);
  // Writes the whole list to the file; the caller holds the write lock.
  Status saveLocked();

  // One record as kept in memory: its texts back to back in one allocation, as a full history
  // holds thousands of them (about half the memory of a ParseRecord and its separate strings).
  class StoredRecord {
   public:
    explicit StoredRecord(const ParseRecord& r);
    ParseRecord expand() const;
    std::string_view assignmentID() const { return text(0); }
    std::string_view status() const { return text(3); }
    int64_t completedAt() const { return completedAt_; }

   private:
    std::string_view text(size_t i) const {
      const uint32_t begin = i == 0 ? 0 : ends_[i - 1];
      return {text_.get() + begin, ends_[i] - begin};
    }
    std::unique_ptr<char[]> text_;  // assignment id, task id, file name, status, error code
    uint32_t ends_[5] = {};
    int64_t startedAt_ = 0;
    int64_t completedAt_ = 0;
    int64_t durationMS_ = 0;
  };
  // Reads the file at `path` into `records`: a missing file or null leaves it empty.
  static Status loadFile(const std::filesystem::path& path, std::vector<StoredRecord>& records);
  // The snapshot of `list` at `nowMs`.
  static HistorySnapshot aggregate(const std::vector<StoredRecord>& list, int64_t nowMs);

  // What a snapshot depends on besides the records: every boundary it uses is fixed by the start
  // of the current hour and the local date, for given zone rules; the UTC offset stands for the
  // rules, so that a change of zone is not answered from the old one.
  struct TimeKey {
    int64_t hourStartMs = 0;
    int64_t utcOffsetSec = 0;
    int year = 0, month = 0, day = 0;
    bool operator==(const TimeKey&) const = default;
  };
  struct Cached {
    TimeKey key;
    HistorySnapshot snapshot;
    std::shared_ptr<const std::string> json;
  };
  // The cached aggregation for `now`, made first when missing or out of date.
  std::shared_ptr<const Cached> cachedSnapshot(std::chrono::system_clock::time_point now) const;

  mutable std::shared_mutex mu_;
  std::filesystem::path path_;
  std::vector<StoredRecord> records_;
  // Guarded by mu_ held exclusively, or by mu_ held shared together with cacheMu_; dropped by
  // every Record.
  mutable std::mutex cacheMu_;
  mutable std::shared_ptr<const Cached> cache_;
};

// Loads the history at `path`: a missing file gives an empty store; an unreadable file or one
// that is not a JSON array of records is an error (and no store).
Result<std::unique_ptr<HistoryStore>> OpenHistoryStore(const std::filesystem::path& path);

}  // namespace inkfold
