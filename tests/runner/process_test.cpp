// One assignment from claim to end against a scripted coordinator and a fake object store:
// every outcome and error code, cancellation and shutdown in each phase, the work directory
// rules, and end-to-end runs of the stand-in engine on real PDF documents.
#include <gtest/gtest.h>
#include <httplib.h>
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>  // before windows.h, which would bring the old winsock.h along
#include <windows.h>
#endif

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "engine/mineru.hpp"
#include "platform/crypto.hpp"
#include "platform/file_names.hpp"
#include "platform/process.hpp"
#include "testkit/env_guard.hpp"
#include "runner/pipeline_testkit.hpp"
#include "testkit/file_mode.hpp"
#include "testkit/object_store.hpp"
#include "testkit/pdf_fixture.hpp"
#include "testkit/process_alive.hpp"
#include "testkit/sockets.hpp"

namespace inkfold {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pipelinetest::eventually;
using pipelinetest::Gate;
using pipelinetest::PipelineHarness;
using pipelinetest::record;
using testkit::RecordedRequest;
using testkit::Reply;

// The claim's Input.SHA256 and the artifact digests expected in the completion body are both built
// here, as hexadecimal text of the whole string. The two sides can therefore be compared as plain
// strings.
std::string sha256(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.hexDigest();
}

// ---- file names from the claim ----

// A claim's file name written with JSON escapes: a surrogate pair is one character, a lone
// surrogate is no text at all, and the claim is refused whole rather than named by guesswork.
TEST(WorkPathTest, FileNamesFromJsonEscapes) {
  auto claimWith = [](const std::string& escaped) {
    return decodeRecord<ClaimResponse>(R"({"assignment_id":"asg-1","input":{"filename":")" + escaped + R"("}})");
  };
  // The pair decodes to one code point: 0x10000 + (0xD83D - 0xD800) * 0x400 + (0xDE00 - 0xDC00) =
  // 0x1F600, which is F0 9F 98 80 in UTF-8. Converting the halves separately would give two
  // three-byte sequences that are not valid UTF-8.
  auto pair = claimWith("\\ud83d\\ude00 emoji.pdf");
  ASSERT_TRUE(pair.has_value()) << pair.error().message();
  EXPECT_EQ(pair->Input.Filename, "\xF0\x9F\x98\x80 emoji.pdf");
  EXPECT_EQ(safeLocalFilename(pair->Input.Filename), "\xF0\x9F\x98\x80 emoji.pdf");
  for (const char* lone : {"\\ud800.pdf", "a\\udc00.pdf", "\\ud83d\\u0041.pdf"}) {
    SCOPED_TRACE(lone);
    auto claim = claimWith(lone);
    ASSERT_FALSE(claim.has_value());
    EXPECT_NE(claim.error().message().find("surrogate"), std::string::npos) << claim.error().message();
  }
}

TEST(WorkPathTest, TruncateErrorKeepsBeginningAndEnd) {
  EXPECT_EQ(truncateError(std::nullopt), "");
  EXPECT_EQ(truncateError(Error("short")), "short");
  // 4000 bytes is the limit itself and must come back unchanged; the first table case, at 4001
  // bytes, is the shortest text that gets cut.
  std::string exact(4000, 'x');
  EXPECT_EQ(truncateError(Error(exact)), exact);

  struct Case {
    const char* name;
    std::string text;
  };
  std::string lines;
  for (int i = 0; lines.size() < 200000; ++i) lines += "line " + std::to_string(i) + " of the chatter\n";
  std::vector<Case> cases = {
      {"one byte over", std::string(4001, 'y')},
      {"long lines", "mineru execution failed: exit status 1: " + lines + "torch.OutOfMemoryError: CUDA out of memory\n"},
      {"characters at both cuts", std::string(1023, 'a') + std::string(3000, '\0') + std::string(4000, 'b') + "中文结尾"},
      {"three-byte characters only", [] {
         // Neither limit is a multiple of three, so cuts land inside characters. 1024 bytes are
         // 341 characters and one byte over, so a head cut there without regard to characters
         // would end in a broken one, and the toValidUtf8 comparison below would fail.
         std::string t;
         while (t.size() < 9000) t += "中";
         return t;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string cut = truncateError(Error(c.text));
    EXPECT_LE(cut.size(), 4000u);
    // The slack of ten bytes below the limit leaves room for the bytes given up where a cut must
    // move to a character boundary.
    EXPECT_GE(cut.size(), 3990u);  // as much of the end as fits
    EXPECT_EQ(toValidUtf8(cut), cut);
    size_t open = cut.find("[... ");
    ASSERT_NE(open, std::string::npos);
    size_t close = cut.find(" bytes left out ...]\n", open);
    ASSERT_NE(close, std::string::npos);
    std::string head = cut.substr(0, open);
    // A newline is put before the marker when the head does not end in one. It belongs to the
    // marker, not to the text, so it is taken off here if the original has another byte at that
    // position; a newline that really comes from the text stays and is counted.
    if (!head.empty() && head.back() == '\n' && c.text[head.size() - 1] != '\n') head.pop_back();
    std::string tail = cut.substr(close + std::string(" bytes left out ...]\n").size());
    // The 5 is the length of the opening "[... ", so the digits between the two fixed parts of the
    // marker are what is parsed.
    uint64_t omitted = std::stoull(cut.substr(open + 5, close - open - 5));
    // The beginning is about a kilobyte, the end is the text's own end, nothing is counted twice.
    EXPECT_GE(head.size(), 700u);
    EXPECT_LE(head.size(), 1024u);
    EXPECT_EQ(c.text.substr(0, head.size()), head);
    EXPECT_EQ(c.text.substr(c.text.size() - tail.size()), tail);
    // Head, left-out count and tail must add up to the original length. An overlap between head
    // and tail, or a count that includes the marker's own bytes, would break the sum even if each
    // part looked right.
    EXPECT_EQ(head.size() + omitted + tail.size(), c.text.size());
  }
  // The reason an engine prints last survives the cut.
  EXPECT_NE(truncateError(Error(cases[1].text)).find("CUDA out of memory"), std::string::npos);

  // A text that was shortened before (the engine's capture) counts its own left-out bytes in.
  std::string earlier = std::string(2000, 'h') + "\n" + omittedBytesLine(123456) + "\n" + std::string(5000, 't');
  std::string cut = truncateError(Error(earlier));
  size_t open = cut.find("[... ");
  uint64_t omitted = std::stoull(cut.substr(open + 5));
  // Bytes of the original still shown: the tail after the marker line plus the head before it,
  // less one for the newline inserted between head and marker. The head is all 'h' here, so that
  // newline is certain to be an inserted one.
  size_t shown = cut.size() - (cut.find("]\n") + 2) + open - 1;
  // The earlier marker line is not counted as lost text; the number it carries is added in its
  // place. Without that line the text has 7002 bytes. If the cut fills all 4000 bytes, the new
  // marker with its newlines takes 33, 3967 bytes are shown, and the count is 7002 - 3967 + 123456
  // = 126491.
  EXPECT_EQ(omitted, earlier.size() - shown - (omittedBytesLine(123456).size()) + 123456);
}

// ---- the pipeline against the fake coordinator and object store ----

struct ProcessHarness : PipelineHarness {
  testkit::FakeObjectStore store;
  // Bound to one assignment id, which is why useClaim builds a new one whenever the claim is
  // replaced.
  std::unique_ptr<testkit::FakeUploadCoordinator> uploads;
  ClaimResponse claim = pipelinetest::makeClaim();
  // Two pages, in step with the "1 of 2" and "2 of 2" records that writeOutputs sends. A test that
  // assigns another document must also store it again and call useClaim, or the claim's size and
  // digest no longer match the download.
  std::string input = testkit::makePdf({"first page", "second page"});
  // The context handed to process and the function that ends it. Calling agent.second() is how the
  // tests play the shutdown of the agent.
  std::pair<Context, CancelFunc> agent = Context::withCancel(Context::background());
  // Atomic because a test or engine script sets it while the coordinator's renewal handler reads
  // it.
  std::atomic<bool> cancelOnRenew{false};
  // Counts the renewals answered with a cancellation, not those answered with an error. The
  // kBeforeCompletion hold waits on it to know that the request has been handed out.
  std::atomic<int> cancelAnswers{0};
  // A plain string shared with the handler, so it has to be set before cancelOnRenew: the handler
  // looks at it only after it has seen the flag.
  std::string renewError;  // a code answered by every renewal once cancelOnRenew is set

  explicit ProcessHarness(std::unique_ptr<Adapter> adapter = nullptr) : PipelineHarness(std::move(adapter)) {
    // Short enough that a cancellation or error set by a test is met by the next renewal within
    // milliseconds.
    runner->leaseRenewEvery = 3ms;
    // Renewals succeed until the test asks for a cancellation (or an error).
    coordinator.route("POST", pipelinetest::assignmentPath(claim.AssignmentID, "/renew"), [this](const RecordedRequest&) {
      if (!cancelOnRenew) return Reply::json(200, R"({"cancel_requested":false})");
      // A superseded lease is answered as a conflict, any other code as 401. This comes before the
      // counter, so cancelAnswers stays at zero in the error scenarios.
      if (!renewError.empty()) return Reply::apiError(renewError == "assignment_superseded" ? 409 : 401, renewError, "x");
      ++cancelAnswers;
      return Reply::json(200, R"({"cancel_requested":true})");
    });
    useClaim(claim);
    store.putObject("inputs/report.pdf", input);
    // The engine's default run: two output files and progress over two pages.
    if (engine != nullptr) {
      // Replaced by tests that script the engine themselves. It is skipped when the base harness
      // holds no scripted engine, as the engine pointer check above allows for.
      engine->script([this](const Context&, const ExecuteRequest& req) { return writeOutputsReported(req); });
    }
  }

  // Completes a claim so that its download succeeds: URL, size and digest are taken from the
  // current input. Call it after changing input, and spoil single fields only afterwards, since it
  // overwrites them. Passing the harness's own claim is fine, because the copy onto itself changes
  // nothing. The renewal route set up in the constructor stays with the id claimed there.
  void useClaim(const ClaimResponse& c) {
    claim = c;
    claim.Input.DownloadURL = store.url("inputs/report.pdf");
    claim.Input.Size = static_cast<int64_t>(input.size());
    claim.Input.SHA256 = sha256(input);
    uploads = std::make_unique<testkit::FakeUploadCoordinator>(coordinator, store, claim.AssignmentID);
  }

  static Result<ExecutionResult> writeOutputs(const ExecuteRequest& req) {
    req.Progress(record("parsing", 45, 1, 2, "page 1 of 2"));
    req.Progress(record("parsing", 90, 2, 2, "page 2 of 2"));
    fs::create_directories(req.OutputDir);
    // Binary mode keeps "\n" a single byte on Windows, which the expected size of 13 and the
    // digest rely on. The temporary stream closes at the end of the statement, so the file is
    // complete on disk before its path is returned.
    std::ofstream(fs::path(req.OutputDir) / "full.md", std::ios::binary) << "# first page\n";
    std::ofstream(fs::path(req.OutputDir) / "content_list.json", std::ios::binary) << "[]";
    ExecutionResult r;
    r.Artifacts.push_back({"markdown", "full.md", (fs::path(req.OutputDir) / "full.md").string(), "text/markdown"});
    r.Artifacts.push_back(
        {"structured_json", "content_list.json", (fs::path(req.OutputDir) / "content_list.json").string(),
         "application/json"});
    r.Metadata["engine"] = "mineru";
    r.Metadata["duration_ms"] = 12;
    return r;
  }

  // The same, handing in the result only once both records reached the coordinator (records
  // still queued when the result arrives are not reported).
  Result<ExecutionResult> writeOutputsReported(const ExecuteRequest& req) {
    // Taken before the records are sent, so the download and parsing milestones already counted do
    // not pass for the two page records. Waiting for two more is what makes the number of progress
    // calls in kThroughUpload fixed.
    size_t before = count(claim.AssignmentID, "/progress");
    auto result = writeOutputs(req);
    EXPECT_TRUE(eventually([&] { return count(claim.AssignmentID, "/progress") >= before + 2; }));
    return result;
  }

  // Blocks until the assignment has ended. The claim is read at this point, so tests change it
  // beforehand.
  void run() { runner->process(agent.first, claim); }

  // Runs process on a thread of its own; join() waits for it.
  std::thread start() {
    // The thread works on this harness, so the harness has to stay alive until the thread is
    // joined.
    return std::thread([this] { run(); });
  }

  ParseRecord historyRecord() {
    auto snap = runner->history().Snapshot(std::chrono::system_clock::now());
    // Each run must leave exactly one entry, whatever its outcome. The fallback below keeps a
    // missing entry a failed expectation instead of a read from an empty list.
    EXPECT_EQ(snap.Recent.size(), 1u);
    return snap.Recent.empty() ? ParseRecord{} : snap.Recent.front();
  }
  // Searches all requests by suffix and not by the assignment's path, so a report is also found
  // when the id is one like ".." or "a/b".
  std::vector<Json> failBodies() {
    std::vector<Json> out;
    for (auto& r : coordinator.requests()) {
      if (r.path.ends_with("/fail")) out.push_back(Json::parse(r.body));
    }
    return out;
  }
  size_t cancelledCount() {
    size_t n = 0;
    for (auto& r : coordinator.requests()) n += r.path.ends_with("/cancelled") ? 1 : 0;
    return n;
  }
  fs::path workDir() const { return fs::path(config.WorkDir) / claim.AssignmentID; }

  // Puts the controller where each signal leaves a distinct trace: 2 slots and one success banked.
  void primeCapacity() {
    // The third success is the banked one: with 2 slots reached and one success in hand, a single
    // further success gives 3. That makes a lost bank visible later. It has to run before process,
    // and only once per harness.
    capacity->Success();
    capacity->Success();
    capacity->Success();
    ASSERT_EQ(capacity->Current(), 2);
  }
  // What process told the controller, read from the trace primeCapacity set up.
  std::string capacitySignal() {
    // Reads the slot count first: 3 means a success was added to the banked one, 1 means a
    // resource failure took a slot. At 2 the bank decides, so one more success is fed in as a
    // probe: reaching 3 shows the bank intact, staying at 2 shows that a plain failure emptied it.
    // The probe changes the controller, so ask once per run; a second call after "untouched" would
    // say "success".
    if (capacity->Current() == 3) return "success";
    if (capacity->Current() == 1) return "resource failure";
    capacity->Success();
    return capacity->Current() == 3 ? "untouched" : "failure";
  }
};

struct OutcomeCase {
  const char* name;
  // Runs after the harness is primed and before process starts, so it can queue answers, spoil the
  // claim or replace the engine script.
  std::function<void(ProcessHarness&)> script;
  std::string status;
  std::string code;
  std::string capacity;
  // An empty list skips the comparison, for cases where the number of progress reports depends on
  // timing.
  std::vector<std::string> calls;  // assignment requests in order, renewals and upload URLs left out
  // A trailing '*' compares only the text before it. Without a value, the test demands that no
  // fail report was sent at all.
  std::optional<std::string> failError;  // the fail report's "error", when one is sent
  bool retryable = true;
};

std::vector<std::string> pipelineCalls(ProcessHarness& h) {
  std::vector<std::string> out;
  for (auto& c : h.calls(h.claim.AssignmentID)) {
    // Upload URL requests are dropped so that the expected lists hold only the steps named in the
    // table; a position of 0 makes rfind a prefix test.
    if (c.rfind("/output-", 0) == 0) continue;
    out.push_back(c);
  }
  return out;
}

// The five reports are downloading, the start of parsing, the two pages and uploading. The sixth,
// finalizing, comes only when the upload has succeeded, so cases that get that far add it
// themselves.
const std::vector<std::string> kThroughUpload = {"/start", "/progress", "/progress", "/progress", "/progress",
                                                 "/progress"};

std::vector<std::string> plus(std::vector<std::string> a, std::vector<std::string> b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Result<ExecutionResult> engineFails(const ExecuteRequest&, Error err) { return std::unexpected(std::move(err)); }

TEST(AssignmentProcessTest, OutcomeAndErrorCodeTable) {
  const std::string start = "/start";
  std::vector<OutcomeCase> cases = {
      {"completed", [](ProcessHarness&) {}, "completed", "", "success",
       plus(kThroughUpload, {"/progress", "/complete"}), std::nullopt},
      {"start refused", [](ProcessHarness& h) {
         // A refused start ends the assignment at once: no progress, no work directory and no fail
         // report, only a log record and the history entry.
         h.coordinator.enqueue("POST", pipelinetest::assignmentPath("asg-1", "/start"),
                               Reply::apiError(409, "invalid_state", "not leased"));
       },
       "failed", "start_assignment_failed", "untouched", {"/start"}, std::nullopt},
      {"start superseded", [](ProcessHarness& h) {
         // Superseded at the start gets no status of its own, unlike at upload or completion: it
         // is recorded as failed with the same code as any other refused start.
         h.coordinator.enqueue("POST", pipelinetest::assignmentPath("asg-1", "/start"),
                               Reply::apiError(409, "assignment_superseded", "gone"));
       },
       "failed", "start_assignment_failed", "untouched", {"/start"}, std::nullopt},
      {"work directory cannot be made", [](ProcessHarness& h) {
         // A regular file now stands where the work root should be, so no directory can be made
         // below it. The system's message is not fixed, hence the "*" that accepts any text.
         ASSERT_TRUE(writeFilePrivate(h.config.WorkDir, "not a folder").has_value());
       },
       "failed", "work_directory_failed", "untouched", {"/start", "/progress", "/fail"}, "*"},
      {"input missing", [](ProcessHarness& h) { h.claim.Input.DownloadURL = h.store.url("inputs/none.pdf"); },
       "failed", "input_download_failed", "untouched", {"/start", "/progress", "/fail"},
       "download returned HTTP 404"},
      {"input digest differs", [](ProcessHarness& h) { h.claim.Input.SHA256 = sha256("other"); },
       "failed", "input_download_failed", "untouched", {"/start", "/progress", "/fail"},
       "downloaded input size or SHA-256 mismatch"},
      {"engine error", [](ProcessHarness& h) {
         h.engine->script([](const Context&, const ExecuteRequest& req) {
           // An ordinary engine error: it costs the controller its banked success but no slot.
           return engineFails(req, Error("mineru execution failed: exit status 1: bad PDF"));
         });
       },
       "failed", "engine_execution_failed", "failure", {"/start", "/progress", "/progress", "/fail"},
       "mineru execution failed: exit status 1: bad PDF"},
      {"engine out of memory", [](ProcessHarness& h) {
         h.engine->script([](const Context&, const ExecuteRequest& req) {
           // Error code and calls are the same as for the plain engine error above; the message
           // alone turns it into a resource failure and takes a slot away.
           return engineFails(req, Error("mineru execution failed: torch.OutOfMemoryError: CUDA Out Of Memory"));
         });
       },
       "failed", "engine_execution_failed", "resource failure",
       {"/start", "/progress", "/progress", "/fail"},
       "mineru execution failed: torch.OutOfMemoryError: CUDA Out Of Memory"},
      {"result transfer", [](ProcessHarness& h) {
         h.engine->script([](const Context&, const ExecuteRequest& req) {
           // The typed transfer error sits below a "run" wrapper. The code result_transfer_failed
           // therefore has to be found through the chain of causes, while the reported text keeps
           // the wrapper's prefix.
           Error inner("exit status 1: disk full");
           return engineFails(req, Error::wrap("run", Error::typedWithCause("MinerU result transfer failed: " +
                                                                               inner.message(),
                                                                           MinerUResultTransferError{inner}, inner)));
         });
       },
       "failed", "result_transfer_failed", "failure", {"/start", "/progress", "/progress", "/fail"},
       "run: MinerU result transfer failed: exit status 1: disk full"},
      {"stalled", [](ProcessHarness& h) {
         h.runner->progressEvery = 2ms;
         h.runner->progressStallTimeout = 30ms;
         h.engine->script([](const Context& ctx, const ExecuteRequest& req) -> Result<ExecutionResult> {
           // One record at page 5 of 40 and then silence until the context ends. The engine itself
           // returns only the context's error, so the stalled code and the page numbers in the
           // message have to come from the runner's own watch.
           req.Progress(record("parsing", 0, 5, 40, "page 5"));
           ctx.wait();
           return fail(*ctx.err());
         });
       },
       "failed", "parsing_progress_stalled", "failure", {}, "MinerU parsing progress stalled at 5/40 pages for *"},
      {"upload refused", [](ProcessHarness& h) {
         // Signing fails before an object is stored. The engine had finished its work, yet the
         // controller gets no success for it.
         h.coordinator.enqueue("POST", pipelinetest::assignmentPath("asg-1", "/output-upload-urls"),
                               Reply::apiError(500, "internal", "signing failed"));
       },
       "failed", "result_upload_failed", "untouched", plus(kThroughUpload, {"/fail"}), "API internal: signing failed"},
      {"upload superseded", [](ProcessHarness& h) {
         // The lease belongs to someone else by now, so the run ends as superseded and sends no
         // fail report.
         h.coordinator.enqueue("POST", pipelinetest::assignmentPath("asg-1", "/output-upload-urls"),
                               Reply::apiError(409, "assignment_superseded", "lease moved"));
       },
       "superseded", "", "untouched", kThroughUpload, std::nullopt},
      {"completion refused", [](ProcessHarness& h) {
         // Everything up to the completion went well, but the controller still sees nothing: in
         // this table a success is signalled only when the completion is accepted.
         h.coordinator.enqueue("POST", pipelinetest::assignmentPath("asg-1", "/complete"),
                               Reply::apiError(422, "invalid_artifacts", "missing markdown"));
       },
       "failed", "complete_assignment_failed", "untouched", plus(kThroughUpload, {"/progress", "/complete", "/fail"}),
       "API invalid_artifacts: missing markdown"},
      {"completion superseded", [](ProcessHarness& h) {
         h.coordinator.enqueue("POST", pipelinetest::assignmentPath("asg-1", "/complete"),
                               Reply::apiError(409, "assignment_superseded", "lease moved"));
       },
       "superseded", "", "untouched", plus(kThroughUpload, {"/progress", "/complete"}), std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessHarness h;
    h.primeCapacity();
    fs::path seenWorkDir;
    // The script comes after priming, so the capacity trace read further down holds only what the
    // run itself did.
    c.script(h);
    h.run();

    auto rec = h.historyRecord();
    EXPECT_EQ(rec.Status, c.status);
    EXPECT_EQ(rec.ErrorCode, c.code);
    EXPECT_EQ(rec.AssignmentID, "asg-1");
    EXPECT_EQ(rec.TaskID, "task-1");
    EXPECT_EQ(rec.Filename, "docs/report.pdf");
    EXPECT_LE(rec.StartedAt, rec.CompletedAt);
    EXPECT_GE(rec.DurationMS, 0);
    EXPECT_EQ(h.capacitySignal(), c.capacity);
    if (!c.calls.empty()) {
      EXPECT_EQ(pipelineCalls(h), c.calls);
    }
    // Holds for each outcome, including those that stop before a work directory exists.
    EXPECT_FALSE(fs::exists(h.workDir()));
    EXPECT_EQ(h.cancelledCount(), 0u);

    auto fails = h.failBodies();
    if (c.failError) {
      ASSERT_EQ(fails.size(), 1u);
      EXPECT_EQ(fails[0]["error_code"], c.code);
      EXPECT_EQ(fails[0]["retryable"], c.retryable);
      EXPECT_EQ(fails[0]["lease_token"], "lease-secret");
      EXPECT_EQ(fails[0]["fencing_token"], 7);
      std::string want = *c.failError;
      if (!want.empty() && want.back() == '*') {
        // A bare "*" leaves an empty prefix, which matches every message.
        EXPECT_EQ(fails[0]["error"].get<std::string>().rfind(want.substr(0, want.size() - 1), 0), 0u) << fails[0];
      } else {
        EXPECT_EQ(fails[0]["error"], want);
      }
    } else {
      EXPECT_TRUE(fails.empty());
    }

    auto startLogs = h.sink.records("start assignment failed");
    // The log is tied to the error code, so a superseded start is logged just like a refused one.
    EXPECT_EQ(startLogs.size(), c.code == "start_assignment_failed" ? 1u : 0u);
    auto completeLogs = h.sink.records("complete assignment failed");
    EXPECT_EQ(completeLogs.size(), c.code == "complete_assignment_failed" ? 1u : 0u);
    auto supersededLogs = h.sink.records("assignment superseded before upload completed");
    // Compared by case name because two cases end as superseded: the one that loses its lease at
    // completion has its upload behind it and must not log this line.
    EXPECT_EQ(supersededLogs.size(), std::string(c.name) == "upload superseded" ? 1u : 0u);
    auto doneLogs = h.sink.records("assignment completed");
    EXPECT_EQ(doneLogs.size(), c.status == "completed" ? 1u : 0u);
    if (!doneLogs.empty()) {
      EXPECT_EQ(doneLogs[0]["assignment_id"], "asg-1");
      EXPECT_EQ(doneLogs[0]["task_id"], "task-1");
    }
    // The coordinator accepts the reports in all of these cases, so a record here would mean that
    // a report was sent on an ended context or lost in another way.
    EXPECT_TRUE(h.sink.records("report assignment failure failed").empty());
    EXPECT_TRUE(h.sink.records("report assignment progress failed").empty());
  }
}

TEST(AssignmentProcessTest, SuccessfulAssignmentEndToEndOfThePipeline) {
  ProcessHarness h;
  fs::path workDir;
  unsigned workMode = 0;
  h.engine->script([&](const Context&, const ExecuteRequest& req) -> Result<ExecutionResult> {
    // Path and mode are captured while the engine runs, because the directory is gone once process
    // returns.
    workDir = fs::path(req.InputPath).parent_path();
    workMode = testkit::fileMode(workDir) & 0777;
    // The claim names the file "docs/report.pdf"; only the last component becomes the local name,
    // with no "docs" folder in between.
    EXPECT_EQ(fs::path(req.InputPath).filename(), "report.pdf");
    EXPECT_EQ(pipelinetest::eventually([&] { return fs::exists(req.InputPath); }), true);
    return h.writeOutputsReported(req);
  });
  h.run();

  EXPECT_EQ(workDir, h.workDir());
  // Modes are compared only where the file system keeps them; there the directory must be open to
  // its owner alone.
  if (testkit::accessModesKept()) {
    EXPECT_EQ(workMode, 0700u);
  }
  auto reqs = h.engine->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].OutputDir, (h.workDir() / "output").string());
  EXPECT_EQ(reqs[0].RequestConfig, R"({"parse_method":"txt"})");
  EXPECT_EQ(reqs[0].ResultFormats, (std::vector<std::string>{"markdown", "structured_json"}));

  // The engine's own 45 and 90 percent do not reach the coordinator. Pages are spread over the
  // span from 10 to 98: page 1 of 2 is 10 + 88 / 2 = 54, and page 2 of 2 is 98. Uploading and
  // finalizing share 99, so the percentage does not fall back at any step. The milestones carry no
  // page numbers.
  std::vector<pipelinetest::SentProgress> expected = {
      {"downloading", 2, 0, 0, "正在下载原始文件"},
      {"parsing", 10, 0, 0, "MinerU 正在解析，已运行 0 秒"},
      {"parsing", 54, 1, 2, "page 1 of 2"},
      {"parsing", 98, 2, 2, "page 2 of 2"},
      {"uploading", 99, 0, 0, "正在上传解析结果"},
      {"finalizing", 99, 0, 0, "正在提交解析结果"},
  };
  EXPECT_EQ(pipelinetest::progressSent(h, "asg-1"), expected);

  auto complete = h.bodies("asg-1", "/complete").at(0);
  EXPECT_EQ(complete["lease_token"], "lease-secret");
  EXPECT_EQ(complete["fencing_token"], 7);
  // Compared as a whole, so an extra field such as the local path or the content type would fail.
  // The sizes are those of the bytes written by writeOutputs: 13 for "# first page" with its
  // newline, 2 for "[]".
  EXPECT_EQ(complete["artifacts"],
            Json::parse(R"([{"type":"markdown","filename":"full.md","size":13,"sha256":")" + sha256("# first page\n") +
                        R"("},{"type":"structured_json","filename":"content_list.json","size":2,"sha256":")" +
                        sha256("[]") + R"("}])"));
  EXPECT_EQ(complete["engine_metadata"], Json::parse(R"({"duration_ms":12,"engine":"mineru"})"));
  EXPECT_EQ(h.store.object(testkit::FakeUploadCoordinator::objectKey("asg-1", "markdown")), "# first page\n");
  // The start request carries the lease.
  EXPECT_EQ(h.bodies("asg-1", "/start").at(0), Json::parse(R"({"lease_token":"lease-secret","fencing_token":7})"));
  EXPECT_FALSE(fs::exists(h.workDir()));
  EXPECT_EQ(h.historyRecord().Status, "completed");
}

TEST(AssignmentProcessTest, HostileAssignmentIdsAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    std::string id;
    std::string error;
  } cases[] = {
      {"a/b", "unsafe assignment id"},
      {"..\\..\\x", "unsafe assignment id"},
      {"..", "assignment work directory escapes root"},
      {".", "assignment work directory escapes root"},
  };
  // The first two ids contain a separator and are refused by their characters. The dot names
  // contain none, so they pass that check and are caught only when the resolved directory turns
  // out not to lie below the work root. That is why two messages are expected for one code.
  for (auto& c : cases) {
    SCOPED_TRACE(c.id);
    ProcessHarness h;
    h.primeCapacity();
    // Paths that the coordinator's router would see differently still get an answer.
    h.useClaim(pipelinetest::makeClaim(c.id));
    h.run();
    auto rec = h.historyRecord();
    EXPECT_EQ(rec.Status, "failed");
    EXPECT_EQ(rec.ErrorCode, "invalid_assignment_id");
    EXPECT_EQ(rec.AssignmentID, c.id);
    auto fails = h.failBodies();
    ASSERT_EQ(fails.size(), 1u);
    EXPECT_EQ(fails[0]["error_code"], "invalid_assignment_id");
    EXPECT_EQ(fails[0]["error"], c.error);
    // The id would be the same on another attempt, so the report tells the coordinator not to
    // retry.
    EXPECT_EQ(fails[0]["retryable"], false);
    // The engine did not run, so the controller must not count this as a failure.
    EXPECT_EQ(h.capacitySignal(), "untouched");
    // Nothing but the history file was written: no work root, nothing beside it.
    std::vector<std::string> entries;
    for (auto& e : fs::directory_iterator(h.dir.path())) entries.push_back(e.path().filename().string());
    EXPECT_EQ(entries, std::vector<std::string>{"agent-history.json"});
    EXPECT_TRUE(h.engine->requests().empty());
  }
}

TEST(AssignmentProcessTest, HostileInputNamesStayInsideTheWorkDirectory) {
  // Climbing paths with both kinds of separator, names without a usable last part, an embedded
  // NUL, Windows device names, trailing dots and spaces, and 304 bytes where common file systems
  // allow 255. The explicit length of 17 is needed because the string would otherwise end at the
  // NUL.
  for (std::string name : {std::string("../../../outside.pdf"), std::string("..\\..\\outside.pdf"), std::string(".."),
                           std::string("/"), std::string("C:"), std::string("x\0/../../../y.pdf", 17),
                           std::string("CON.pdf"), std::string("in/nul.txt"), std::string("report.pdf. . "),
                           std::string(300, 'a') + ".pdf", std::string("a\\b/..\\../c:d.pdf")}) {
    SCOPED_TRACE(quote(name));
    ProcessHarness h;
    // Only the name changes; URL, size and digest stay right, so the download succeeds and the run
    // depends on the local name alone.
    h.claim.Input.Filename = name;
    std::string inputPath;
    h.engine->script([&](const Context&, const ExecuteRequest& req) -> Result<ExecutionResult> {
      inputPath = req.InputPath;
      // Calls writeOutputs without waiting for the progress records, since this test does not look
      // at them.
      return ProcessHarness::writeOutputs(req);
    });
    h.run();
    EXPECT_EQ(h.historyRecord().Status, "completed");
    // The history keeps the name as claimed, even though the file on disk got another.
    EXPECT_EQ(h.historyRecord().Filename, name);
    // The parent must be the work directory itself: neither outside it nor in a subfolder made
    // from the name.
    EXPECT_EQ(fs::path(inputPath).parent_path(), h.workDir());
    std::vector<std::string> entries;
    for (auto& e : fs::directory_iterator(h.dir.path())) entries.push_back(e.path().filename().string());
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"agent-history.json", "work"}));
    // The assignment's own directory is removed, but the shared work root stays.
    EXPECT_TRUE(fs::is_empty(h.config.WorkDir));
  }
}

TEST(AssignmentProcessTest, LongErrorsAreCutForTheFailReport) {
  ProcessHarness h;
  // 3998 + 3 + 1000 = 5001 bytes, with the three-byte character lying across byte 4000, where a
  // plain cut would split it. The head takes 1024 bytes and the marker with its newlines 31, which
  // leaves 4000 - 1024 - 31 = 2945 for the tail: 1942 + 3 + 1000. Left out are 5001 - 1024 - 2945
  // = 1032.
  std::string text = std::string(3998, 'e') + "中" + std::string(1000, 'f');
  h.engine->script([&](const Context&, const ExecuteRequest& req) { return engineFails(req, Error(text)); });
  h.run();
  auto fails = h.failBodies();
  ASSERT_EQ(fails.size(), 1u);
  // About a kilobyte of the beginning, the count of what was left out, and the end up to the limit.
  EXPECT_EQ(fails[0]["error"].get<std::string>(),
            std::string(1024, 'e') + "\n[... 1032 bytes left out ...]\n" + std::string(1942, 'e') + "中" +
                std::string(1000, 'f'));
}

TEST(AssignmentProcessTest, FailReportRefusalsAreLoggedExceptSuperseded) {
  struct Case {
    Reply answer;
    size_t logs;
  } cases[] = {
      {Reply::apiError(500, "internal", "down"), 1},
      {Reply::apiError(409, "assignment_superseded", "moved"), 0},
  };
  for (auto& c : cases) {
    ProcessHarness h;
    // A missing input is a short way to a fail report: it ends the run before the engine is
    // needed.
    h.claim.Input.DownloadURL = h.store.url("inputs/none.pdf");
    h.coordinator.enqueue("POST", pipelinetest::assignmentPath("asg-1", "/fail"), c.answer);
    h.run();
    // The refusal of the report must not replace the original error code in the history.
    EXPECT_EQ(h.historyRecord().ErrorCode, "input_download_failed");
    auto logs = h.sink.records("report assignment failure failed");
    // A superseded answer means that the coordinator no longer expects a report on this lease, so
    // it is not logged as an error.
    ASSERT_EQ(logs.size(), c.logs);
    if (c.logs > 0) {
      EXPECT_EQ(logs[0]["level"], "ERROR");
      EXPECT_EQ(logs[0]["assignment_id"], "asg-1");
      EXPECT_EQ(logs[0]["error"], "API internal: down");
    }
  }
}

// A coordinator whose router matches request targets byte for byte, as a strict router does:
// only "/api/v1/assignments/<id>/<suffix>" with the id exactly as claimed gets an answer.
TEST(AssignmentProcessTest, DotIdsReachAStrictRouterAndAreReportedInvalid) {
  for (std::string id : {"..", "."}) {
    SCOPED_TRACE(id);
    ProcessHarness h;
    h.useClaim(pipelinetest::makeClaim(id));
    const std::string prefix = "/api/v1/assignments/" + id + "/";
    h.coordinator.setFallback([prefix](const RecordedRequest& r) {
      // The raw target is compared, not a normalized path. A client that resolved dot segments
      // would turn "/api/v1/assignments/../start" into "/api/v1/start" and get the 404 here.
      if (r.target.rfind(prefix, 0) != 0) return Reply::apiError(404, "not_found", "no route for " + r.target);
      if (r.target.ends_with("/renew")) return Reply::json(200, R"({"cancel_requested":false})");
      return Reply::json(200, "{}");
    });
    h.run();
    std::vector<std::string> targets;
    for (auto& r : h.coordinator.requests()) {
      // Renewals are left out because their number depends on timing.
      if (!r.target.ends_with("/renew")) targets.push_back(r.target);
    }
    // The start and the first progress report go out before the work directory is resolved, so the
    // id is refused only after them, and the refusal still reaches the coordinator.
    EXPECT_EQ(targets, (std::vector<std::string>{prefix + "start", prefix + "progress", prefix + "fail"}));
    auto rec = h.historyRecord();
    EXPECT_EQ(rec.Status, "failed");
    EXPECT_EQ(rec.ErrorCode, "invalid_assignment_id");
    auto fails = h.failBodies();
    ASSERT_EQ(fails.size(), 1u);
    EXPECT_EQ(fails[0]["error_code"], "invalid_assignment_id");
    EXPECT_EQ(fails[0]["error"], "assignment work directory escapes root");
    EXPECT_EQ(fails[0]["retryable"], false);
    EXPECT_TRUE(h.sink.records("report assignment failure failed").empty()) << h.sink.text();
  }
}

// An id that a URL path cannot carry would address another endpoint ("x#" the assignment "x",
// "a?b" the assignment "a"): nothing is sent for it at all; the history keeps the outcome.
TEST(AssignmentProcessTest, IdsAPathCannotCarryAreRefusedBeforeAnyRequest) {
  // '#' would start a fragment and '?' a query, cutting the path short; a newline and the DEL
  // character are control characters that do not belong in a request line.
  for (std::string id : {"x#", "a?b", "a\nb", "a\x7f"}) {
    SCOPED_TRACE(id);
    ProcessHarness h;
    h.useClaim(pipelinetest::makeClaim(id));
    h.run();
    EXPECT_TRUE(h.coordinator.requests().empty());
    auto rec = h.historyRecord();
    EXPECT_EQ(rec.AssignmentID, id);
    EXPECT_EQ(rec.Status, "failed");
    // Not invalid_assignment_id as for the dot names: here the start call itself is refused on the
    // client side, before the work directory is looked at.
    EXPECT_EQ(rec.ErrorCode, "start_assignment_failed");
    auto logs = h.sink.records("start assignment failed");
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0]["level"], "ERROR");
    EXPECT_EQ(logs[0]["assignment_id"], id);
    EXPECT_EQ(logs[0]["error"], "unsafe assignment id");
    EXPECT_FALSE(fs::exists(h.config.WorkDir));
  }
}

TEST(AssignmentProcessTest, AHistorySaveFailureIsLoggedAndChangesNothingElse) {
  ProcessHarness h;
  // A directory now occupies the path of the temporary file that the save clears first. The folder
  // inside keeps it from being empty, so it cannot simply be removed either.
  fs::create_directories(h.config.HistoryFile + ".tmp/keep");
  h.run();
  auto logs = h.sink.records("save local parsing history failed");
  ASSERT_EQ(logs.size(), 1u) << h.sink.text();
  EXPECT_EQ(logs[0]["level"], "ERROR");
  EXPECT_EQ(logs[0]["assignment_id"], "asg-1");
#ifdef _WIN32
  EXPECT_EQ(logs[0]["error"], "remove " + h.config.HistoryFile + ".tmp: access denied");
#else
  EXPECT_EQ(logs[0]["error"], "remove " + h.config.HistoryFile + ".tmp: Is a directory");
#endif
  // The assignment completed; the entry is kept in memory and counted.
  EXPECT_EQ(h.count("asg-1", "/complete"), 1u);
  EXPECT_EQ(h.historyRecord().Status, "completed");
  // With the temporary path blocked, the save stops before the final file appears.
  EXPECT_FALSE(fs::exists(h.config.HistoryFile));
}

// Fail reports and cancellation acknowledgements run on a detached context: the end of the
// agent's context does not cut them off, and their own limit (15 s, shortened here) does.
TEST(AssignmentProcessTest, UnansweredReportsEndAtTheDetachedLimit) {
  struct Case {
    const char* name;
    std::string suffix;
    std::function<void(ProcessHarness&)> script;
    std::string status, code;
    // Says whether a failed fail report is logged; an acknowledgement that times out leaves no
    // such record.
    bool logged;
    bool shutDownAtCompletion = false;  // the agent's context ends while the completion waits
  } cases[] = {
      {"fail report", "/fail",
       [](ProcessHarness& h) { h.claim.Input.DownloadURL = h.store.url("inputs/none.pdf"); }, "failed",
       "input_download_failed", true},
      {"cancellation acknowledgement", "/cancelled",
       [](ProcessHarness& h) {
         // The engine script asks for the cancellation itself, so the request cannot arrive before
         // parsing has begun. It then waits for the renewal to end its context.
         h.engine->script([&h](const Context& ctx, const ExecuteRequest&) -> Result<ExecutionResult> {
           h.cancelOnRenew = true;
           ctx.wait();
           return fail("mineru execution failed: " + ctx.err()->message());
         });
       },
       "cancelled", "", false},
      {"fail report at shutdown", "/fail",
       [](ProcessHarness& h) {
         // The completion is held open so that the agent's context can end while it waits. The
         // fail report that follows thus starts when that context is already over, and must still
         // be sent.
         Reply held = Reply::json(200, "{}");
         held.stallHeaders = true;
         h.coordinator.enqueue("POST", pipelinetest::assignmentPath("asg-1", "/complete"), held);
       },
       "failed", "complete_assignment_failed", true, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessHarness h;
    // Long enough for a local request to arrive, short enough to wait out in a test.
    h.runner->detachedTimeout = 300ms;
    Reply never = Reply::json(200, "{}");
    never.stallHeaders = true;
    h.coordinator.route("POST", pipelinetest::assignmentPath("asg-1", c.suffix),
                        [never](const RecordedRequest&) { return never; });
    c.script(h);
    std::thread process = h.start();
    if (c.shutDownAtCompletion) {
      // Shutting down before the completion request has arrived would end an earlier phase, and
      // those end as interrupted with no fail report.
      EXPECT_TRUE(eventually([&] { return h.count("asg-1", "/complete") > 0; }));
      h.agent.second();
    }
    process.join();
    // An unanswered report is given up after its limit and not sent a second time.
    EXPECT_EQ(h.count("asg-1", c.suffix), 1u);
    auto rec = h.historyRecord();
    EXPECT_EQ(rec.Status, c.status);
    EXPECT_EQ(rec.ErrorCode, c.code);
    auto logs = h.sink.records("report assignment failure failed");
    if (c.logged) {
      ASSERT_EQ(logs.size(), 1u) << h.sink.text();
      EXPECT_EQ(logs[0]["assignment_id"], "asg-1");
      // "Deadline exceeded" and not "canceled" shows that the report's own limit ended it, not the
      // agent's shutdown.
      EXPECT_EQ(logs[0]["error"], "Post \"" + h.coordinator.url() + "/api/v1/assignments/asg-1/fail\": context deadline exceeded");
    } else {
      EXPECT_TRUE(logs.empty()) << h.sink.text();
    }
    h.coordinator.release();
  }
}

// ---- cancellation, shutdown and a lost lease in each phase ----

enum class Phase { kDownload, kParsing, kUpload, kBeforeCompletion, kCompletion };

// Holds the pipeline in `phase` until the test acts; the check tells when the phase is reached.
std::function<bool()> holdIn(ProcessHarness& h, Phase phase, std::atomic<bool>& reached) {
  // The callbacks below keep references to the harness and to `reached`, so both must live until
  // the worker thread is joined.
  auto flag = [&reached] { return reached.load(); };
  switch (phase) {
    case Phase::kDownload: {
      Reply hang = Reply::empty(200);
      hang.stallHeaders = true;
      // Here the phase is recognized by the recorded GET, and `reached` is not set. Endings that
      // depend on that flag cannot be combined with this phase.
      h.store.server().enqueue("GET", testkit::FakeObjectStore::path("inputs/report.pdf"), hang);
      return [&h] { return !h.store.gets().empty(); };
    }
    case Phase::kParsing:
      h.engine->script([&reached](const Context& ctx, const ExecuteRequest&) -> Result<ExecutionResult> {
        // The flag is set before the wait, so the test acts only when the engine is already
        // running.
        reached = true;
        ctx.wait();
        return fail("mineru execution failed: " + ctx.err()->message());
      });
      return flag;
    case Phase::kUpload:
      // The upload's answer is held back without storing the object, so the upload stays open
      // until its context ends.
      h.store.interceptPut = [&reached](const RecordedRequest&) -> std::optional<Reply> {
        reached = true;
        Reply hang = Reply::empty(200);
        hang.stallHeaders = true;
        return hang;
      };
      return flag;
    case Phase::kBeforeCompletion:
      // The "finalizing" report is answered only after the renewal ended the assignment.
      h.coordinator.route("POST", pipelinetest::assignmentPath("asg-1", "/progress"),
                          [&h, &reached](const RecordedRequest& r) {
                            if (Json::parse(r.body)["phase"] == "finalizing") {
                              reached = true;
                              // This handler holds the report until a renewal has been answered
                              // with the cancellation. The short sleep after it gives the runner
                              // time to act on that answer, so that the completion starts on a
                              // context that has already ended. Progress reports of other phases
                              // are answered at once.
                              eventually([&] { return h.cancelAnswers > 0; });
                              std::this_thread::sleep_for(20ms);
                            }
                            return Reply::json(200, "{}");
                          });
      return flag;
    case Phase::kCompletion: {
      Reply hang = Reply::json(200, "{}");
      hang.stallHeaders = true;
      h.coordinator.enqueue("POST", pipelinetest::assignmentPath("asg-1", "/complete"), hang);
      // As with the download, arrival is read from the recorded requests and `reached` stays
      // false.
      return [&h] { return h.count("asg-1", "/complete") > 0; };
    }
  }
  return flag;
}

// The first, third and fourth arrive through renewal answers and kShutdown through the agent's
// context. For kSafetyLimit the renewals keep failing with 503 until the runner gives up the lease
// by itself.
enum class Ending { kCancelRequested, kShutdown, kSuperseded, kTokenRejected, kSafetyLimit };

TEST(AssignmentProcessTest, EndingsInEachPhase) {
  struct Case {
    const char* name;
    Phase phase;
    Ending ending;
    std::string status, code;
    // Only a cancellation that arrives while downloading or parsing is acknowledged. During the
    // upload it ends as interrupted without a word to the coordinator, and just before the
    // completion it shows as a failed completion with a fail report.
    bool acknowledged;
    bool failReport;
  } cases[] = {
      {"cancel while downloading", Phase::kDownload, Ending::kCancelRequested, "cancelled", "", true, false},
      {"cancel while parsing", Phase::kParsing, Ending::kCancelRequested, "cancelled", "", true, false},
      {"cancel while uploading", Phase::kUpload, Ending::kCancelRequested, "interrupted", "", false, false},
      {"cancel before completion", Phase::kBeforeCompletion, Ending::kCancelRequested, "failed",
       "complete_assignment_failed", false, true},
      {"shutdown while downloading", Phase::kDownload, Ending::kShutdown, "interrupted", "", false, false},
      {"shutdown while parsing", Phase::kParsing, Ending::kShutdown, "interrupted", "", false, false},
      {"shutdown while uploading", Phase::kUpload, Ending::kShutdown, "interrupted", "", false, false},
      {"shutdown while completing", Phase::kCompletion, Ending::kShutdown, "failed", "complete_assignment_failed",
       false, true},
      {"lease superseded while parsing", Phase::kParsing, Ending::kSuperseded, "interrupted", "", false, false},
      {"node token rejected while parsing", Phase::kParsing, Ending::kTokenRejected, "interrupted", "", false, false},
      {"renewal safety limit while parsing", Phase::kParsing, Ending::kSafetyLimit, "interrupted", "", false, false},
      {"lease superseded while downloading", Phase::kDownload, Ending::kSuperseded, "interrupted", "", false, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessHarness h;
    h.primeCapacity();
    std::atomic<bool> reached{false};
    auto phaseReached = holdIn(h, c.phase, reached);
    // This ending replaces the renewal route before the run starts and switches on `reached`, so
    // it needs a phase whose hold sets that flag, such as kParsing. Renewals succeed until then,
    // so the limit cannot strike too early.
    if (c.ending == Ending::kSafetyLimit) {
      h.coordinator.route("POST", pipelinetest::assignmentPath("asg-1", "/renew"), [&reached](const RecordedRequest&) {
        return reached ? Reply::empty(503) : Reply::json(200, R"({"cancel_requested":false})");
      });
    }
    std::thread worker = h.start();
    ASSERT_TRUE(eventually(phaseReached)) << "phase not reached";
    switch (c.ending) {
      case Ending::kCancelRequested: h.cancelOnRenew = true; break;
      case Ending::kShutdown: h.agent.second(); break;
      case Ending::kSuperseded:
        // Set before the flag: the handler reads the string only after it has seen cancelOnRenew.
        h.renewError = "assignment_superseded";
        h.cancelOnRenew = true;
        break;
      case Ending::kTokenRejected:
        h.renewError = "unauthorized";
        h.cancelOnRenew = true;
        break;
      // Nothing to trigger: the route installed above has been failing since the phase was
      // reached.
      case Ending::kSafetyLimit: break;
    }
    worker.join();

    auto rec = h.historyRecord();
    EXPECT_EQ(rec.Status, c.status);
    EXPECT_EQ(rec.ErrorCode, c.code);
    EXPECT_EQ(h.cancelledCount(), c.acknowledged ? 1u : 0u);
    auto fails = h.failBodies();
    EXPECT_EQ(fails.size(), c.failReport ? 1u : 0u);
    if (c.failReport && !fails.empty()) {
      EXPECT_EQ(fails[0]["error_code"], "complete_assignment_failed");
      // The error tells that the completion was cut off by its context, while the report carrying
      // it got through, because it does not depend on that context.
      EXPECT_NE(fails[0]["error"].get<std::string>().find("context canceled"), std::string::npos) << fails[0];
      EXPECT_EQ(fails[0]["retryable"], true);
    }
    if (c.acknowledged) {
      for (auto& r : h.coordinator.requests()) {
        if (r.path.ends_with("/cancelled")) {
          EXPECT_EQ(Json::parse(r.body), Json::parse(R"({"lease_token":"lease-secret","fencing_token":7})"));
        }
      }
    }
    // None of these endings says anything about the engine's capacity, so neither the slots nor
    // the banked success may change.
    EXPECT_EQ(h.capacitySignal(), "untouched");
    EXPECT_FALSE(fs::exists(h.workDir()));
    // For the phase just before completion it is left open whether the request still got out; in
    // the others it must be there exactly when the completion itself was held.
    if (c.phase != Phase::kBeforeCompletion) {
      EXPECT_EQ(h.count("asg-1", "/complete") > 0, c.phase == Phase::kCompletion);
    }
    if (c.ending == Ending::kSafetyLimit) {
      EXPECT_EQ(h.sink.records("lease renewal safety limit reached").size(), 1u);
    }
    if (c.ending == Ending::kSuperseded || c.ending == Ending::kTokenRejected) {
      // Refusals that end the lease for good are not logged as failed renewals.
      EXPECT_TRUE(h.sink.records("lease renewal failed").empty());
    }
    h.store.server().release();
    h.coordinator.release();
  }
}

// ---- end to end with the stand-in engine on real PDF documents ----

std::unique_ptr<MinerUAdapter> standinEngine(std::map<std::string, std::string> env = {}) {
  EngineConfig config;
  config.Type = "mineru";
  config.Command = (fs::path(INKFOLD_TOOLS_DIR) / testkit::kStandinName).string();
  config.Environment = std::move(env);
  return NewMinerUAdapter(config);
}

struct StandinCase {
  const char* name;
  std::map<std::string, std::string> env;
  std::string status, code, capacity;
};

TEST(AssignmentEndToEndTest, StandinEngineOutcomes) {
  StandinCase cases[] = {
      // A pause between pages lets each page's record reach the coordinator before the next.
      {"parses and completes", {{"STANDIN_SLOW_MS", "100"}}, "completed", "", "success"},
      {"out of memory", {{"STANDIN_OOM", "1"}}, "failed", "engine_execution_failed", "resource failure"},
      {"fails after handing over results", {{"STANDIN_FAIL_AFTER_TRANSFER", "1"}}, "failed", "result_transfer_failed",
       "failure"},
      {"fails while parsing", {{"STANDIN_FAIL", "1"}}, "failed", "engine_execution_failed", "failure"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessHarness h(standinEngine(c.env));
    // The three steps belong together: new document, stored again under the same key, then
    // useClaim to recompute size and digest from it. Leaving out the last would end the run as
    // input_download_failed.
    h.input = testkit::makePdf({"Alpha page", "Beta page", "Gamma page"});
    h.store.putObject("inputs/report.pdf", h.input);
    h.useClaim(h.claim);
    h.primeCapacity();
    h.run();
    auto rec = h.historyRecord();
    EXPECT_EQ(rec.Status, c.status);
    EXPECT_EQ(rec.ErrorCode, c.code);
    EXPECT_EQ(h.capacitySignal(), c.capacity);
    EXPECT_FALSE(fs::exists(h.workDir()));
    if (c.status != "completed") {
      auto fails = h.failBodies();
      ASSERT_EQ(fails.size(), 1u);
      EXPECT_EQ(fails[0]["error_code"], c.code);
      // A failed run has no artifacts to look at, so the checks below are for the completed case
      // only.
      continue;
    }
    auto markdown = h.store.object(testkit::FakeUploadCoordinator::objectKey("asg-1", "markdown"));
    ASSERT_TRUE(markdown.has_value());
    EXPECT_NE(markdown->find("Alpha page"), std::string::npos);
    EXPECT_NE(markdown->find("Gamma page"), std::string::npos);
    auto complete = h.bodies("asg-1", "/complete").at(0);
    ASSERT_EQ(complete["artifacts"].size(), 2u);
    EXPECT_EQ(complete["artifacts"][0]["sha256"], sha256(*markdown));
    EXPECT_EQ(complete["engine_metadata"]["engine"], "mineru");
    // Pages 1, 2, 3 of 3 on the coordinator's scale, between the milestones.
    std::vector<int64_t> parsing;
    for (auto& p : pipelinetest::progressSent(h, "asg-1")) {
      // The total tells page records apart from the parsing milestone, which is sent with a total
      // of 0.
      if (p.phase == "parsing" && p.total == 3) parsing.push_back(p.percent);
    }
    // The last page's record may still wait in the queue when the engine exits, and records that
    // wait when the run has ended are dropped: the last one may be missing.
    const std::vector<int64_t> pages{39, 69, 98};
    ASSERT_GE(parsing.size(), 2u);
    ASSERT_LE(parsing.size(), pages.size()) << ::testing::PrintToString(parsing);
    // What was sent must be a prefix of the expected list: the last page may be missing, but a gap
    // or a changed order fails.
    EXPECT_TRUE(std::equal(parsing.begin(), parsing.end(), pages.begin(), pages.begin() + parsing.size()))
        << ::testing::PrintToString(parsing);
    auto sent = pipelinetest::progressSent(h, "asg-1");
    EXPECT_EQ(sent.back().phase, "finalizing");
  }
}

// The entry names of a zip held in memory, read from its central directory as stored; each entry
// must carry the flag that says its name is UTF-8.
std::vector<std::string> zipEntryNames(const std::string& zip) {
  // Zip stores its numbers with the low byte first. The casts to unsigned char keep bytes above
  // 0x7F from turning negative before they are combined. There is no bounds check here, so the
  // caller makes sure that both bytes exist.
  auto u16 = [&](size_t at) { return static_cast<size_t>(static_cast<unsigned char>(zip[at]) |
                                                         static_cast<unsigned char>(zip[at + 1]) << 8); };
  std::vector<std::string> names;
  // A central directory entry starts with this signature and has 46 fixed bytes before the name;
  // the loop condition makes sure that they all exist before a field is read.
  for (size_t at = zip.find("PK\x01\x02"); at != std::string::npos && at + 46 <= zip.size();
       at = zip.find("PK\x01\x02", at + 46)) {
    // Offset 28 holds the length of the name and offset 8 the flags, of which 0x0800 marks the
    // name as UTF-8.
    const size_t nameLen = u16(at + 28);
    // A name that would run past the end of the archive stops the scan, so the list can be shorter
    // but holds no partial name.
    if (at + 46 + nameLen > zip.size()) break;
    std::string name = zip.substr(at + 46, nameLen);
    EXPECT_TRUE(u16(at + 8) & 0x0800) << "no UTF-8 flag on " << name;
    names.push_back(std::move(name));
  }
  return names;
}

// Document names as Chinese users have them reach the disk, MinerU's command line, the result
// archive and the history intact (on Windows each UTF-8 byte of a name once became a character of
// its own, and a long Chinese name overflowed the file system's limit).
TEST(AssignmentEndToEndTest, UnicodeInputNamesReachTheEngineTheArchiveAndTheHistory) {
  std::string cjk100, cjk75;
  for (int i = 0; i < 100; ++i) cjk100 += "\xE6\x8A\xA5";  // "报"
  // 75 characters are 225 bytes, or 229 with ".pdf". Names built on the stem also stay within 255
  // bytes: with "_content_list.json" it comes to 225 + 18 = 243.
  cjk75 = cjk100.substr(0, 75 * 3);
  struct Case {
    std::string filename, local;
  } cases[] = {
      {"docs/sub/\xE6\x8A\xA5\xE5\x91\x8A (1).pdf", "\xE6\x8A\xA5\xE5\x91\x8A (1).pdf"},  // "报告 (1).pdf"
      {"\xF0\x9F\x98\x80 emoji.pdf", "\xF0\x9F\x98\x80 emoji.pdf"},                          // "😀 emoji.pdf"
#ifdef _WIN32
      // 104 UTF-16 units fit Windows' limit of 255.
      {cjk100 + ".pdf", cjk100 + ".pdf"},
#else
      // 304 bytes do not fit Linux's 255: shortened, the extension kept.
      {cjk100 + ".pdf", cjk75 + ".pdf"},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.local);
#ifdef _WIN32
    // Wine keeps Windows names in the host's file system, whose names hold 255 bytes: it cuts a
    // longer name silently (so "<name>.pdf.part" and "<name>.pdf" become one file). The Windows rule
    // for the long name is checked by WorkPathTest.SafeLocalFilenameUnderEachPlatformsRules, the
    // name on a real disk by the manual check in docs/windows.md.
    if (HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
        ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr && c.local.size() > 255) {
      continue;
    }
#endif
    testkit::TempDir scratch;
    // Kept outside the work directory, which is deleted before process returns; the test reads the
    // recorded arguments after that.
    const fs::path recordFile = scratch.path() / "argv.json";
    ProcessHarness h(standinEngine({{"STANDIN_RECORD", pathToUtf8(recordFile)}}));
    ClaimResponse claim = pipelinetest::makeClaim();
    claim.Input.Filename = c.filename;
    // The archive has to be requested for the entry names to be checked; the object is looked up
    // under that type below.
    claim.TaskSpec.ResultFormats = std::vector<std::string>{"markdown", "raw_archive"};
    h.useClaim(claim);
    h.run();
    auto rec = h.historyRecord();
    EXPECT_EQ(rec.Status, "completed") << rec.ErrorCode;
    EXPECT_EQ(rec.Filename, c.filename);

    auto record = readFile(recordFile);
    ASSERT_TRUE(record.has_value()) << record.error().message();
    auto args = Json::parse(*record)["args"].get<std::vector<std::string>>();
    auto p = std::find(args.begin(), args.end(), "-p");
    // Both iterators are checked before the argument after "-p" is read, so a changed command line
    // fails the test and does not read past the end.
    ASSERT_NE(p, args.end());
    ASSERT_NE(p + 1, args.end());
    EXPECT_EQ(pathToUtf8(pathFromUtf8(*(p + 1)).filename()), c.local);
    EXPECT_EQ(pathFromUtf8(*(p + 1)).parent_path(), h.workDir());

    auto zip = h.store.object(testkit::FakeUploadCoordinator::objectKey("asg-1", "raw_archive"));
    ASSERT_TRUE(zip.has_value());
    // Takes off the four bytes of ".pdf". The engine names its output after the input's stem, so a
    // shortened or damaged local name would show up in the archive as well.
    const std::string stem = c.local.substr(0, c.local.size() - 4);
    auto names = zipEntryNames(*zip);
    // The folder between the two stems is the parse method, "txt" in the request config of the
    // default claim.
    EXPECT_NE(std::find(names.begin(), names.end(), stem + "/txt/" + stem + ".md"), names.end())
        << ::testing::PrintToString(names);
    EXPECT_NE(std::find(names.begin(), names.end(), stem + "/txt/" + stem + "_content_list.json"), names.end());
  }
}

TEST(AssignmentEndToEndTest, CancellationAndStallStopTheStandinEngineAndItsWorker) {
  struct Case {
    const char* name;
    bool stall;  // else the coordinator cancels the assignment
    std::string status;
  } cases[] = {{"cancelled", false, "cancelled"}, {"stalled", true, "failed"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir scratch;
    fs::path pidFile = scratch.path() / "standin.pid", workerFile = scratch.path() / "worker.pid";
    fs::path interrupted = scratch.path() / "interrupted";
    // A pause of 20 seconds per page means that the run can end early only because it was stopped.
    // The spawned child stands for an engine's worker process, which has to go down with its
    // parent.
    ProcessHarness h(standinEngine({{"STANDIN_SLOW_MS", "20000"},
                                    {"STANDIN_PID_FILE", pidFile.string()},
                                    {"STANDIN_SPAWN_CHILD", "1"},
                                    {"STANDIN_CHILD_PID_FILE", workerFile.string()},
                                    {"STANDIN_INTERRUPT_FILE", interrupted.string()}}));
    if (c.stall) {
      h.runner->progressEvery = 10ms;
      // Counted from the last page progress, so the engine's first page starts the clock and its
      // long sleep then runs over the limit.
      h.runner->progressStallTimeout = 300ms;
    }
    h.useClaim(h.claim);
    std::thread worker = h.start();
    // A process id the engine wrote to `file`, once it is there.
    auto idIn = [](const fs::path& file) -> std::optional<long> {
      std::string text;
      // The file is opened anew on each try, because the engine may not have created it yet or may
      // not have written its line.
      if (!eventually([&] {
            std::ifstream in(file);
            return static_cast<bool>(std::getline(in, text)) && !text.empty();
          })) {
        return std::nullopt;
      }
      return std::stol(text);
    };
    auto readAll = [](const fs::path& file) {
      std::ifstream in(file, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    };
    std::optional<long> pid, child;
    if (!c.stall) {
      // The engine has reported its first page and now sleeps before the second.
      ASSERT_TRUE(eventually([&] {
        for (auto& p : pipelinetest::progressSent(h, "asg-1")) {
          // A total of 2 comes only from the engine's own page records for the default two-page
          // input; milestones carry 0.
          if (p.total == 2) return true;
        }
        return false;
      }));
      h.cancelOnRenew = true;
    }
    worker.join();
    // Read after the run has ended. The files lie in the scratch folder and so outlast the removal
    // of the work directory.
    pid = idIn(pidFile);
    child = idIn(workerFile);
    ASSERT_TRUE(pid && child);
    EXPECT_EQ(h.historyRecord().Status, c.status);
    // The engine was interrupted before anything was killed, and nothing of it is left. (On
    // Windows the interrupt needs a console shared with the engine: the Windows process tests
    // cover it where there is one.)
#ifndef _WIN32
    EXPECT_NE(readAll(interrupted).find("interrupted\n"), std::string::npos);
#else
    (void)readAll;
#endif
    // Polled, because a killed process can stay visible for a moment after the run has returned.
    EXPECT_TRUE(eventually([&] { return !testkit::processAlive(*pid); })) << "the stand-in engine still runs";
    EXPECT_TRUE(eventually([&] { return !testkit::processAlive(*child); })) << "its worker still runs";
    EXPECT_FALSE(fs::exists(h.workDir()));
  }
}

// ---- end to end with the emulator of the published MinerU ----

fs::path publishedMineru(const char* name = "mineru") {
#ifdef _WIN32
  const std::string suffix = ".exe";
#else
  const std::string suffix;
#endif
  return fs::path(INKFOLD_TOOLS_DIR) / "tools" / "mineru-published" / (std::string(name) + suffix);
}

// `mineru-api` on a port of 127.0.0.1 that was free a moment ago, as a user would start it; its
// log is read to the end so a full pipe never holds it up. Killed when destroyed.
class PublishedService {
 public:
  PublishedService() {
    // The address keeps port 0, so the system picks a free port on bind and getsockname reads it
    // back. The probe is closed before the service starts, as the port could not be bound again
    // while it is held.
    testkit::SocketHandle probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    testkit::closeSocket(probe);
    ProcessLaunch launch;
    launch.program = publishedMineru("mineru-api");
    launch.args = {"--host", "127.0.0.1", "--port", std::to_string(port_)};
    launch.workingDir = folder_.path();  // its "./output" goes with the test's folder
    auto started = ChildProcess::start(launch);
    // A constructor has no other way to report this. The reading thread does not exist yet, so
    // there is nothing to join on the way out.
    if (!started) throw std::runtime_error(started.error().message());
    child_.emplace(std::move(*started));
    // Started last, because it reads from child_, which must be in place first.
    drain_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        auto n = child_->read(buf, sizeof buf);
        // An error and the end of the output both finish the thread.
        if (!n || *n == 0) return;
      }
    });
  }
  ~PublishedService() {
    // The order matters: the process is killed first, then the reader is woken so that it leaves
    // its loop, and only after the join is the exit status collected. Destroying the thread object
    // without the join would end the test program.
    child_->killTree();
    child_->wake();
    drain_.join();
    (void)child_->wait();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  // Declared first and therefore destroyed last, so the service's working folder is removed only
  // when the process object is gone.
  testkit::TempDir folder_;
  int port_ = 0;
  std::optional<ChildProcess> child_;
  std::thread drain_;
};

// The parsing progress that reached the coordinator with a page total.
std::vector<std::pair<int64_t, int64_t>> pagesSent(ProcessHarness& h) {
  std::vector<std::pair<int64_t, int64_t>> pages;
  for (auto& p : pipelinetest::progressSent(h, "asg-1")) {
    // The opening parsing milestone has a total of 0 and is left out.
    if (p.phase == "parsing" && p.total > 0) pages.emplace_back(p.current, p.total);
  }
  return pages;
}

TEST(AssignmentEndToEndTest, PublishedMinerULocalMode) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string status;
  };
  std::vector<Case> cases = {
      {"completes with page progress", {{"MINERU_PROCESSING_WINDOW_SIZE", "2"}}, "completed"},
      {"out of memory after a megabyte of bar redraws", {{"MINERU_EMU_OOM_AFTER_BYTES", "1048576"}}, "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineConfig config;
    config.Type = "mineru";
    config.Command = publishedMineru().string();
    config.Environment = c.env;
    auto adapter = NewMinerUAdapter(config);
    // Detection and the checks of the help text come before the adapter is moved into the harness,
    // after which this pointer is empty.
    ASSERT_TRUE(adapter->Detect(Context::background()).has_value());
    ASSERT_TRUE(adapter->help().has_value());
    // The command offers no machine-readable progress, so the page numbers checked below have to
    // be read from its ordinary output.
    EXPECT_FALSE(adapter->help()->ListsProgressJsonl);
    ProcessHarness h(std::move(adapter));
    h.input = testkit::makePdf({"Alpha page", "Beta page", "Gamma page"});
    h.store.putObject("inputs/report.pdf", h.input);
    h.useClaim(h.claim);
    h.primeCapacity();
    h.run();
    auto rec = h.historyRecord();
    EXPECT_EQ(rec.Status, c.status);
    EXPECT_FALSE(fs::exists(h.workDir()));
    if (c.status == "completed") {
      auto markdown = h.store.object(testkit::FakeUploadCoordinator::objectKey("asg-1", "markdown"));
      ASSERT_TRUE(markdown.has_value());
      EXPECT_NE(markdown->find("Gamma page"), std::string::npos);
      // Windows of two pages: two and then all three pages done, read from MinerU's own lines; the
      // total announced before any page is done is no page progress.
      auto pages = pagesSent(h);
      ASSERT_FALSE(pages.empty());
      // The first record with a total must already show finished pages. A 0 of 3 here would mean
      // that the announced total was passed on as progress.
      EXPECT_EQ(pages.front(), (std::pair<int64_t, int64_t>{2, 3}));
      EXPECT_NE(std::find(pages.begin(), pages.end(), std::pair<int64_t, int64_t>{2, 3}), pages.end());
      EXPECT_EQ(pages.back(), (std::pair<int64_t, int64_t>{3, 3}));
      EXPECT_EQ(h.capacitySignal(), "success");
      continue;
    }
    EXPECT_EQ(rec.ErrorCode, "engine_execution_failed");
    EXPECT_EQ(h.capacitySignal(), "resource failure");  // the slot count went down
    auto fails = h.failBodies();
    ASSERT_EQ(fails.size(), 1u);
    std::string error = fails[0]["error"].get<std::string>();
    EXPECT_LE(error.size(), kMaxFailErrorBytes);
    // The exit status must open the message and the memory error must still be in it, so both ends
    // of the output have to survive the shortening.
    EXPECT_EQ(error.rfind("mineru execution failed: exit status 1: ", 0), 0u) << error.substr(0, 200);
    EXPECT_NE(error.find("CUDA out of memory"), std::string::npos) << error;
    // The megabyte of redraws is one line of the terminal view: the report shows the whole story.
    EXPECT_NE(error.find("Layout Predict"), std::string::npos) << error;
  }
}

TEST(AssignmentEndToEndTest, PublishedMinerUPagesArmTheStallLimit) {
  EngineConfig config;
  config.Type = "mineru";
  config.Command = publishedMineru().string();
  // A window of one page makes each page report by itself. Page 1 is done after about 3 s, which
  // starts the 1.5 s limit; that runs out at about 4.5 s, well before page 2 at 6 s.
  config.Environment = {{"MINERU_EMU_PAGE_DELAY_MS", "3000"}, {"MINERU_PROCESSING_WINDOW_SIZE", "1"}};
  ProcessHarness h(NewMinerUAdapter(config));
  h.input = testkit::makePdf({"Alpha page", "Beta page", "Gamma page"});
  h.store.putObject("inputs/report.pdf", h.input);
  h.useClaim(h.claim);
  h.runner->progressEvery = std::chrono::milliseconds(50);
  h.runner->progressStallTimeout = std::chrono::milliseconds(1500);
  h.run();
  auto rec = h.historyRecord();
  EXPECT_EQ(rec.ErrorCode, "parsing_progress_stalled");
  auto fails = h.failBodies();
  ASSERT_EQ(fails.size(), 1u);
  // Each page takes 3 s, twice the limit: the total announced at submission (0 of 3) does not start
  // the clock, the first page done does, and the second is too late.
  EXPECT_EQ(fails[0]["error"].get<std::string>().rfind("MinerU parsing progress stalled at 1/3 pages for ", 0), 0u)
      << fails[0]["error"];
  EXPECT_FALSE(fs::exists(h.workDir()));
}

TEST(AssignmentEndToEndTest, PublishedMinerUApiMode) {
  testkit::TempDir scratch;
  // The service on a free port of 127.0.0.1, as a user would start it.
  PublishedService service;
  std::string url = service.url();
  EngineConfig config;
  config.Type = "mineru";
  config.Command = publishedMineru().string();
  config.APIURL = url;
  auto adapter = NewMinerUAdapter(config);
  testkit::EnvGuard slots("MINERU_API_MAX_CONCURRENT_REQUESTS", std::nullopt);
  Result<DetectResult> detected = fail("not yet");
  // The service has only just been launched and may not be listening yet, so detection is repeated
  // until it succeeds; the last error is printed if it does not.
  ASSERT_TRUE(eventually([&] {
    detected = adapter->Detect(Context::background());
    return detected.has_value();
  })) << detected.error().message();
  EXPECT_EQ(detected->Version, "3.4.4");
  // Comes from the running service, not from the local command, so it also shows that detection
  // really asked the given URL.
  EXPECT_EQ(detected->SuggestedSlots, 3);  // the service's own limit

  ProcessHarness h(std::move(adapter));
  h.input = testkit::makePdf({"Alpha page", "Beta page"});
  h.store.putObject("inputs/report.pdf", h.input);
  h.useClaim(h.claim);
  h.run();
  EXPECT_EQ(h.historyRecord().Status, "completed");
  // The command line prints the page total when it hands the document over, which is no page
  // done, and the pages done when the batch is done (which may come too late to be sent).
  for (const auto& page : pagesSent(h)) EXPECT_EQ(page, (std::pair<int64_t, int64_t>{2, 2}));
}

}  // namespace
}  // namespace inkfold
