// The parse history: file format and permissions, loading bad files, replacement and the cap,
// failed saves, and the snapshot's calendar arithmetic in zones with daylight-saving changes.
#include "history/history.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"
#include "testkit/env_guard.hpp"
#include "testkit/file_mode.hpp"
#include "testkit/temp_dir.hpp"

namespace inkfold {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

using testkit::TempDir;

// Zone names in TZ are a feature of the POSIX C library; the Windows C runtime knows only fixed
// offsets with the US daylight-saving rule there, so the calendar cases run on POSIX alone.
#ifdef _WIN32
#define SKIP_WITHOUT_ZONE_NAMES() GTEST_SKIP() << "the Windows C runtime does not read zone names from TZ"
#else
// Without this expression the macro would leave a bare semicolon on POSIX; the cast keeps every
// use a plain statement.
#define SKIP_WITHOUT_ZONE_NAMES() static_cast<void>(0)
#endif

// Sets the process time zone for one test and restores the previous one afterwards.
class ZoneGuard {
 public:
  // The old value is read before it is overwritten, and tzset() makes the C library take up the
  // new one. Guards may nest: the destructors run in reverse order, so an inner guard puts back
  // the zone of the outer one.
  explicit ZoneGuard(const char* zone) {
    saved_ = testkit::getEnv("TZ");
    testkit::setEnv("TZ", zone);
    ::tzset();
  }
  ~ZoneGuard() {
    if (saved_) {
      testkit::setEnv("TZ", *saved_);
    } else {
      // A variable that was unset must be removed again. Setting it to an empty string would
      // select UTC instead of the system's default zone.
      testkit::unsetEnv("TZ");
    }
    ::tzset();
  }

 private:
  // nullopt means TZ was not set at all, which the destructor treats differently from an empty
  // value.
  std::optional<std::string> saved_;
};

// An instant given in UTC, so the tests do not share the code's local-time arithmetic.
int64_t utcMs(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  using namespace std::chrono;
  // sys_days counts days from the Unix epoch without any zone, so TZ has no influence here. For
  // 2024-03-07 15:30 that is 19789 days plus 55800 seconds, which gives 1709825400000 ms.
  auto tp = sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms};
  return duration_cast<milliseconds>(tp.time_since_epoch()).count();
}

// The milliseconds convert implicitly to the clock's own duration, which compiles only when no
// precision is lost; boundary cases such as 59.999 seconds therefore reach the store exactly.
system_clock::time_point atMs(int64_t ms) { return system_clock::time_point(std::chrono::milliseconds(ms)); }

// Builds a consistent record from three values: the start lies 1000 ms before the completion, to
// match the duration. Small completion times give a negative start, for example -999 for a
// completion at 1. The error code stays empty, even for a failed record.
ParseRecord rec(std::string id, std::string status, int64_t completedAt) {
  ParseRecord r;
  r.AssignmentID = std::move(id);
  // `id` has been moved from by now, so the task and file names are built from the member.
  r.TaskID = "task-" + r.AssignmentID;
  r.Filename = r.AssignmentID + ".pdf";
  r.Status = std::move(status);
  r.StartedAt = completedAt - 1000;
  r.CompletedAt = completedAt;
  r.DurationMS = 1000;
  return r;
}

// A failed open is recorded as a test failure but does not end the test. The caller then gets an
// empty store on the same path, so the result can be dereferenced either way.
std::unique_ptr<HistoryStore> openOrDie(const fs::path& path) {
  auto store = OpenHistoryStore(path);
  EXPECT_TRUE(store.has_value()) << store.error().message();
  return store ? std::move(*store) : std::make_unique<HistoryStore>(path);
}

// A store loaded from a file written in one go: snapshot tests need no save per entry.
std::unique_ptr<HistoryStore> storeWith(const fs::path& path, const std::vector<ParseRecord>& records) {
  Json list = Json::array();
  // The array order stands for the order of recording, which decides ties between equal completion
  // times and which entry the limit drops first.
  for (const auto& r : records) list.push_back(toJson(r));
  EXPECT_TRUE(writeFilePrivate(path, dumpJson(list)));
  return openOrDie(path);
}

// Expected non-empty buckets by index; every other bucket must be empty.
using BucketCounts = std::map<size_t, std::pair<int64_t, int64_t>>;
// Walks through the buckets and looks up each index in `want`; an index missing there is expected
// to hold 0 completed and 0 failed. A count in the wrong bucket thus fails twice, once where it is
// and once where it should be. The number of buckets is not compared, so a test that depends on it
// checks the size first.
void expectBuckets(const std::vector<HistoryBucket>& buckets, const BucketCounts& want, const char* what) {
  for (size_t i = 0; i < buckets.size(); ++i) {
    auto it = want.find(i);
    auto expected = it == want.end() ? std::pair<int64_t, int64_t>{0, 0} : it->second;
    EXPECT_EQ(buckets[i].Completed, expected.first) << what << " bucket " << i << " " << buckets[i].Label;
    EXPECT_EQ(buckets[i].Failed, expected.second) << what << " bucket " << i << " " << buckets[i].Label;
  }
}

// ---- Encoding and file ------------------------------------------------------------------------

TEST(HistoryEncodingTest, RecordAndSnapshotMembersInOrder) {
  ParseRecord failed{"a-1", "t-1", "报告<1>.pdf", "failed", "engine_execution_failed", 10, 20, 10};
  // The text is compared, not the parsed value, because comparing JSON objects would not reveal a
  // changed member order.
  EXPECT_EQ(dumpJson(toJson(failed)),
            R"({"assignment_id":"a-1","task_id":"t-1","filename":"报告\u003c1\u003e.pdf","status":"failed",)"
            R"("error_code":"engine_execution_failed","started_at":10,"completed_at":20,"duration_ms":10})");
  // An empty error code drops its member, while a zero or negative time is still written. The
  // duration is 2^53 + 1, which a double cannot represent, so a detour through floating point
  // would print a different number.
  ParseRecord done{"a-2", "t-2", "x.pdf", "completed", "", -1, 0, 9007199254740993};
  EXPECT_EQ(dumpJson(toJson(done)),
            R"({"assignment_id":"a-2","task_id":"t-2","filename":"x.pdf","status":"completed",)"
            R"("started_at":-1,"completed_at":0,"duration_ms":9007199254740993})");

  // The five totals all differ, so two members swapped in the encoder would change the text.
  HistorySnapshot s;
  s.TotalCompleted = 1;
  s.TotalFailed = 2;
  s.TodayCompleted = 3;
  s.Last7Completed = 4;
  s.Last30Completed = 5;
  s.Last24Hours = {{"03-07 09:00", 1, 2}};
  s.Last30Days = {{"03-07", 3, 4}};
  EXPECT_EQ(dumpJson(toJson(s)),
            R"({"total_completed":1,"total_failed":2,"today_completed":3,"last_7_days_completed":4,)"
            R"("last_30_days_completed":5,"last_24_hours":[{"label":"03-07 09:00","completed":1,"failed":2}],)"
            R"("last_30_days":[{"label":"03-07","completed":3,"failed":4}],"recent":null})");
  // With no records `recent` is null rather than an empty array; one record turns it into an array
  // that uses the same record encoding.
  s.Recent = {done};
  EXPECT_EQ(toJson(s)["recent"], Json::array({toJson(done)}));
}

TEST(HistoryFileTest, SavesTwoSpaceIndentedArrayWithoutFinalNewlineAndPrivatePermissions) {
  TempDir dir;
  // Neither folder exists yet. Opening must accept that as an empty history, and after the saves
  // both folders must be there.
  fs::path path = dir.path() / "new" / "nested" / "agent-history.json";
  auto store = openOrDie(path);
  ASSERT_TRUE(store->Record({"a-1", "t-1", "<b>&.pdf", "failed", "engine_execution_failed", 1, 2, 1}));
  ASSERT_TRUE(store->Record({"a-2", "t-2", "y.docx", "completed", "", 3, 5, 2}));
  auto text = readFile(path);
  ASSERT_TRUE(text.has_value());
  // An exact comparison of the whole file: two spaces per level, `&` escaped as well, no
  // error_code member in the completed record, and nothing after the closing bracket.
  EXPECT_EQ(*text, R"([
  {
    "assignment_id": "a-1",
    "task_id": "t-1",
    "filename": "\u003cb\u003e\u0026.pdf",
    "status": "failed",
    "error_code": "engine_execution_failed",
    "started_at": 1,
    "completed_at": 2,
    "duration_ms": 1
  },
  {
    "assignment_id": "a-2",
    "task_id": "t-2",
    "filename": "y.docx",
    "status": "completed",
    "started_at": 3,
    "completed_at": 5,
    "duration_ms": 2
  }
])");
  // The mask leaves the permission bits alone, and the file must be readable and writable by its
  // owner only. Where the file system does not keep such modes there is nothing to compare.
  if (testkit::accessModesKept()) {
    EXPECT_EQ(testkit::fileMode(path) & 0777, 0600u);
  }
  for (const fs::path& d : {dir.path() / "new", dir.path() / "new" / "nested"}) {
    if (testkit::accessModesKept()) {
      EXPECT_EQ(testkit::fileMode(d) & 0777, 0700u) << d;
    }
  }
  // A save goes through a temporary file beside the target, and a successful one must not leave it
  // behind.
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));

  // Reading the file back gives the same records, in order.
  auto again = openOrDie(path);
  // The recent list and the totals do not depend on the instant asked for, so the epoch will do
  // where a test looks at nothing else.
  auto snap = again->Snapshot(atMs(0));
  ASSERT_EQ(snap.Recent.size(), 2u);
  // The file keeps the order of recording, but the recent list runs from the newest completion
  // down: a-2 completed at 5, a-1 at 2.
  EXPECT_EQ(snap.Recent[0], (ParseRecord{"a-2", "t-2", "y.docx", "completed", "", 3, 5, 2}));
  EXPECT_EQ(snap.Recent[1], (ParseRecord{"a-1", "t-1", "<b>&.pdf", "failed", "engine_execution_failed", 1, 2, 1}));
}

TEST(HistoryFileTest, OpenAcceptsMissingNullAndUnknownKeys) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    size_t want;
  } cases[] = {
      {"missing file", nullptr, 0},
      {"null", "null", 0},
      {"empty array", " [ ]\n", 0},
      {"unknown keys and null members", R"([{"assignment_id":"a","extra":{"x":[1]},"task_id":null,"duration_ms":null}])", 1},
      {"null element", "[null]", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a file of its own, named after it, so the file of the first case really is
    // missing.
    fs::path path = dir.path() / (std::string(c.name) + ".json");
    if (c.content) {
      ASSERT_TRUE(writeFilePrivate(path, c.content));
    }
    auto store = OpenHistoryStore(path);
    ASSERT_TRUE(store.has_value()) << store.error().message();
    // A null element still counts as a record, with every member at its default, so "[null]" loads
    // one entry while "null" loads none.
    EXPECT_EQ((*store)->size(), c.want);
    EXPECT_EQ((*store)->path(), path);
  }
  fs::path broken = dir.path() / "broken-utf8.json";
  // Bytes that are not valid UTF-8 do not make the file unreadable. Each of the two bad bytes is
  // replaced by its own U+FFFD, and the text around them survives.
  ASSERT_TRUE(writeFilePrivate(broken, "[{\"assignment_id\":\"a\",\"filename\":\"r\xff\xfeport.pdf\"}]"));
  auto loaded = openOrDie(broken)->Snapshot(atMs(0));
  ASSERT_EQ(loaded.Recent.size(), 1u);
  EXPECT_EQ(loaded.Recent[0].Filename, "r\uFFFD\uFFFDport.pdf");

  fs::path path = dir.path() / "unknown.json";
  ASSERT_TRUE(writeFilePrivate(path, R"([{"assignment_id":"a","status":"completed","completed_at":7,"extra":1}])"));
  auto snap = openOrDie(path)->Snapshot(atMs(0));
  ASSERT_EQ(snap.Recent.size(), 1u);
  // Members absent from the file read as empty text or 0, and the unknown one is ignored.
  EXPECT_EQ(snap.Recent[0], (ParseRecord{"a", "", "", "completed", "", 0, 7, 0}));
}

TEST(HistoryFileTest, OpenRejectsFilesThatAreNotAListOfRecords) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* content;
  } cases[] = {
      {"empty file", ""},
      {"object", R"({"assignment_id":"a"})"},
      {"string", R"("[]")"},
      {"truncated", R"([{"assignment_id":"a","status":"comp)"},
      {"trailing garbage", "[] x"},
      {"element of another type", "[1]"},
      {"text member of another type", R"([{"assignment_id":5}])"},
      {"integer member with a fraction", R"([{"completed_at":1.5}])"},
      {"integer member as text", R"([{"started_at":"1"}])"},
      {"integer member out of range", R"([{"duration_ms":9223372036854775808}])"},
  };
  // All cases write to the same path, each replacing the content of the one before. The last
  // number is 2^63, one more than a signed 64-bit integer can hold; it must be refused and not
  // wrapped or rounded.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path path = dir.path() / "agent-history.json";
    ASSERT_TRUE(writeFilePrivate(path, c.content));
    auto store = OpenHistoryStore(path);
    ASSERT_FALSE(store.has_value());
    // The message has to name the file, since the parse error alone would not tell the user which
    // one to look at.
    EXPECT_NE(store.error().message().find(path.string()), std::string::npos) << store.error().message();
  }
  // A folder where the file should be cannot be read.
  fs::path folder = dir.path() / "folder.json";
  fs::create_directory(folder);
  auto store = OpenHistoryStore(folder);
  ASSERT_FALSE(store.has_value());
  // A missing file is accepted as an empty history, so this error must be distinguishable from
  // that case.
  EXPECT_FALSE(isNotExist(store.error()));
}

TEST(HistoryFileTest, AnEmptyStoreOnTheSamePathReplacesABadFileAtTheNextRecord) {
  TempDir dir;
  fs::path path = dir.path() / "agent-history.json";
  ASSERT_TRUE(writeFilePrivate(path, "{broken"));
  ASSERT_FALSE(OpenHistoryStore(path).has_value());
  // Constructing a store directly does not read the file, so the bad content is no obstacle. The
  // store starts empty, and its first save writes its own list over the old file.
  HistoryStore fallback(path);
  ASSERT_TRUE(fallback.Record(rec("a", "completed", 1)));
  EXPECT_EQ(openOrDie(path)->size(), 1u);
}

// ---- Record -----------------------------------------------------------------------------------

TEST(HistoryRecordTest, SameAssignmentReplacesInPlace) {
  TempDir dir;
  fs::path path = dir.path() / "agent-history.json";
  auto store = openOrDie(path);
  ASSERT_TRUE(store->Record(rec("a", "failed", 100)));
  ASSERT_TRUE(store->Record(rec("b", "completed", 200)));
  // The same assignment id with another status, time and file name: the id alone decides that this
  // is a replacement.
  ParseRecord second = rec("a", "completed", 300);
  second.Filename = "renamed.pdf";
  ASSERT_TRUE(store->Record(second));
  EXPECT_EQ(store->size(), 2u);
  auto parsed = parseJson(*readFile(path));
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ((*parsed)[0], Json(toJson(second)));  // first position, second values
  EXPECT_EQ((*parsed)[1]["assignment_id"], "b");
  auto snap = store->Snapshot(atMs(300));
  // The totals follow the current records. The earlier failure of "a" was overwritten, so it no
  // longer counts.
  EXPECT_EQ(snap.TotalCompleted, 2);
  EXPECT_EQ(snap.TotalFailed, 0);
}

TEST(HistoryRecordTest, TheEntryBeyondTheLimitDropsTheFirstRecordedWhateverItsTime) {
  TempDir dir;
  fs::path path = dir.path() / "agent-history.json";
  // Start from a full file so the test writes only a few times.
  Json list = Json::array();
  // First in the list but latest in time: dropping by completion time would keep this entry and
  // remove another, so the test can tell the two rules apart.
  list.push_back(toJson(rec("first", "completed", 9'000'000)));  // completed last of all
  // Counting from 1 leaves room for "first" and fills the file to exactly the limit; entry rN
  // completed at N.
  for (size_t i = 1; i < kHistoryLimit; ++i) list.push_back(toJson(rec(std::string("r").append(std::to_string(i)), "completed", int64_t(i))));
  ASSERT_TRUE(writeFilePrivate(path, dumpJson(list, {.indent = 2})));
  auto store = openOrDie(path);
  ASSERT_EQ(store->size(), kHistoryLimit);
  ASSERT_TRUE(store->Record(rec("r1", "failed", 5)));  // a replacement does not drop anything
  EXPECT_EQ(store->size(), kHistoryLimit);
  // This id is new, so it is appended and the list would exceed the limit by one. The entry at the
  // front goes, although "new" itself has an earlier completion time than nearly all the others.
  ASSERT_TRUE(store->Record(rec("new", "completed", 1)));
  EXPECT_EQ(store->size(), kHistoryLimit);
  auto parsed = parseJson(*readFile(path));
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->size(), kHistoryLimit);
  // r1 moved up from the second place to the first, and still carries the status of its
  // replacement.
  EXPECT_EQ((*parsed)[0]["assignment_id"], "r1");
  EXPECT_EQ((*parsed)[0]["status"], "failed");
  EXPECT_EQ(parsed->back()["assignment_id"], "new");
  // The last entry written above has the number kHistoryLimit - 1, so this id also ties the test
  // to a limit of 5000. Were "first" still held, its time of 9000000 would put it on top.
  EXPECT_EQ(store->Snapshot(atMs(0)).Recent[0].AssignmentID, "r4999");  // "first" is gone
}

TEST(HistoryRecordTest, AnOversizedFileIsKeptUntilTheNextAppend) {
  TempDir dir;
  fs::path path = dir.path() / "agent-history.json";
  Json list = Json::array();
  for (size_t i = 0; i < kHistoryLimit + 3; ++i) list.push_back(toJson(rec(std::string("r").append(std::to_string(i)), "completed", int64_t(i))));
  ASSERT_TRUE(writeFilePrivate(path, dumpJson(list)));
  auto store = openOrDie(path);
  EXPECT_EQ(store->size(), kHistoryLimit + 3);
  EXPECT_EQ(store->Snapshot(atMs(0)).TotalCompleted, int64_t(kHistoryLimit + 3));
  // The append makes the list four longer than the limit, and the trim removes all four from the
  // front at once, not just one entry per call.
  ASSERT_TRUE(store->Record(rec("new", "failed", 0)));
  EXPECT_EQ(store->size(), kHistoryLimit);
  auto snap = store->Snapshot(atMs(0));
  EXPECT_EQ(snap.TotalCompleted, int64_t(kHistoryLimit - 1));  // r0..r3 dropped, "new" failed
  EXPECT_EQ(snap.TotalFailed, 1);
}

TEST(HistoryRecordTest, AFailedSaveKeepsTheOldFileAndTheEntryInMemory) {
  TempDir dir;
  fs::path path = dir.path() / "agent-history.json";
  auto store = openOrDie(path);
  ASSERT_TRUE(store->Record(rec("a", "completed", 1)));
  // The content is kept as text so that the comparison after the failed save covers every byte.
  std::string before = *readFile(path);

  // A folder in the way of the temporary file makes the save fail.
  fs::create_directory(path.string() + ".tmp");
  // The entry joins the list in memory even though the save fails; the error tells the caller only
  // that the file is behind.
  auto st = store->Record(rec("b", "failed", 2));
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find(".tmp"), std::string::npos) << st.error().message();
  EXPECT_EQ(*readFile(path), before);
  auto snap = store->Snapshot(atMs(0));
  EXPECT_EQ(snap.TotalCompleted, 1);
  EXPECT_EQ(snap.TotalFailed, 1);

  // The next good save writes the full list.
  fs::remove(path.string() + ".tmp");
  // Each save writes the whole list, so "b" reaches the file together with "c", in its original
  // place between "a" and "c".
  ASSERT_TRUE(store->Record(rec("c", "completed", 3)));
  auto parsed = parseJson(*readFile(path));
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->size(), 3u);
  EXPECT_EQ((*parsed)[1]["assignment_id"], "b");
}

TEST(HistoryRecordTest, AFolderThatCannotBeCreatedFailsTheSave) {
  TempDir dir;
  // A regular file stands where the store needs a folder, so the folder cannot be created whatever
  // the user's permissions are.
  ASSERT_TRUE(writeFilePrivate(dir.path() / "file", "x"));
  HistoryStore store(dir.path() / "file" / "agent-history.json");
  EXPECT_FALSE(store.Record(rec("a", "completed", 1)).has_value());
  EXPECT_EQ(store.size(), 1u);
}

TEST(HistoryRecordTest, ConcurrentRecordsAndSnapshotsLoseNothing) {
  TempDir dir;
  fs::path path = dir.path() / "agent-history.json";
  auto store = openOrDie(path);
  constexpr int kThreads = 4, kEach = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while the threads already run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // The ids combine thread and round, so no record replaces another and the final count must
        // be 4 * 8 = 32.
        auto recorded = store->Record(rec(std::to_string(t) + "-" + std::to_string(i), "completed", i));
        EXPECT_TRUE(recorded) << recorded.error().message();
        auto snap = store->Snapshot(atMs(0));
        // A thread must see at least its own i + 1 records; the others may have added more, so an
        // exact count cannot be expected here.
        EXPECT_GE(snap.TotalCompleted, i + 1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(store->Snapshot(atMs(0)).TotalCompleted, kThreads * kEach);
  // Loading the file again checks the saves as well: if an older list were written after a newer
  // one, records would be missing here although memory holds them all.
  EXPECT_EQ(openOrDie(path)->size(), size_t(kThreads * kEach));
}

// ---- Snapshot ---------------------------------------------------------------------------------

TEST(HistorySnapshotTest, EmptyHistoryHasAllBucketsAndNullRecent) {
  SKIP_WITHOUT_ZONE_NAMES();
  ZoneGuard zone("America/New_York");
  TempDir dir;
  HistoryStore store(dir.path() / "agent-history.json");
  auto snap = store.Snapshot(atMs(utcMs(2024, 3, 7, 15, 30)));  // 10:30 EST
  // None of the counts can be negative when nothing was recorded, so a sum of zero covers all five
  // at once.
  EXPECT_EQ(snap.TotalCompleted + snap.TotalFailed + snap.TodayCompleted + snap.Last7Completed + snap.Last30Completed, 0);
  ASSERT_EQ(snap.Last24Hours.size(), 24u);
  ASSERT_EQ(snap.Last30Days.size(), 30u);
  // At 10:30 the hours run from 11:00 the day before to 10:00 today.
  EXPECT_EQ(snap.Last24Hours.front().Label, "03-06 11:00");
  EXPECT_EQ(snap.Last24Hours[12].Label, "03-06 23:00");
  EXPECT_EQ(snap.Last24Hours[13].Label, "03-07 00:00");
  EXPECT_EQ(snap.Last24Hours.back().Label, "03-07 10:00");
  // 2024 is a leap year: 02-07 .. 02-29 and 03-01 .. 03-07.
  EXPECT_EQ(snap.Last30Days.front().Label, "02-07");
  // Index 0 is 02-07, so 22 days later comes the leap day at index 22, and today, seven days into
  // March, takes index 29.
  EXPECT_EQ(snap.Last30Days[22].Label, "02-29");
  EXPECT_EQ(snap.Last30Days[23].Label, "03-01");
  EXPECT_EQ(snap.Last30Days.back().Label, "03-07");
  expectBuckets(snap.Last24Hours, {}, "hourly");
  expectBuckets(snap.Last30Days, {}, "daily");
  Json j = toJson(snap);
  EXPECT_TRUE(j["recent"].is_null());
  EXPECT_EQ(j["last_24_hours"].size(), 24u);
  EXPECT_EQ(j["last_30_days"][29], Json::parse(R"({"label":"03-07","completed":0,"failed":0})"));
}

TEST(HistorySnapshotTest, CalendarBoundariesAndStatuses) {
  SKIP_WITHOUT_ZONE_NAMES();
  ZoneGuard zone("America/New_York");  // EST = UTC-5 all through this window
  TempDir dir;
  auto now = utcMs(2024, 3, 7, 15, 30);  // Thursday 03-07 10:30 EST
  struct Entry {
    const char* id;
    const char* status;
    int64_t completedAt;
  } entries[] = {
      {"yesterday-last-ms", "completed", utcMs(2024, 3, 7, 4, 59, 59, 999)},  // 03-06 23:59:59.999
      {"today-first-ms", "completed", utcMs(2024, 3, 7, 5)},                 // 03-07 00:00
      {"hour-window-first-ms", "failed", utcMs(2024, 3, 6, 16)},             // 03-06 11:00
      {"hour-window-before", "completed", utcMs(2024, 3, 6, 15, 59, 59, 999)},  // 03-06 10:59:59.999
      {"current-hour", "failed", utcMs(2024, 3, 7, 15, 1)},                  // 03-07 10:01
      {"future", "completed", utcMs(2024, 3, 8, 6)},                         // 03-08 01:00, tomorrow
      {"week-first-ms", "completed", utcMs(2024, 3, 1, 5)},                  // 03-01 00:00
      {"week-before", "completed", utcMs(2024, 3, 1, 4, 59, 59, 999)},       // 02-29 23:59:59.999
      {"month-first-ms", "failed", utcMs(2024, 2, 7, 5)},                    // 02-07 00:00
      {"month-first-ms-done", "completed", utcMs(2024, 2, 7, 5)},
      {"month-before", "completed", utcMs(2024, 2, 7, 4, 59, 59, 999)},      // 02-06 23:59:59.999
      {"cancelled", "cancelled", utcMs(2024, 3, 7, 15, 2)},
      {"superseded", "superseded", utcMs(2024, 3, 7, 15, 3)},
      {"interrupted", "interrupted", utcMs(2024, 3, 7, 15, 4)},
  };
  std::vector<ParseRecord> records;
  // The id names the boundary that the entry tests, so a failure in the recent list points to it
  // directly.
  for (const auto& e : entries) records.push_back(rec(e.id, e.status, e.completedAt));
  auto snap = storeWith(dir.path() / "agent-history.json", records)->Snapshot(atMs(now));
  // The totals have no time window: they include "month-before" and "future". Cancelled,
  // superseded and interrupted entries count neither as completed nor as failed.
  EXPECT_EQ(snap.TotalCompleted, 8);
  EXPECT_EQ(snap.TotalFailed, 3);
  // Today starts at local midnight and has no upper end, so the entry dated tomorrow counts here.
  // The buckets do have an end, and it appears in none of them.
  EXPECT_EQ(snap.TodayCompleted, 2);   // today-first-ms, future
  // The seven days include today and so begin at 03-01 00:00; the entry one millisecond earlier is
  // left out.
  EXPECT_EQ(snap.Last7Completed, 5);   // + yesterday-last-ms, hour-window-before, week-first-ms
  // Thirty days including today begin at 02-07 00:00. Of the eight completed entries only
  // "month-before" falls outside.
  EXPECT_EQ(snap.Last30Completed, 7);  // + week-before, month-first-ms-done
  // The first bucket begins at 11:00 the day before. "hour-window-before" ended one millisecond
  // earlier, so it is missing here but still counts in its day below.
  expectBuckets(snap.Last24Hours,
                {{0, {0, 1}},    // 03-06 11:00
                 {12, {1, 0}},   // 03-06 23:00
                 {13, {1, 0}},   // 03-07 00:00
                 {23, {0, 1}}},  // 03-07 10:00
                "hourly");
  expectBuckets(snap.Last30Days,
                {{0, {1, 1}},    // 02-07
                 {23, {1, 0}},   // 03-01
                 {22, {1, 0}},   // 02-29
                 {28, {2, 1}},   // 03-06: yesterday-last-ms, hour-window-before, hour-window-first-ms
                 {29, {1, 1}}},  // 03-07: today-first-ms, current-hour
                "daily");
  // Every entry is listed, newest first, whatever its status.
  ASSERT_EQ(snap.Recent.size(), std::size(entries));
  EXPECT_EQ(snap.Recent[0].AssignmentID, "future");
  EXPECT_EQ(snap.Recent[1].AssignmentID, "interrupted");
  EXPECT_EQ(snap.Recent[2].AssignmentID, "superseded");
  EXPECT_EQ(snap.Recent[3].AssignmentID, "cancelled");
  EXPECT_EQ(snap.Recent.back().AssignmentID, "month-before");
}

TEST(HistorySnapshotTest, RecentHoldsTheLatestHundredByCompletionTime) {
  TempDir dir;
  std::vector<int64_t> times(150);
  for (int i = 0; i < 150; ++i) times[size_t(i)] = 1000 + i;
  // Shuffling separates the order in the file from the order of completion, so the result cannot
  // come out right by taking the last hundred entries. The fixed seed keeps the order the same
  // from run to run.
  std::shuffle(times.begin(), times.end(), std::mt19937(42));
  std::vector<ParseRecord> records;
  for (int i = 0; i < 150; ++i) records.push_back(rec(std::string("r").append(std::to_string(i)), "completed", times[size_t(i)]));
  auto snap = storeWith(dir.path() / "agent-history.json", records)->Snapshot(atMs(0));
  ASSERT_EQ(snap.Recent.size(), 100u);
  // The times run from 1000 to 1149, so the list must go from 1149 down to 1050.
  for (size_t i = 0; i < 100; ++i) EXPECT_EQ(snap.Recent[i].CompletedAt, 1149 - int64_t(i)) << i;
  EXPECT_EQ(snap.TotalCompleted, 150);
}

TEST(HistorySnapshotTest, EqualCompletionTimesListTheLaterRecordedFirst) {
  TempDir dir;
  HistoryStore store(dir.path() / "agent-history.json");
  // With equal times the order of recording has to decide. The results of the saves are not
  // needed, as the size check below shows whether all three entries are held.
  for (const char* id : {"a", "b", "c"}) (void)store.Record(rec(id, "completed", 5));
  auto snap = store.Snapshot(atMs(0));
  ASSERT_EQ(snap.Recent.size(), 3u);
  EXPECT_EQ(snap.Recent[0].AssignmentID, "c");
  EXPECT_EQ(snap.Recent[2].AssignmentID, "a");
}

// The snapshot is kept between calls: every change of the records and every step of `now` into
// another hour, date or zone must show, exactly as a store that never answered before computes it.
TEST(HistorySnapshotTest, AKeptSnapshotFollowsRecordsHoursDaysAndZones) {
  SKIP_WITHOUT_ZONE_NAMES();
  ZoneGuard zone("America/New_York");
  TempDir dir;
  const fs::path path = dir.path() / "agent-history.json";
  auto store = storeWith(path, {rec("a", "completed", utcMs(2024, 3, 7, 15, 5))});  // 03-07 10:05 EST
  // The oracle: a store loaded afresh from the file the kept one has saved.
  auto check = [&](int64_t now) {
    // A new store has no earlier answer to reuse, so it computes everything from the records. This
    // relies on the kept store having saved each change before the check.
    auto want = openOrDie(path)->Snapshot(atMs(now));
    auto got = store->Snapshot(atMs(now));
    EXPECT_EQ(got, want);
    // The JSON text is compared too, since it must follow the same changes as the structure.
    EXPECT_EQ(*store->SnapshotJson(atMs(now)), dumpJson(toJson(want)));
    return got;
  };

  // Gives the store a first answer to keep; the steps below each change one thing that must make
  // it outdated.
  auto first = check(utcMs(2024, 3, 7, 15, 30));
  EXPECT_EQ(first.TotalCompleted, 1);
  expectBuckets(first.Last24Hours, {{23, {1, 0}}}, "hourly");

  {
    SCOPED_TRACE("a record added within the hour");
    // The next question falls into the same clock hour as the first, so the new record is the only
    // reason for a different answer.
    ASSERT_TRUE(store->Record(rec("b", "completed", utcMs(2024, 3, 7, 15, 40))));
    auto snap = check(utcMs(2024, 3, 7, 15, 41));
    EXPECT_EQ(snap.TotalCompleted, 2);
    ASSERT_EQ(snap.Recent.size(), 2u);
    EXPECT_EQ(snap.Recent[0].AssignmentID, "b");
    expectBuckets(snap.Last24Hours, {{23, {2, 0}}}, "hourly");
  }
  {
    SCOPED_TRACE("a record replaced within the hour");
    // The number of records stays at two, so noticing a change by the size of the list would not
    // be enough.
    ASSERT_TRUE(store->Record(rec("b", "failed", utcMs(2024, 3, 7, 15, 40))));
    auto snap = check(utcMs(2024, 3, 7, 15, 42));
    EXPECT_EQ(snap.TotalCompleted, 1);
    EXPECT_EQ(snap.TotalFailed, 1);
    expectBuckets(snap.Last24Hours, {{23, {1, 1}}}, "hourly");
  }
  {
    SCOPED_TRACE("the last millisecond of the hour, then the next hour");
    auto snap = check(utcMs(2024, 3, 7, 15, 59, 59, 999));
    EXPECT_EQ(snap.Last24Hours.back().Label, "03-07 10:00");
    // One millisecond after the check before, yet the window moves on by an hour: both 10:00
    // records go from bucket 23 to 22.
    snap = check(utcMs(2024, 3, 7, 16));
    EXPECT_EQ(snap.Last24Hours.back().Label, "03-07 11:00");
    expectBuckets(snap.Last24Hours, {{22, {1, 1}}}, "hourly");
  }
  {
    SCOPED_TRACE("the next day");
    // Midnight in New York is 14 hours after the 10:00 hour, so the records move to bucket 23 - 14
    // = 9, and their day becomes yesterday at index 28.
    auto snap = check(utcMs(2024, 3, 8, 5));  // 03-08 00:00 EST
    EXPECT_EQ(snap.TodayCompleted, 0);
    EXPECT_EQ(snap.Last30Days.back().Label, "03-08");
    expectBuckets(snap.Last30Days, {{28, {1, 1}}}, "daily");
    expectBuckets(snap.Last24Hours, {{9, {1, 1}}}, "hourly");
  }
  {
    SCOPED_TRACE("another zone at the same instant");
    // The instant is the same as in the last check, so only the zone can make the kept answer
    // outdated. New York returns at the end of this block.
    ZoneGuard berlin("Europe/Berlin");  // 03-08 06:00 CET: the same hour starts at the same instant
    auto snap = check(utcMs(2024, 3, 8, 5));
    EXPECT_EQ(snap.Last24Hours.back().Label, "03-08 06:00");
    EXPECT_EQ(snap.TodayCompleted, 0);
    expectBuckets(snap.Last30Days, {{28, {1, 1}}}, "daily");
  }
  {
    SCOPED_TRACE("the repeated clock hour: 01:59:59 EDT, then 01:00 EST");
    ASSERT_TRUE(store->Record(rec("c", "completed", utcMs(2024, 11, 3, 5, 30))));  // 01:30 EDT
    auto snap = check(utcMs(2024, 11, 3, 5, 59, 59));
    expectBuckets(snap.Last24Hours, {{23, {1, 0}}}, "hourly");
    // The local clock goes from 01:59:59 back to 01:00, so date and hour number equal those of the
    // last check although an hour has begun. The record must still move to bucket 22, next to a
    // bucket with the same label.
    snap = check(utcMs(2024, 11, 3, 6));
    EXPECT_EQ(snap.Last24Hours[22].Label, snap.Last24Hours[23].Label);
    expectBuckets(snap.Last24Hours, {{22, {1, 0}}}, "hourly");
  }
}

// One instant in one zone with its expected snapshot. The two label lists name selected indices,
// whereas `hourly` and `daily` describe all buckets, with the ones left out expected to be empty.
// The three totals have no upper end, so they may exceed the sum of the buckets when a record lies
// in the future.
struct DstCase {
  const char* name;
  const char* zone;
  int64_t now;
  std::vector<std::pair<size_t, const char*>> hourLabels;  // index → label
  std::vector<std::pair<size_t, const char*>> dayLabels;   // index → label
  std::vector<std::pair<int64_t, const char*>> completed;  // completion time, why
  int64_t today, last7, last30;
  BucketCounts hourly, daily;
};

TEST(HistorySnapshotTest, DaylightSavingChangesUseCalendarDaysAndElapsedHours) {
  SKIP_WITHOUT_ZONE_NAMES();
  // The records sit where fixed 24-hour days would go wrong. On 2024-03-12 New York's midnight is
  // 04:00 UTC; six times 24 hours back gives 03-06 04:00 UTC, but that day began at 05:00 UTC,
  // still in EST. The record at 04:30 UTC belongs to 03-05, so seven days hold 5 completions, not
  // 6. In the Sao Paulo case the day has no 00:00 at all and begins at 01:00.
  const std::vector<DstCase> cases = {
      {"New York, spring forward day (23 hours), at 10:30 EDT",
       "America/New_York",
       utcMs(2024, 3, 10, 14, 30),
       // 23 elapsed hours back from 10:00 EDT is 10:00 EST the day before; 02:00 never shows.
       {{0, "03-09 10:00"}, {15, "03-10 01:00"}, {16, "03-10 03:00"}, {23, "03-10 10:00"}},
       {{0, "02-10"}, {19, "02-29"}, {20, "03-01"}, {28, "03-09"}, {29, "03-10"}},
       {{utcMs(2024, 3, 10, 4, 30), "03-09 23:30 EST: yesterday"},
        {utcMs(2024, 3, 10, 6, 30), "03-10 01:30 EST"},
        {utcMs(2024, 3, 10, 7, 30), "03-10 03:30 EDT"},
        {utcMs(2024, 3, 11, 3, 30), "03-10 23:30 EDT: later today"},
        {utcMs(2024, 3, 11, 4, 30), "03-11 00:30 EDT: tomorrow, 23 hours after midnight"}},
       4, 5, 5,
       {{15, {1, 0}}, {16, {1, 0}}, {13, {1, 0}}},
       {{28, {1, 0}}, {29, {3, 0}}}},
      {"New York, days after spring forward, at 09:00 EDT",
       "America/New_York",
       utcMs(2024, 3, 12, 13),
       {{0, "03-11 10:00"}, {23, "03-12 09:00"}},
       {{23, "03-06"}, {27, "03-10"}, {28, "03-11"}, {29, "03-12"}},
       {{utcMs(2024, 3, 6, 4, 30), "03-05 23:30 EST: before the week"},
        {utcMs(2024, 3, 6, 5), "03-06 00:00 EST: first second of the week"},
        {utcMs(2024, 3, 10, 4, 30), "03-09 23:30 EST"},
        {utcMs(2024, 3, 10, 5, 30), "03-10 00:30 EST"},
        {utcMs(2024, 3, 11, 3, 30), "03-10 23:30 EDT"},
        {utcMs(2024, 3, 11, 4, 30), "03-11 00:30 EDT"}},
       0, 5, 6,
       {},
       {{22, {1, 0}}, {23, {1, 0}}, {26, {1, 0}}, {27, {2, 0}}, {28, {1, 0}}}},
      {"New York, fall back day (25 hours), at 10:30 EST",
       "America/New_York",
       utcMs(2024, 11, 3, 15, 30),
       // 01:00 shows twice.
       {{0, "11-02 12:00"}, {12, "11-03 00:00"}, {13, "11-03 01:00"}, {14, "11-03 01:00"}, {15, "11-03 02:00"},
        {23, "11-03 10:00"}},
       {{0, "10-05"}, {26, "10-31"}, {27, "11-01"}, {29, "11-03"}},
       {{utcMs(2024, 11, 3, 3, 59, 59, 999), "11-02 23:59:59.999 EDT: yesterday"},
        {utcMs(2024, 11, 3, 5, 30), "11-03 01:30 EDT"},
        {utcMs(2024, 11, 3, 6, 30), "11-03 01:30 EST"},
        {utcMs(2024, 11, 4, 4, 30), "11-03 23:30 EST: today, 24.5 hours after midnight"}},
       3, 4, 4,
       {{11, {1, 0}}, {13, {1, 0}}, {14, {1, 0}}},
       {{28, {1, 0}}, {29, {3, 0}}}},
      {"New York, inside the repeated hour (second 01:30)",
       "America/New_York",
       utcMs(2024, 11, 3, 6, 30),
       {{22, "11-03 01:00"}, {23, "11-03 01:00"}, {21, "11-03 00:00"}, {0, "11-02 03:00"}},
       {{29, "11-03"}},
       {{utcMs(2024, 11, 3, 5, 45), "01:45 EDT: the first 01:00 hour"},
        {utcMs(2024, 11, 3, 6, 10), "01:10 EST: the current hour"}},
       2, 2, 2,
       {{22, {1, 0}}, {23, {1, 0}}},
       {{29, {2, 0}}}},
      {"Berlin, last Sunday of March (02:00 CET becomes 03:00 CEST), at 12:00 CEST",
       "Europe/Berlin",
       utcMs(2024, 3, 31, 10),
       {{0, "03-30 12:00"}, {12, "03-31 00:00"}, {13, "03-31 01:00"}, {14, "03-31 03:00"}, {23, "03-31 12:00"}},
       {{0, "03-02"}, {29, "03-31"}},
       {{utcMs(2024, 3, 30, 22, 59, 59, 999), "03-30 23:59:59.999 CET: yesterday"},
        {utcMs(2024, 3, 30, 23), "03-31 00:00 CET: today"},
        {utcMs(2024, 3, 31, 21, 30), "03-31 23:30 CEST: later today"},
        {utcMs(2024, 3, 31, 22, 30), "04-01 00:30 CEST: tomorrow"}},
       3, 4, 4,
       {{11, {1, 0}}, {12, {1, 0}}},
       {{28, {1, 0}}, {29, {2, 0}}}},
      {"Berlin, day after the last Sunday of October (25-hour day), at 08:00 CET",
       "Europe/Berlin",
       utcMs(2024, 10, 28, 7),
       {{0, "10-27 09:00"}, {23, "10-28 08:00"}},
       {{27, "10-26"}, {28, "10-27"}, {29, "10-28"}},
       {{utcMs(2024, 10, 26, 21, 30), "10-26 23:30 CEST"},
        {utcMs(2024, 10, 26, 22, 30), "10-27 00:30 CEST"},
        {utcMs(2024, 10, 27, 22, 30), "10-27 23:30 CET"},
        {utcMs(2024, 10, 27, 23), "10-28 00:00 CET: today"}},
       1, 4, 4,
       {{14, {1, 0}}, {15, {1, 0}}},
       {{27, {1, 0}}, {28, {2, 0}}, {29, {1, 0}}}},
      {"Sao Paulo 2018, midnight skipped (00:00 -03 becomes 01:00 -02), at 12:00",
       "America/Sao_Paulo",
       utcMs(2018, 11, 4, 14),
       {{0, "11-03 12:00"}, {11, "11-03 23:00"}, {12, "11-04 01:00"}, {23, "11-04 12:00"}},
       {{28, "11-03"}, {29, "11-04"}},
       {{utcMs(2018, 11, 4, 2, 59, 59, 999), "11-03 23:59:59.999 -03: yesterday"},
        {utcMs(2018, 11, 4, 3), "11-04 01:00 -02: first second of today"}},
       1, 2, 2,
       {{11, {1, 0}}, {12, {1, 0}}},
       {{28, {1, 0}}, {29, {1, 0}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Constructed inside the loop, so the zone is in force while the snapshot is computed and is
    // restored before the next case sets its own.
    ZoneGuard zone(c.zone);
    TempDir dir;
    std::vector<ParseRecord> records;
    // The explanation doubles as the assignment id of the record.
    for (const auto& [t, why] : c.completed) records.push_back(rec(why, "completed", t));
    auto snap = storeWith(dir.path() / "agent-history.json", records)->Snapshot(atMs(c.now));
    // Both sizes are asserted before the labels are read, because the indices below reach up to 23
    // and 29.
    ASSERT_EQ(snap.Last24Hours.size(), 24u);
    ASSERT_EQ(snap.Last30Days.size(), 30u);
    for (const auto& [i, label] : c.hourLabels) EXPECT_EQ(snap.Last24Hours[i].Label, label) << "hour " << i;
    for (const auto& [i, label] : c.dayLabels) EXPECT_EQ(snap.Last30Days[i].Label, label) << "day " << i;
    EXPECT_EQ(snap.TodayCompleted, c.today);
    EXPECT_EQ(snap.Last7Completed, c.last7);
    EXPECT_EQ(snap.Last30Completed, c.last30);
    // An empty map is a full check as well: in the second case the newest record is from 03-11
    // 00:30, before the window opens at 10:00, so all 24 hours must be zero.
    expectBuckets(snap.Last24Hours, c.hourly, "hourly");
    expectBuckets(snap.Last30Days, c.daily, "daily");
  }
}

}  // namespace
}  // namespace inkfold
