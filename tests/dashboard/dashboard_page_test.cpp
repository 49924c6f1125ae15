// The dashboard page in a real browser: headless Chromium loads it from a real DashboardServer on
// a loopback port, with snapshot documents scripted per request, and the rendered DOM is checked.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "dashboard/dashboard.hpp"
#include "dashboard/dashboard_server.hpp"
#include "testkit/temp_dir.hpp"

// Declared at global scope because inside the namespace it would name a different variable.
// runChromium passes it on, so the browser inherits the environment of the test process.
extern char** environ;

namespace inkfold {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kChromium = "/usr/bin/chromium";

// Snapshot documents served in turn, one per request (the last one repeats); an empty step
// makes that request fail with 500.
class ScriptedSources {
 public:
  // The answer to one poll. The fail flag acts in the history callback, so the runtime value of a
  // failing step is still handed out first.
  struct Step {
    Json runtime;
    Json history;
    bool fail = false;
  };

  // Also restarts the request count and the path log, so checks after a second page load see that
  // load alone. The script needs at least one step, since handler() uses size() - 1 as the last
  // index.
  void setScript(std::vector<Step> steps) {
    std::lock_guard lock(mu_);
    steps_ = std::move(steps);
    next_ = 0;
    paths_.clear();
  }

  // The runtime callback picks the step and the history callback reads the same one, so a request
  // must call runtime first for the two halves to match. Both lambdas hold this object's address,
  // so it must outlive the server that uses them.
  DashboardHandler handler() {
    return DashboardHandler(
        [this] {
          std::lock_guard lock(mu_);
          // next_ keeps growing past the end while the index is capped, which repeats the last
          // step and still counts requests. With one step, the second request has next_ 1 and
          // takes min(1, 0) = 0.
          current_ = std::min(next_++, steps_.size() - 1);
          return steps_[current_].runtime;
        },
        [this] {
          std::lock_guard lock(mu_);
          // Thrown with the lock held; unwinding destroys lock and releases the mutex, so the next
          // poll is not blocked.
          if (steps_[current_].fail) throw std::runtime_error("scripted failure");
          return std::make_shared<const std::string>(dumpJson(steps_[current_].history));
        });
  }

  // Stores entries in the form "GET /api/snapshot", which is the form the route check compares
  // with.
  void logRequest(const httplib::Request& req) {
    std::lock_guard lock(mu_);
    paths_.push_back(req.method + " " + req.path);
  }
  // Returns a copy, so a test can walk the list without holding the lock while the server may
  // still be logging.
  std::vector<std::string> paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }
  // Counts runtime calls since the last setScript, failing steps included, since the counter moves
  // before the history callback throws.
  size_t snapshotsServed() {
    std::lock_guard lock(mu_);
    return next_;
  }

 private:
  // Guards all the fields below, which the server's callbacks change while the test thread sets
  // scripts and reads results.
  std::mutex mu_;
  // Starts with one default step, so the capped index is valid even before setScript is called.
  std::vector<Step> steps_{Step{}};
  size_t next_ = 0;
  // Index of the step chosen by the latest runtime call; it carries the choice over to the history
  // callback.
  size_t current_ = 0;
  std::vector<std::string> paths_;
};

// Hour labels run from "03-06 09:00" at 0 through "03-06 23:00" at 14 and "03-07 00:00" at 15 to
// "03-07 08:00" at 23. Day labels run from "02-07" at 0 through "02-28" at 21 and "03-01" at 22 to
// "03-08" at 29. The formulas fit 24 hours and 30 days.
Json buckets(int count, bool hourly, std::map<int, std::pair<int, int>> counts = {}) {
  Json list = Json::array();
  for (int i = 0; i < count; ++i) {
    char label[32];
    if (hourly) {
      std::snprintf(label, sizeof(label), "03-%02d %02d:00", i < 15 ? 6 : 7, (i + 9) % 24);
    } else {
      std::snprintf(label, sizeof(label), "%02d-%02d", i < 22 ? 2 : 3, i < 22 ? i + 7 : i - 21);
    }
    // An index missing from the map becomes a bucket with zeros, so callers list just the buckets
    // that have work. The map is taken by value because operator[] needs a non-const one.
    auto [done, failed] = counts.count(i) ? counts[i] : std::pair<int, int>{0, 0};
    list.push_back(Json{{"label", label}, {"completed", done}, {"failed", failed}});
  }
  return list;
}

Json record(const std::string& id, const std::string& file, const std::string& status, const std::string& code,
            int64_t completedAt, int64_t durationMs) {
  Json r{{"assignment_id", id}, {"task_id", "task-" + id}, {"filename", file}, {"status", status}};
  // The key is left out rather than sent empty, which is the case where the table shows "-" as the
  // error.
  if (!code.empty()) r["error_code"] = code;
  // Derived from the other two, so a negative duration puts the start after the completion: -5
  // gives a start 5 ms later.
  r["started_at"] = completedAt - durationMs;
  r["completed_at"] = completedAt;
  r["duration_ms"] = durationMs;
  return r;
}

ScriptedSources::Step seeded() {
  ScriptedSources::Step s;
  // The node name contains markup on purpose: the page must show the tags as text, not render
  // them.
  s.runtime = Json{{"node_name", "<b>设计部</b>-工作站-07"},
                   {"node_id", "node-7f3a"},
                   {"server_url", "https://pool.inkfold.example"},
                   {"engine", "mineru"},
                   {"engine_version", "2.1.0"},
                   {"engine_healthy", true},
                   {"active_tasks", 2},
                   {"runtime_slots", 4},
                   {"approved_slots", 4}};
  const int64_t t = 1741338000000;  // 2025-03-07 09:00 UTC
  // One row per status, with edge cases mixed in. README has no extension and a5 no name at all,
  // a4 has a negative duration, and a6 has a status the page has no label for and a completion
  // time of 0, which is shown as "-".
  Json recent = Json::array({
      record("a1", "季度报告.pdf", "completed", "", t, 61000),
      record("a2", "slides.pptx", "failed", "engine_execution_failed", t - 60000, 59999),
      record("a3", "archive.tar.gz", "cancelled", "", t - 120000, 1500),
      record("a4", "README", "superseded", "", t - 180000, -5),
      record("a5", "", "interrupted", "", t - 240000, 150000),
      record("a6", "扫描件.jpeg", "paused", "", 0, 800),
  });
  // The peak is 10 in bucket 9, so the 5 in bucket 15 is drawn at 50%. Eight of the 48 values are
  // not zero: 3, 10, 1, 5, 2, 8, 4 and 1. The bar counts in the first test rest on these numbers.
  std::map<int, std::pair<int, int>> hours{{2, {3, 0}}, {9, {10, 1}}, {15, {5, 2}}, {21, {8, 0}}, {23, {4, 1}}};
  std::map<int, std::pair<int, int>> days{{3, {6, 1}}, {12, {9, 0}}, {20, {14, 2}}, {27, {11, 1}}, {29, {12, 1}}};
  // The totals give the success rate the page must work out itself: 128 / (128 + 7) = 94.8%, over
  // 135 finished tasks.
  s.history = Json{{"total_completed", 128},
                   {"total_failed", 7},
                   {"today_completed", 12},
                   {"last_7_days_completed", 64},
                   {"last_30_days_completed", 120},
                   {"last_24_hours", buckets(24, true, hours)},
                   {"last_30_days", buckets(30, false, days)},
                   {"recent", recent}};
  return s;
}

// A plausible working day, for the pictures in the docs.
ScriptedSources::Step showcase() {
  // Starts from the seeded step and replaces the name, both charts and the table; the runtime
  // state and the totals stay as they were.
  ScriptedSources::Step s = seeded();
  s.runtime["node_name"] = "设计部-工作站-07";
  std::map<int, std::pair<int, int>> hours, days;
  const int hourly[24] = {0, 0, 1, 0, 0, 0, 0, 0, 2, 5, 7, 6, 3, 4, 8, 9, 7, 6, 4, 2, 1, 0, 3, 5};
  // One failure falls in each of buckets 3, 10 and 17, where i % 7 is 3.
  for (int i = 0; i < 24; ++i) hours[i] = {hourly[i], i % 7 == 3 ? 1 : 0};
  // Two days in seven get a low base, like a weekend. Day 4 gives 28 % 11 + 6 = 12 completed and 2
  // failed; day 5 gives 35 % 11 + 1 = 3 completed and none failed.
  for (int i = 0; i < 30; ++i) days[i] = {(i * 7) % 11 + (i % 7 < 5 ? 6 : 1), i % 9 == 4 ? 2 : (i % 13 == 0 ? 1 : 0)};
  s.history["last_24_hours"] = buckets(24, true, hours);
  s.history["last_30_days"] = buckets(30, false, days);
  Json recent = Json::array();
  const int64_t t = 1741338000000;
  recent.push_back(record("b1", "2024 年度财务报告.pdf", "completed", "", t, 84000));
  recent.push_back(record("b2", "产品手册-v3.docx", "completed", "", t - 260000, 23400));
  recent.push_back(record("b3", "会议纪要.pptx", "failed", "engine_execution_failed", t - 610000, 4100));
  recent.push_back(record("b4", "扫描合同-0317.png", "completed", "", t - 1200000, 12800));
  recent.push_back(record("b5", "研究报告.pdf", "superseded", "", t - 1800000, 31000));
  recent.push_back(record("b6", "报价单.xlsx", "completed", "", t - 2400000, 9600));
  s.history["recent"] = recent;
  return s;
}

ScriptedSources::Step empty() {
  ScriptedSources::Step s;
  // Two active tasks against zero approved slots make the slot bar face a division by zero, and
  // the empty strings make the page fall back to its placeholder texts.
  s.runtime = Json{{"node_name", ""},          {"server_url", ""},    {"engine", ""},
                   {"engine_version", ""},     {"engine_healthy", false}, {"active_tasks", 2},
                   {"runtime_slots", 0},       {"approved_slots", 0}};
  // The buckets are present but all zero, while "recent" is null instead of an empty array; the
  // page must treat that as no records.
  s.history = Json{{"total_completed", 0},        {"total_failed", 0},           {"today_completed", 0},
                   {"last_7_days_completed", 0}, {"last_30_days_completed", 0}, {"last_24_hours", buckets(24, true)},
                   {"last_30_days", buckets(30, false)}, {"recent", nullptr}};
  return s;
}

// Runs Chromium headless with `args`, its standard output into `out`; ends its whole process
// group if it outlives `limit`.
bool runChromium(const std::vector<std::string>& args, const fs::path& out, std::chrono::seconds limit) {
  std::vector<std::string> argv{kChromium,
                                "--headless",
                                "--no-sandbox",
                                "--disable-gpu",
                                "--disable-dev-shm-usage",
                                "--disable-quic",
                                "--no-first-run",
                                "--disable-background-networking",
                                "--disable-component-update",
                                "--disable-sync",
                                "--disable-extensions",
                                "--hide-scrollbars",
                                // No name is resolved but the loopback address the test serves on.
                                "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1",
                                "--lang=zh-CN"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  // The pointers refer to the strings inside argv, so argv must be complete before this loop and
  // must stay unchanged until the spawn.
  for (auto& a : argv) cargv.push_back(a.data());
  // posix_spawn finds the end of the argument list by this null pointer.
  cargv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Standard error goes to a sibling file ending in ".err", which the callers print when the run
  // fails. Keeping it apart stops browser messages from mixing with the dumped DOM.
  posix_spawn_file_actions_addopen(&actions, 2, (out.string() + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // With group id 0 the child leads a new process group whose id equals its pid. The later
  // kill(-pid) then reaches the browser's helpers without hitting the test process.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, kChromium, &actions, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself; on failure there is no child, so nothing is left
  // to wait for or kill.
  if (rc != 0) return false;

  // Wait for the exit without reaping, so the group id stays ours until its helpers are ended.
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool timedOut = false;
  while (true) {
    // Zeroed on each round because waitid with WNOHANG also returns 0 while the child is still
    // running. A si_pid that stayed 0 tells that case from a real exit.
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      timedOut = true;
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  // Sent after a normal exit too, to end helpers that outlived the browser. The leader has then
  // already exited, so its status is not changed; after a timeout this is what ends it.
  kill(-pid, SIGKILL);
  int status = 0;
  // Reaps the child and fetches the real status, which the loop above left in place.
  waitpid(pid, &status, 0);
  if (timedOut) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A file that cannot be opened gives an empty string, so a browser run without output shows up as
// an empty DOM.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Counts matches that do not overlap, since the search resumes after the whole needle. The needle
// must not be empty: the position would then never advance and the loop would not end.
size_t countOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) ++n;
  return n;
}

// The text inside the element with `id` (no nested elements).
std::string textOf(const std::string& dom, const std::string& id) {
  // Captures up to the next "<", so the result is serialised HTML in which "<b>" reads
  // "&lt;b&gt;". A missing element gives a marker with its id, which keeps it apart from an
  // element with empty text.
  std::smatch m;
  std::regex re("id=\"" + id + "\"[^>]*>([^<]*)<");
  return std::regex_search(dom, m, re) ? m[1].str() : "<missing " + id + ">";
}

// The opening tag of the element with `id`.
std::string tagOf(const std::string& dom, const std::string& id) {
  // [^>]* keeps the match inside a single tag, so the attributes may come in any order around the
  // id. The result is empty when no tag has the id.
  std::smatch m;
  std::regex re("<[a-z0-9]+ [^>]*id=\"" + id + "\"[^>]*>");
  return std::regex_search(dom, m, re) ? m[0].str() : "";
}

// The markup between the opening tag of `id` and the start of the element named `until`.
std::string between(const std::string& dom, const std::string& id, const std::string& untilId) {
  // The slice begins at the id attribute itself and ends just before the second one, so parts of
  // both opening tags are included. It is empty if either id is missing or the second does not
  // follow the first.
  size_t a = dom.find("id=\"" + id + "\"");
  size_t b = dom.find("id=\"" + untilId + "\"", a);
  return a == std::string::npos || b == std::string::npos ? "" : dom.substr(a, b - a);
}

// Each test gets its own server, script and temporary directory. A test passes its steps to
// dumpDom, which loads the page in a new browser process, and then checks the returned markup and
// what sources_ recorded.
class DashboardPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp, and the test body does not run. TearDown still does, with
    // server_ null, where reset() does nothing.
    if (!fs::exists(kChromium)) GTEST_SKIP() << "headless Chromium (" << kChromium << ") is not installed; "
                                             << "scripts/deps.sh installs it";
    dir_ = tmp_.path();
    DashboardServerOptions options;
    // Port 0 lets the system pick a free port, so parallel runs do not collide; url() asks the
    // server which one it got.
    options.port = 0;
    options.onRequest = [this](const httplib::Request& req, const httplib::Response&) { sources_.logRequest(req); };
    auto server = DashboardServer::start(sources_.handler(), options);
    ASSERT_TRUE(server.has_value()) << server.error().message();
    server_ = std::move(*server);
  }
  // Destroys the server while sources_, which its callbacks point to, is still alive.
  void TearDown() override { server_.reset(); }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->port()) + "/"; }

  // Loads the page and lets `virtualMs` of page time pass (fetches pause that clock, so every
  // poll due in that time completes), then returns the DOM.
  std::string dumpDom(std::vector<ScriptedSources::Step> script, int virtualMs) {
    // The script goes in before the browser starts, so the first request already gets step 0.
    sources_.setScript(std::move(script));
    fs::path out = dir_ / "dom.html";
    // A new profile directory for each run keeps cache and other browser state from one load out
    // of the next.
    fs::path profile = dir_ / ("profile-" + std::to_string(runs_++));
    // The budget is page time, whereas the 90 s limit is real time and covers the browser's start
    // as well.
    bool ok = runChromium({"--user-data-dir=" + profile.string(), "--virtual-time-budget=" + std::to_string(virtualMs),
                           "--dump-dom", url()},
                          out, 90s);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a string.
    EXPECT_TRUE(ok) << readAll(out.string() + ".err");
    return readAll(out);
  }

  void screenshot(const fs::path& png, int width, int height) {
    sources_.setScript({showcase()});
    fs::path profile = dir_ / ("profile-" + std::to_string(runs_++));
    // Two seconds of page time end before the poll at 5 s, so the picture shows the result of the
    // first one.
    bool ok = runChromium({"--user-data-dir=" + profile.string(), "--virtual-time-budget=2000",
                           "--window-size=" + std::to_string(width) + "," + std::to_string(height),
                           "--screenshot=" + png.string(), url()},
                          dir_ / "shot.txt", 90s);
    EXPECT_TRUE(ok) << readAll(dir_ / "shot.txt.err");
  }

  testkit::TempDir tmp_;
  ScriptedSources sources_;
  std::unique_ptr<DashboardServer> server_;
  fs::path dir_;
  // Numbers the profile directories; shared by dumpDom and screenshot, so their names never clash
  // within a test.
  int runs_ = 0;
};

TEST_F(DashboardPageTest, SeededSnapshotIsDrawnAsTextAndNothingLeavesForAnotherOrigin) {
  // Polls at 0 s and 5 s.
  std::string dom = dumpDom({seeded()}, 6000);
  ASSERT_FALSE(dom.empty());

  // Top bar, header band, sync note.
  EXPECT_NE(dom.find("<title>INKFOLD Agent 本地解析统计</title>"), std::string::npos);
  EXPECT_NE(dom.find("节点工作台"), std::string::npos);
  EXPECT_NE(dom.find("本地服务运行中"), std::string::npos);
  EXPECT_EQ(textOf(dom, "node-title"), "&lt;b&gt;设计部&lt;/b&gt;-工作站-07");  // text, never markup
  EXPECT_EQ(countOf(dom, "<b>设计部"), 0u);
  EXPECT_EQ(textOf(dom, "server-url"), "https://pool.inkfold.example");
  EXPECT_EQ(textOf(dom, "join-state"), "已接入资源池");
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the time
  // after it open.
  EXPECT_EQ(textOf(dom, "sync").rfind("最后同步 ", 0), 0u) << textOf(dom, "sync");
  EXPECT_NE(tagOf(dom, "banner").find("hidden"), std::string::npos);

  // Runtime cards.
  EXPECT_EQ(textOf(dom, "rt-name"), "&lt;b&gt;设计部&lt;/b&gt;-工作站-07");
  EXPECT_EQ(textOf(dom, "rt-name-note"), "已注册到资源池");
  EXPECT_EQ(textOf(dom, "rt-health"), "在线 / 引擎健康");
  EXPECT_NE(tagOf(dom, "rt-dot").find("dot ok"), std::string::npos);
  EXPECT_EQ(textOf(dom, "rt-health-note"), "任务领取正常");
  EXPECT_EQ(textOf(dom, "rt-engine"), "mineru 2.1.0");
  EXPECT_EQ(textOf(dom, "rt-engine-note"), "MinerU 能力已发现");
  EXPECT_EQ(textOf(dom, "rt-slots"), "2 / 4");
  EXPECT_EQ(textOf(dom, "rt-slots-note"), "资源池批准 4 个槽位");
  // Two active tasks of four approved slots.
  EXPECT_NE(tagOf(dom, "rt-slots-bar").find("width: 50%"), std::string::npos) << tagOf(dom, "rt-slots-bar");

  // Metric cards.
  EXPECT_EQ(textOf(dom, "m-total-completed"), "128");
  EXPECT_EQ(textOf(dom, "m-today"), "12");
  EXPECT_EQ(textOf(dom, "m-7"), "64");
  EXPECT_EQ(textOf(dom, "m-30"), "120");
  EXPECT_EQ(textOf(dom, "m-total-failed"), "7");
  EXPECT_EQ(textOf(dom, "m-rate"), "94.8%");
  EXPECT_EQ(textOf(dom, "m-rate-note"), "135 个终态任务");

  // Charts: two bars per bucket, scaled to the chart's peak with a 2 % floor, hover text, and
  // axis labels under every 4th (24 buckets) or 5th (30 buckets) bucket and the last.
  std::string hours = between(dom, "chart-hours", "axis-hours");
  std::string hourAxis = between(dom, "axis-hours", "chart-days");
  std::string days = between(dom, "chart-days", "axis-days");
  std::string dayAxis = between(dom, "axis-days", "recent-count");
  // The closing quote is left out of the needle so that buckets with further classes are counted
  // too.
  EXPECT_EQ(countOf(hours, "class=\"bucket"), 24u);
  EXPECT_EQ(countOf(hours, "class=\"bar ok\""), 24u);
  EXPECT_EQ(countOf(hours, "class=\"bar bad\""), 24u);
  EXPECT_EQ(countOf(days, "class=\"bucket"), 30u);
  EXPECT_EQ(countOf(days, "class=\"bar "), 60u);
  EXPECT_EQ(countOf(hours, "height: 100%"), 1u);  // 10, the peak
  EXPECT_EQ(countOf(hours, "height: 50%"), 1u);   // 5 of 10
  EXPECT_EQ(countOf(hours, "height: 2%"), 48u - 8u);  // eight bars are not 0
  EXPECT_EQ(countOf(days, "height: 100%"), 1u);   // 14
  // Bucket 9 is labelled (9 + 9) % 24 = 18 o'clock on the first day and holds the pair {10, 1}.
  EXPECT_NE(hours.find("<b>03-06 18:00</b><span>成功 10</span> · <span>失败 1</span>"), std::string::npos);
  EXPECT_EQ(countOf(hourAxis, "<i>"), 7u);        // 0, 4, 8, 12, 16, 20 and 23
  EXPECT_NE(hourAxis.find("<i>09:00</i>"), std::string::npos);
  EXPECT_NE(hourAxis.find("<i>08:00</i>"), std::string::npos);  // the last
  EXPECT_EQ(countOf(dayAxis, "<i>"), 7u);          // 0, 5, 10, 15, 20, 25 and 29
  EXPECT_NE(dayAxis.find("<i>02-07</i>"), std::string::npos);
  EXPECT_NE(dayAxis.find("<i>03-08</i>"), std::string::npos);

  // Recent table.
  EXPECT_EQ(textOf(dom, "recent-count"), "6 条记录");
  EXPECT_NE(tagOf(dom, "recent-empty").find("hidden"), std::string::npos);
  EXPECT_EQ(tagOf(dom, "recent-table").find("hidden"), std::string::npos);
  std::string rows = between(dom, "recent-rows", "recent-empty");
  // The duration cells show where the unit changes: 59999 ms stays in seconds and rounds to 60.0,
  // while 61000 ms becomes 1.0 minutes. The -5 ms of a4 is shown as 0.0 seconds.
  for (const char* cell : {"<span class=\"ext\">PDF</span>季度报告.pdf", "<span class=\"ext\">PPTX</span>slides.pptx",
                           "<span class=\"ext\">GZ</span>archive.tar.gz", "<span class=\"ext\">READ</span>README",
                           "<span class=\"ext\">DOC</span>-", "<span class=\"ext\">JPEG</span>扫描件.jpeg",
                           "<span class=\"badge ok\">成功</span>", "<span class=\"badge bad\">失败</span>",
                           "<span class=\"badge bad\">已取消</span>", "<span class=\"badge bad\">已失效</span>",
                           "<span class=\"badge bad\">已中断</span>", "<span class=\"badge neutral\">paused</span>",
                           ">1.0 分钟<", ">60.0 秒<", ">1.5 秒<", ">0.0 秒<", ">2.5 分钟<", ">0.8 秒<",
                           ">engine_execution_failed<", "<span class=\"ext\">PDF</span>季度报告.pdf</td>", "<td class=\"num\" data-label=\"完成时间\">-</td>"}) {
    EXPECT_NE(rows.find(cell), std::string::npos) << cell;
  }
  EXPECT_EQ(countOf(rows, "<tr>"), 6u);
  // Five of the six records carry no error code; a2 is the one that does.
  EXPECT_EQ(countOf(rows, "<td class=\"err\" data-label=\"错误原因\">-</td>"), 5u);
  // The browser's own locale format, such as "2025/3/7 09:00:00" or "3/7/2025, 9:00:00 AM".
  std::regex localTime(R"(<td class="num" data-label="完成时间">[0-9/.-]{8,10},? \d{1,2}:\d{2}:\d{2}( [AP]M)?</td>)");
  // Five again, for another reason: a6 has completion time 0 and shows "-" instead of a date.
  EXPECT_EQ(std::distance(std::sregex_iterator(rows.begin(), rows.end(), localTime), std::sregex_iterator()), 5);

  // The page itself names no other place to load from...
  const std::string page(k_embedded_page_html);
  for (const char* needle : {"http:", "https:", "src=", "href=", "url(", "@import", "<link", "<img", "<iframe",
                             "<object", "<embed", "action="}) {
    EXPECT_EQ(page.find(needle), std::string::npos) << needle;
  }
  // ...and the rendered page neither (a snapshot value with a URL stays text).
  std::regex external(R"((src|href|action)\s*=)");
  EXPECT_FALSE(std::regex_search(dom, external));
  // The seeded server_url is the single place where such an address may appear in the rendered
  // page.
  EXPECT_EQ(countOf(dom, "https://"), 1u);  // the coordinator's address, as text
  // Every request that reached the server is one of the two routes, from the page alone.
  auto paths = sources_.paths();
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths.front(), "GET /");
  // /favicon.ico is allowed because browsers ask for it on their own, without the page naming it.
  for (const auto& p : paths) EXPECT_TRUE(p == "GET /" || p == "GET /api/snapshot" || p == "GET /favicon.ico") << p;
  // The 6000 ms budget takes in the polls at 0 s and 5 s but not the one at 10 s.
  EXPECT_EQ(sources_.snapshotsServed(), 2u);  // at 0 s and 5 s

  // Screenshots for the docs, when asked for.
  if (const char* shots = std::getenv("INKFOLD_DASHBOARD_SCREENSHOT_DIR")) {
    screenshot(fs::path(shots) / "dashboard.png", 1280, 1330);
    screenshot(fs::path(shots) / "dashboard-narrow.png", 420, 2800);
  }
}

TEST_F(DashboardPageTest, EmptyHistoryAndIdleNode) {
  // One second of page time is enough for the first poll and ends before the second.
  std::string dom = dumpDom({empty()}, 1000);
  ASSERT_FALSE(dom.empty());
  EXPECT_EQ(textOf(dom, "node-title"), "本地解析节点");
  EXPECT_EQ(textOf(dom, "server-url"), "-");
  EXPECT_EQ(textOf(dom, "join-state"), "等待接入");
  EXPECT_EQ(textOf(dom, "rt-name"), "-");
  EXPECT_EQ(textOf(dom, "rt-name-note"), "等待注册");
  EXPECT_EQ(textOf(dom, "rt-health"), "引擎异常或正在启动");
  EXPECT_NE(tagOf(dom, "rt-dot").find("dot bad"), std::string::npos);
  EXPECT_EQ(textOf(dom, "rt-health-note"), "暂不领取新任务");
  EXPECT_EQ(textOf(dom, "rt-engine"), "-");
  EXPECT_EQ(textOf(dom, "rt-engine-note"), "等待发现解析引擎");
  EXPECT_EQ(textOf(dom, "rt-slots"), "2 / 0");
  EXPECT_EQ(textOf(dom, "rt-slots-note"), "资源池批准 0 个槽位");
  // Zero approved slots must give a width of 0%, although two tasks are active.
  EXPECT_NE(tagOf(dom, "rt-slots-bar").find("width: 0%"), std::string::npos) << tagOf(dom, "rt-slots-bar");
  // With no finished tasks there is no rate to compute, so a dash stands in place of a percentage.
  EXPECT_EQ(textOf(dom, "m-rate"), "-");
  EXPECT_EQ(textOf(dom, "m-rate-note"), "0 个终态任务");
  // All values are zero, so each of the 24 × 2 bars gets the 2% floor; the day chart has 30 × 2.
  EXPECT_EQ(countOf(between(dom, "chart-hours", "axis-hours"), "height: 2%"), 48u);
  EXPECT_EQ(countOf(between(dom, "chart-days", "axis-days"), "height: 2%"), 60u);
  EXPECT_EQ(textOf(dom, "recent-count"), "0 条记录");
  EXPECT_EQ(textOf(dom, "recent-empty"), "暂无解析记录，完成任务后将在这里显示。");
  EXPECT_EQ(tagOf(dom, "recent-empty").find("hidden"), std::string::npos);
  EXPECT_NE(tagOf(dom, "recent-table").find("hidden"), std::string::npos);
}

TEST_F(DashboardPageTest, APauseShowsItsReason) {
  struct Case {
    Json pause;
    std::string note;  // the start of the line under the engine's state
  };
  // A pause without an end time shows the reason alone. With one, a time follows the comma in the
  // browser's own format, so the text is compared up to there. A reason the page does not know is
  // shown as escaped text, and paused false leaves the normal note.
  const Case cases[] = {
      {Json{{"paused", true}, {"reason", "programs"}, {"until", nullptr}}, "已暂停：指定程序运行中"},
      {Json{{"paused", true}, {"reason", "manual"}, {"until", 1700000000000}}, "已暂停：手动暂停，"},
      {Json{{"paused", true}, {"reason", "<b>new</b>"}, {"until", nullptr}}, "已暂停：&lt;b&gt;new&lt;/b&gt;"},
      {Json{{"paused", false}, {"reason", ""}, {"until", nullptr}}, "任务领取正常"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so that the pause is the sole difference from the seeded page.
    ScriptedSources::Step step = seeded();
    step.runtime["pause"] = c.pause;
    std::string dom = dumpDom({step}, 1000);
    EXPECT_EQ(textOf(dom, "rt-health-note").rfind(c.note, 0), 0u) << textOf(dom, "rt-health-note");
  }
}

TEST_F(DashboardPageTest, GpusShowTheirFreeAndTotalMemory) {
  ScriptedSources::Step step = seeded();
  // The page divides by 2^30: 8589934592 gives 8.0, 5583457484 gives 5.2 and 16106127360 gives
  // 15.0. Zero free bytes must print as 0.0 rather than be left out, and the angle brackets in the
  // first name must come out escaped.
  step.runtime["gpus"] = Json::array({Json{{"index", 0}, {"name", "NVIDIA <RTX> 4060"}, {"total_bytes", 8589934592LL},
                                           {"free_bytes", 5583457484LL}},
                                      Json{{"index", 1}, {"name", "T4"}, {"total_bytes", 16106127360LL}, {"free_bytes", 0}}});
  std::string dom = dumpDom({step}, 1000);
  // The GPU list takes the place of the engine note that the seeded step shows without GPUs.
  EXPECT_EQ(textOf(dom, "rt-engine-note"),
            "GPU 0 NVIDIA &lt;RTX&gt; 4060 · 空闲 5.2 / 8.0 GB；GPU 1 T4 · 空闲 0.0 / 15.0 GB");
}

TEST_F(DashboardPageTest, FailedPollKeepsFiguresAndTheNextGoodPollClearsTheBanner) {
  ScriptedSources::Step failing;
  // The runtime and history of this step stay null; neither reaches the page, because the history
  // callback throws and the request ends with 500.
  failing.fail = true;
  ScriptedSources::Step later = seeded();
  // One more than the seeded 128, so the last check can tell fresh figures from kept ones.
  later.history["total_completed"] = 129;

  // Polls at 0 s and 5 s: the second one fails.
  std::string dom = dumpDom({seeded(), failing}, 7000);
  EXPECT_EQ(sources_.snapshotsServed(), 2u);
  EXPECT_EQ(textOf(dom, "banner"), "数据加载失败：HTTP 500");
  EXPECT_EQ(tagOf(dom, "banner").find("hidden"), std::string::npos);
  EXPECT_EQ(textOf(dom, "sync"), "同步异常");
  // The figures of the first poll stay on the page while the banner reports the error.
  EXPECT_EQ(textOf(dom, "m-total-completed"), "128");
  EXPECT_EQ(textOf(dom, "rt-slots"), "2 / 4");
  EXPECT_EQ(countOf(between(dom, "recent-rows", "recent-empty"), "<tr>"), 6u);

  // A third poll at 10 s succeeds again.
  dom = dumpDom({seeded(), failing, later}, 12000);
  EXPECT_EQ(sources_.snapshotsServed(), 3u);
  EXPECT_NE(tagOf(dom, "banner").find("hidden"), std::string::npos);
  // The banner's text must be emptied as well as hidden, so no old error remains in the DOM.
  EXPECT_EQ(textOf(dom, "banner"), "");
  EXPECT_EQ(textOf(dom, "sync").rfind("最后同步 ", 0), 0u);
  EXPECT_EQ(textOf(dom, "m-total-completed"), "129");
}

}  // namespace
}  // namespace inkfold
