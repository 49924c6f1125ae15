// MinerU runs end to end with the stand-in engine on real PDF files: artifacts, progress,
// failures with MinerU's output, cancellation of the whole process tree and of service tasks.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <map>
#include <mutex>
#include <tuple>

#include "engine/engine_fixture.hpp"
#include "engine/mineru.hpp"
#include "engine/progress_stream.hpp"
#include "testkit/fake_nvml.hpp"
#include "platform/environment.hpp"

namespace inkfold {
namespace {

using enginetest::EnvGuard;
using enginetest::readText;
using enginetest::StandinService;
using enginetest::TempDir;
using enginetest::writeText;
namespace fs = std::filesystem;

class MinerUExecuteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mineru_ = enginetest::installMineru(t_ / "bin");
    input_ = t_ / "work/report.pdf";
    // The page texts are what later tests look for in the output. "Gamma page three" is page 3 in
    // a page range but index 2 in the content list.
    writeText(input_, testkit::makePdf({"Alpha page one", "Beta page two", "Gamma page three"}));
    config_.Type = "auto";
    config_.Command = mineru_.string();
    config_.Method = "auto";
  }

  // The returned request holds a callback that captures this, so it must not outlive the fixture.
  // Tests change the returned copy when they need another input, output folder or callback.
  ExecuteRequest request(std::vector<std::string> formats = {"markdown", "structured_json", "raw_archive"},
                         std::string requestConfig = "") {
    ExecuteRequest r;
    r.InputPath = input_.string();
    r.OutputDir = (t_ / "work/output").string();
    r.RequestConfig = std::move(requestConfig);
    r.ResultFormats = std::move(formats);
    // Appends to progress_ under the lock, so the engine may report from a thread other than the
    // test's. A test that replaces this callback leaves progress_ empty.
    r.Progress = [this](const ExecutionProgress& p) {
      std::lock_guard lock(mu_);
      progress_.push_back(p);
    };
    return r;
  }

  // Returns a copy made under the lock, so the caller can index it while holding nothing.
  std::vector<ExecutionProgress> progress() {
    std::lock_guard lock(mu_);
    return progress_;
  }

  // Declared first and therefore destroyed last, after the paths and records that refer to it.
  TempDir t_;
  fs::path mineru_;
  fs::path input_;
  EngineConfig config_;
  // Guards progress_, which the request's callback writes and progress() reads.
  std::mutex mu_;
  std::vector<ExecutionProgress> progress_;
};

TEST_F(MinerUExecuteTest, ParsesPdfIntoArtifactsWithProgressAndMetadata) {
  auto adapter = NewMinerUAdapter(config_);  // not detected yet: Execute detects first
  // "markdown" is asked for twice on purpose: the result has one artifact per requested format, in
  // request order, with duplicates kept. Four formats give four artifacts, the first and last
  // alike.
  auto result = adapter->Execute(Context::background(), request({"markdown", "structured_json", "raw_archive", "markdown"}));
  ASSERT_TRUE(result.has_value()) << result.error().message();

  // Paths spelled as the platform spells them.
  fs::path out = t_ / "work" / "output";
  // The engine nests its files under the input's base name and then the parse method, so
  // report.pdf with method auto lands in output/report/auto.
  fs::path md = out / "report" / "auto" / "report.md";
  // The archive is expected in work, beside the output folder and not inside it, while the other
  // artifacts point into the engine's own folders.
  std::vector<ExecutionArtifact> want = {
      {"markdown", "full.md", md.string(), "text/markdown; charset=utf-8"},
      {"structured_json", "content_list.json", (out / "report" / "auto" / "report_content_list.json").string(),
       "application/json"},
      {"raw_archive", "result.zip", (t_ / "work" / "result.zip").string(), "application/zip"},
      {"markdown", "full.md", md.string(), "text/markdown; charset=utf-8"},
  };
  // (Compared as paths: the request's folder is written with "/" and the engine adds "\\" on Windows.)
  ASSERT_EQ(result->Artifacts.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& got = result->Artifacts[i];
    EXPECT_EQ(std::tie(got.Type, got.Filename, got.ContentType), std::tie(want[i].Type, want[i].Filename, want[i].ContentType));
    EXPECT_EQ(fs::path(got.Path).lexically_normal(), fs::path(want[i].Path).lexically_normal()) << i;
  }
  // Page texts come in page order, with a blank line after each one, the last included.
  EXPECT_EQ(readText(want[0].Path), "Alpha page one\n\nBeta page two\n\nGamma page three\n\n");
  auto list = parseJson(readText(want[1].Path));
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[2]["text"], "Gamma page three");
  EXPECT_GT(fs::file_size(want[2].Path), 0u);

  EXPECT_EQ(result->Metadata.at("engine"), "mineru");
  EXPECT_EQ(result->Metadata.at("engine_version"), "mineru, version 2.5.4-standin");
  EXPECT_EQ(result->Metadata.at("backend"), "");
  EXPECT_EQ(result->Metadata.at("parse_method"), "auto");
  // The duration differs from run to run, so its type and sign are checked instead of a value.
  EXPECT_TRUE(result->Metadata.at("duration_ms").is_number_integer());
  EXPECT_GE(result->Metadata.at("duration_ms").get<int64_t>(), 0);
  // Pins the key set: a new metadata key fails here until the test is extended.
  EXPECT_EQ(result->Metadata.size(), 5u);

  auto seen = progress();
  // Three pages give three parsing records, then one for transferring and one for completed. This
  // is an ASSERT because the lines below index up to seen[4].
  ASSERT_EQ(seen.size(), 5u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(seen[i].Phase, "parsing");
    EXPECT_EQ(seen[i].Current, i + 1);
    EXPECT_EQ(seen[i].Total, 3);
  }
  EXPECT_EQ(seen[3].Phase, "transferring");
  EXPECT_EQ(seen[4].Phase, "completed");
  EXPECT_EQ(seen[4].Percent, 100);
}

TEST_F(MinerUExecuteTest, PageRangeReachesTheEngine) {
  auto adapter = NewMinerUAdapter(config_);
  // Page ranges count from 1 while page_idx counts from 0, so "2-3" selects the second and third
  // pages and the first list entry has page_idx 1.
  auto result = adapter->Execute(Context::background(), request({"markdown", "structured_json"}, R"({"page_ranges":["2-3"]})"));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(readText(result->Artifacts[0].Path), "Beta page two\n\nGamma page three\n\n");
  auto list = parseJson(readText(result->Artifacts[1].Path));
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0]["page_idx"], 1);

  // When both forms are given, start_page and end_page win over page_ranges. They count from 0, so
  // 0 to 0 is the first page. This run uses the same output folder as the one before, so the
  // Markdown must also have been replaced.
  auto only = adapter->Execute(Context::background(), request({"markdown"}, R"({"start_page":0,"end_page":0,"page_ranges":["2-3"]})"));
  ASSERT_TRUE(only.has_value()) << only.error().message();
  EXPECT_EQ(readText(only->Artifacts[0].Path).substr(0, 14), "Alpha page one");
}

TEST_F(MinerUExecuteTest, ArgumentsAndEnvironmentAsConfigured) {
  fs::path record = t_ / "record.json";
  // Puts the upper-case name into this process's environment, which the engine would otherwise
  // inherit.
  EnvGuard inherited("INKFOLD_ENGINE_TEST_VAR", "inherited");
  // The blanks around the name must be trimmed: both the metadata and the -b argument are expected
  // as "pipeline".
  config_.Backend = " pipeline ";
  config_.ExtraArgs = {"--lang", "en"};
  // The second name differs from the inherited one by case alone, to show that a configured entry
  // replaces an inherited one whatever its spelling.
  config_.Environment = {{"STANDIN_RECORD", record.string()}, {"inkfold_engine_test_var", "configured"}};
  auto adapter = NewMinerUAdapter(config_);
  // No formats are requested, so the run succeeds with an empty artifact list. The request's
  // parse_method "txt" wins over the configured "auto".
  auto result = adapter->Execute(Context::background(), request({}, R"({"parse_method":"txt"})"));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_TRUE(result->Artifacts.empty());
  EXPECT_EQ(result->Metadata.at("backend"), "pipeline");
  EXPECT_EQ(result->Metadata.at("parse_method"), "txt");
  auto recorded = parseJson(readText(record));
  ASSERT_TRUE(recorded.has_value());
  // The order matters as arrays are compared element by element: input, output, method, backend,
  // then the user's extra arguments, and the progress switch last.
  Json args = Json::array({"-p", input_.string(), "-o", (t_ / "work/output").string(), "-m", "txt", "-b", "pipeline", "--lang",
                           "en", "--progress-jsonl"});
  EXPECT_EQ((*recorded)["args"], args);
  // JSON keys are case-sensitive, so this shows that the inherited spelling is gone and not merely
  // joined by the lower-case one.
  EXPECT_FALSE((*recorded)["env"].contains("INKFOLD_ENGINE_TEST_VAR"));
  EXPECT_EQ((*recorded)["env"]["inkfold_engine_test_var"], "configured");
  EXPECT_TRUE((*recorded)["env"].contains("PATH"));  // the agent's own environment is passed on
}

// MinerU starts below normal priority unless the configuration says normal, and is told the free
// memory of its GPU (found through the test build's NVML) unless its environment sets it.
TEST_F(MinerUExecuteTest, PriorityAndGpuMemoryReachTheEngine) {
  testkit::FakeNvml fake;
  // 6979321856 is 6.5 times 1073741824. The engine is expected to be told "6", so the fraction is
  // dropped and the figure does not exceed what is free.
  fake.set("NVIDIA RTX|8589934592|6979321856");  // 6.5 GiB free
  struct Case {
    const char* name;
    std::string priority;
    bool withGpus;
    std::map<std::string, std::string> env;
    bool belowNormal;
    // Null stands for a variable the engine must not see, which lets absent and present values
    // share one comparison.
    Json vram;  // null: not set
  };
  const Case cases[] = {
      {"defaults", "below_normal", false, {}, true, nullptr},
      {"normal priority", "normal", false, {}, false, nullptr},
      {"free GPU memory", "below_normal", true, {}, true, "6"},
      {"the user's own size", "normal", true, {{"MINERU_VIRTUAL_VRAM_SIZE", "2"}}, false, "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path record = t_ / "record.json";
    // A copy for each case, so that one row's priority and environment do not leak into the next.
    EngineConfig config = config_;
    config.Priority = c.priority;
    config.Environment = c.env;
    config.Environment["STANDIN_RECORD"] = record.string();
    auto adapter = NewMinerUAdapter(config);
    // The handle is set on the adapter after construction and before Execute. It loads the library
    // from the test build's path, so no real GPU is needed.
    if (c.withGpus) adapter->gpus = std::make_shared<Nvml>(testkit::FakeNvml::path());
    auto result = adapter->Execute(Context::background(), request({}, "{}"));
    ASSERT_TRUE(result.has_value()) << result.error().message();
    auto recorded = parseJson(readText(record));
    ASSERT_TRUE(recorded.has_value());
    EXPECT_EQ((*recorded)["below_normal"], c.belowNormal);
    const Json& env = (*recorded)["env"];
    // A missing variable is turned into null to match the table. The contains check comes first
    // because env is const and must not be indexed with an absent key.
    EXPECT_EQ(env.contains("MINERU_VIRTUAL_VRAM_SIZE") ? env["MINERU_VIRTUAL_VRAM_SIZE"] : Json(nullptr), c.vram);
  }
}

TEST_F(MinerUExecuteTest, InvalidRequestFailsBeforeTheEngineStarts) {
  fs::path record = t_ / "record.json";
  config_.Environment = {{"STANDIN_RECORD", record.string()}};
  auto adapter = NewMinerUAdapter(config_);
  // Method names are matched with their case, so "OCR" is refused and quoted back in the message.
  auto result = adapter->Execute(Context::background(), request({"markdown"}, R"({"parse_method":"OCR"})"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "unsupported parse_method \"OCR\"");
  // Successful runs with this setting leave a record file, so its absence shows that the parse was
  // not started.
  EXPECT_FALSE(fs::exists(record));
  EXPECT_TRUE(fs::is_directory(t_ / "work/output"));  // made before the request is read
}

// Each row makes one run fail through an environment switch, an input type or a format list. It
// then checks how the message starts, what it contains, and whether the error has the transfer
// type.
TEST_F(MinerUExecuteTest, FailureTable) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string input;  // file name under work/, PDF when ending in .pdf
    std::vector<std::string> formats;
    std::string wantPrefix;
    std::string wantInside;
    // True when the error must be a MinerUResultTransferError, which is expected for a failure
    // after the parsing phase and not for one during it.
    bool transfer;
  };
  // Rows with an exit status fail inside the engine process. The last two carry none: the
  // complaint is about the requested results. There the awkward format comes second, so a good
  // first format must not hide it.
  std::vector<Case> cases = {
      {"parse fails", {{"STANDIN_FAIL", "1"}}, "a.pdf", {"markdown"}, "mineru execution failed: exit status 1: MINERU_PROGRESS_JSON",
       "error: simulated failure while parsing\n", false},
      {"fails after transferring", {{"STANDIN_FAIL_AFTER_TRANSFER", "1"}}, "a.pdf", {"markdown"},
       "MinerU result transfer failed: exit status 1: MINERU_PROGRESS_JSON", "simulated failure while transferring", true},
      {"out of memory", {{"STANDIN_OOM", "1"}}, "a.pdf", {"markdown"}, "mineru execution failed: exit status 1: ",
       "CUDA out of memory", false},
      {"image input", {}, "scan.png", {"markdown"}, "mineru execution failed: exit status 2: error: image input", "", false},
      {"office input", {}, "deck.pptx", {"markdown"}, "mineru execution failed: exit status 2: error: Office input", "", false},
      {"no markdown produced", {{"STANDIN_NO_MARKDOWN", "1"}}, "a.pdf", {"structured_json", "markdown"},
       "MinerU output does not contain a Markdown file", "", false},
      {"unknown format", {}, "a.pdf", {"markdown", "docx"}, "unsupported result format \"docx\"", "", false},
  };
  int index = 0;
  for (const auto& c : cases) {
    EngineConfig config = config_;
    config.Environment = c.env;
    fs::path in = t_ / "work" / c.input;
    writeText(in, c.input.ends_with(".pdf") ? testkit::makePdf({"one"}) : std::string("not a pdf"));
    ExecuteRequest r = request(c.formats);
    // request() fills in the fixture's report.pdf and shared output folder, so both are replaced.
    // The seven cases write to out-0 through out-6, and no case can pick up files left by another.
    r.InputPath = in.string();
    r.OutputDir = (t_ / ("out-" + std::to_string(index++))).string();
    auto result = NewMinerUAdapter(config)->Execute(Context::background(), r);
    ASSERT_FALSE(result.has_value()) << c.name;
    const std::string& msg = result.error().message();
    // Searching backwards from position 0 can match at the start alone, so this is a starts-with
    // test.
    EXPECT_EQ(msg.rfind(c.wantPrefix, 0), 0u) << c.name << ": " << msg;
    EXPECT_NE(msg.find(c.wantInside), std::string::npos) << c.name << ": " << msg;
    const auto* transfer = result.error().as<MinerUResultTransferError>();
    EXPECT_EQ(transfer != nullptr, c.transfer) << c.name;
    if (transfer != nullptr) {
      // The typed error keeps the inner error in Err and puts a fixed prefix before its message.
      // Unwrapping must yield that same inner message.
      EXPECT_EQ("MinerU result transfer failed: " + transfer->Err.message(), msg);
      ASSERT_TRUE(result.error().unwrap().has_value());
      EXPECT_EQ(result.error().unwrap()->message(), transfer->Err.message());
    }
  }
}

TEST_F(MinerUExecuteTest, CaptureKeepsBeginningAndEndOfALongOutput) {
  // The flood is 204800 bytes, far more than the capture keeps, and the simulated failure gives an
  // error message that carries the captured text.
  config_.Environment = {{"STANDIN_FLOOD_BYTES", std::to_string(200 * 1024)}, {"STANDIN_FAIL", "1"}};
  auto result = NewMinerUAdapter(config_)->Execute(Context::background(), request({"markdown"}));
  ASSERT_FALSE(result.has_value());
  const std::string prefix = "mineru execution failed: exit status 1: ";
  const std::string& msg = result.error().message();
  ASSERT_EQ(msg.rfind(prefix, 0), 0u);
  // The flood's first line is 99 letters and a newline, 100 characters in all, and must follow the
  // prefix unchanged.
  EXPECT_EQ(msg.substr(prefix.size(), 100), std::string(99, 'x') + "\n");
  // The reason MinerU prints last is kept, the middle of the flood is not.
  EXPECT_NE(msg.find("simulated failure while parsing"), std::string::npos);
  EXPECT_NE(msg.find(" bytes left out ...]\n"), std::string::npos);
  // The captured text may take 65536 bytes. The extra 100 leave room for the line that tells how
  // many bytes were left out.
  EXPECT_LT(msg.size(), prefix.size() + 65536 + 100);
  // The flood did not hide the progress that came after it.
  ASSERT_FALSE(progress().empty());
  EXPECT_EQ(progress().back().Phase, "parsing");
}

TEST_F(MinerUExecuteTest, CancellationEndsTheWholeProcessTree) {
  fs::path mainPid = t_ / "main.pid";
  fs::path childPid = t_ / "child.pid";
  config_.Environment = {{"STANDIN_SLOW_MS", "20000"},
                         {"STANDIN_SPAWN_CHILD", "1"},
                         {"STANDIN_PID_FILE", mainPid.string()},
                         {"STANDIN_CHILD_PID_FILE", childPid.string()}};
  auto adapter = NewMinerUAdapter(config_);
  auto [ctx, cancel] = Context::withCancel(Context::background());
  ExecuteRequest r = request({"markdown"});
  // Replaces the recording callback and holds its own copy of cancel. Waiting for the parsing
  // phase makes sure the engine is really running when the context ends.
  r.Progress = [cancel = cancel](const ExecutionProgress& p) {
    if (p.Phase == "parsing") cancel();  // as a stall or a lost lease would
  };
  auto result = adapter->Execute(ctx, r);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message().rfind("mineru execution failed: signal: killed: ", 0), 0u) << result.error().message();
  // The message speaks of a killed process, yet the cancellation stays reachable as the cause, so
  // callers can tell it from an engine crash.
  EXPECT_TRUE(result.error().is(errCanceled()));
  EXPECT_EQ(result.error().as<MinerUResultTransferError>(), nullptr);
  auto main = enginetest::waitForPidFile(mainPid);
  auto child = enginetest::waitForPidFile(childPid);
  ASSERT_TRUE(main.has_value());
  ASSERT_TRUE(child.has_value());
  // Both processes must be gone. Ending the main one alone would leave the child running.
  EXPECT_TRUE(enginetest::waitGone(*main));
  EXPECT_TRUE(enginetest::waitGone(*child));
}

TEST_F(MinerUExecuteTest, ApiModeCancellationCancelsServiceTasks) {
  StandinService service;
  fs::path mainPid = t_ / "main.pid";
  // The added slash checks that a service address with a trailing separator still gives working
  // task addresses.
  config_.APIURL = service.url() + "/";
  config_.Environment = {{"STANDIN_SLOW_MS", "20000"}, {"STANDIN_PID_FILE", mainPid.string()}};
  auto adapter = NewMinerUAdapter(config_);
  auto [ctx, cancel] = Context::withCancel(Context::background());
  ExecuteRequest r = request({"markdown"});
  std::string taskID;
  // Cancels on the first progress of any phase, after noting the task id that came with it. taskID
  // is captured by reference and read once Execute has returned.
  r.Progress = [&, cancel = cancel](const ExecutionProgress& p) {
    taskID = p.TaskID;
    cancel();
  };
  auto result = adapter->Execute(ctx, r);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is(errCanceled()));
  auto main = enginetest::waitForPidFile(mainPid);
  ASSERT_TRUE(main.has_value());
  EXPECT_EQ(taskID, "task-" + std::to_string(*main));

  httplib::Client client("127.0.0.1", service.port());
  auto cancelled = client.Get("/cancelled");
  ASSERT_TRUE(cancelled);
  // The service answers with a JSON array of cancelled ids. An exact match means this task was
  // cancelled once and no other was.
  EXPECT_EQ(cancelled->body, "[\"" + taskID + "\"]");
}

TEST_F(MinerUExecuteTest, CancelRequestsGoToEachTaskInOrderAndIgnoreFailures) {
  httplib::Server server;
  // The server runs handlers on its own threads, so the list they append to needs a lock.
  std::mutex mu;
  std::vector<std::string> paths;
  server.Post(R"(/api/tasks/(.*))", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    // The target is the request line's address before decoding, so percent escapes stay visible.
    // Body size and content type are recorded to show that both are empty.
    paths.push_back(req.target + " body=" + std::to_string(req.body.size()) + " type=" + req.get_header_value("Content-Type"));
    // Each request gets an error and a large body. All four must still arrive, so neither a
    // failure nor a long reply may stop the loop over tasks.
    res.status = 500;
    res.set_content(std::string(200000, 'z'), "text/plain");
  });
  // Binding before the thread starts makes the port known in time to build the address below.
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  auto [ctx, cancel] = Context::withTimeout(Context::background(), std::chrono::seconds(10));
  // The two trailing slashes must collapse into one separator. The ids cover a blank, a slash, a
  // parent-folder name and a plain one.
  cancelMinerUTasks(ctx, "http://127.0.0.1:" + std::to_string(port) + "/api//", {"a b", "x/y", "..", "z"});
  cancel();
  server.stop();
  // The join must come before paths is read without the lock, and before the thread object is
  // destroyed, since destroying a joinable thread ends the program.
  serving.join();
  // Each id must remain a single path segment. Left as it is, "x/y" would become two, and ".."
  // could be resolved so that /api/tasks/../cancel turns into /api/cancel.
  std::vector<std::string> want = {"/api/tasks/a%20b/cancel body=0 type=", "/api/tasks/x%2Fy/cancel body=0 type=",
                                   "/api/tasks/%2E%2E/cancel body=0 type=", "/api/tasks/z/cancel body=0 type="};
  EXPECT_EQ(paths, want);
}

TEST_F(MinerUExecuteTest, ConcurrentRunsKeepTheirOwnOutput) {
  auto adapter = NewMinerUAdapter(config_);
  // Sized in advance so that each thread writes its own element and the vector does not move. The
  // starting value is an error, so a run that stored nothing fails the check.
  std::vector<Result<ExecutionResult>> results(3, fail("not run"));
  std::vector<std::thread> runs;
  for (int i = 0; i < 3; ++i) {
    runs.emplace_back([&, i] {
      // Separate work folders are needed because the archive is placed beside the output folder
      // under a fixed name. With a shared parent, the runs would overwrite each other's
      // result.zip.
      fs::path in = t_ / ("work" + std::to_string(i)) / ("doc" + std::to_string(i) + ".pdf");
      writeText(in, testkit::makePdf({"document " + std::to_string(i)}));
      ExecuteRequest r;
      r.InputPath = in.string();
      r.OutputDir = (in.parent_path() / "output").string();
      r.ResultFormats = {"markdown", "raw_archive"};
      // All three threads call Execute on one adapter, so it must keep a run's state apart from
      // the others.
      results[i] = adapter->Execute(Context::background(), r);
    });
  }
  for (auto& r : runs) r.join();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(results[i].has_value()) << i << ": " << results[i].error().message();
    EXPECT_EQ(readText(results[i]->Artifacts[0].Path), "document " + std::to_string(i) + "\n\n");
    EXPECT_EQ(results[i]->Artifacts[1].Path, (t_ / ("work" + std::to_string(i)) / "result.zip").string());
  }
}

TEST_F(MinerUExecuteTest, ArchiveLandsBesideTheOutputFolderEvenWithTrailingSeparator) {
  auto adapter = NewMinerUAdapter(config_);
  ExecuteRequest r = request({"raw_archive"});
  // With a trailing separator, the standard parent_path of "work/output/" is "work/output" itself.
  // Without handling for that, the archive would land inside the output folder.
  r.OutputDir = (t_ / "work/output").string() + "/";
  auto result = adapter->Execute(Context::background(), r);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(std::filesystem::path(result->Artifacts[0].Path), t_ / "work" / "result.zip");
}

}  // namespace
}  // namespace inkfold

namespace inkfold {
namespace {

// Every run works in the assignment's work folder, with its temporary files inside it, and the
// limits of MinerU's own client out of the way; what the user configures wins over each.
TEST_F(MinerUExecuteTest, RunsInTheWorkFolderWithItsOwnTemporaryFolder) {
  const fs::path record = t_ / "record.json";
  // Made absolute because the temp folder variables are compared as text with paths built from it.
  const fs::path work = fs::absolute(t_ / "work");
  const std::string temp = pathToUtf8(work / "tmp");
  struct Case {
    const char* name;
    std::map<std::string, std::string> configured;
    std::map<std::string, std::string> want;
  };
  // 604800 seconds is seven days. The second row sets TMPDIR but not TMP, which shows that
  // variables are overridden one by one: TMP keeps the run's own folder.
  const Case cases[] = {
      {"the run's own", {},
       {{"TMP", temp}, {"TEMP", temp}, {"TMPDIR", temp}, {"MINERU_TASK_RESULT_TIMEOUT_SECONDS", "604800"}}},
      {"the user's win",
       {{"TMPDIR", "/elsewhere"}, {"MINERU_TASK_RESULT_TIMEOUT_SECONDS", "60"}, {"PYTHONUTF8", "0"}},
       {{"TMP", temp}, {"TMPDIR", "/elsewhere"}, {"MINERU_TASK_RESULT_TIMEOUT_SECONDS", "60"}, {"PYTHONUTF8", "0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what an earlier case left, so the folder check at the end proves that this run
    // created it.
    fs::remove_all(work / "tmp");
    config_.Environment = c.configured;
    config_.Environment["STANDIN_RECORD"] = record.string();
    auto result = NewMinerUAdapter(config_)->Execute(Context::background(), request({}));
    ASSERT_TRUE(result.has_value()) << result.error().message();
    auto recorded = parseJson(readText(record));
    ASSERT_TRUE(recorded.has_value());
    const Json& env = (*recorded)["env"];
    // A missing variable reads as "<unset>", which fails the comparison with a readable value.
    for (const auto& [name, value] : c.want) EXPECT_EQ(env.value(name, "<unset>"), value) << name;
    // On Windows MinerU must print UTF-8, which is how its output is read.
    for (const auto& [name, value] : pythonUtf8Environment()) {
      // Names the user configured are skipped here, as their values were compared with the table
      // above.
      if (!c.configured.contains(name)) {
        EXPECT_EQ(env.value(name, "<unset>"), value) << name;
      }
    }
    // Compares the folders the two paths lead to, not their text, so a link or another spelling of
    // the temp folder does not matter.
    EXPECT_TRUE(fs::equivalent(pathFromUtf8((*recorded)["cwd"].get<std::string>()), work));
    EXPECT_TRUE(fs::is_directory(work / "tmp"));  // removed with the work folder
  }
}

// Calls the merging function directly, with the platform's settings passed in, so the Windows rows
// run on any system.
TEST(MinerURunEnvironmentTest, OursOverInheritedTheUsersOverOurs) {
  const std::map<std::string, std::string> windows = {{"PYTHONUTF8", "1"}, {"PYTHONIOENCODING", "utf-8"}};
  struct Case {
    const char* name;
    std::vector<std::string> inherited;
    std::map<std::string, std::string> configured;
    std::map<std::string, std::string> platform;
    std::vector<std::string> want;
  };
  // The order of the result is fixed: remaining inherited entries, then the run's own by name,
  // then the user's by name. A name set by a later group is dropped from the earlier ones,
  // ignoring case: inherited "tmpdir" gives way to TMPDIR, and in the last row TEMP appears once,
  // at the end.
  const Case cases[] = {
      {"inherited temp folders give way",
       {"PATH=/bin", "TMP=C:\\Temp", "tmpdir=/tmp"}, {}, {},
       {"PATH=/bin", "MINERU_TASK_RESULT_TIMEOUT_SECONDS=604800", "TEMP=/w/tmp", "TMP=/w/tmp", "TMPDIR=/w/tmp"}},
      {"Windows text settings",
       {"PYTHONIOENCODING=cp936"}, {}, windows,
       {"MINERU_TASK_RESULT_TIMEOUT_SECONDS=604800", "PYTHONIOENCODING=utf-8", "PYTHONUTF8=1", "TEMP=/w/tmp",
        "TMP=/w/tmp", "TMPDIR=/w/tmp"}},
      {"the user's entries win over each",
       {"PATH=/bin"}, {{"TEMP", "D:\\t"}, {"PYTHONUTF8", "0"}, {"MINERU_TASK_RESULT_TIMEOUT_SECONDS", "7200"}}, windows,
       {"PATH=/bin", "PYTHONIOENCODING=utf-8", "TMP=/w/tmp", "TMPDIR=/w/tmp", "MINERU_TASK_RESULT_TIMEOUT_SECONDS=7200",
        "PYTHONUTF8=0", "TEMP=D:\\t"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(minerURunEnvironment(c.inherited, c.configured, fs::path("/w/tmp"), c.platform), c.want);
  }
}

// The published MinerU (no record option in its help) prints nothing for a page until its models
// are downloaded and loaded. Silence for the stall limit before the first page is a stall; a
// program that writes records keeps the Runner's rule alone.
TEST_F(MinerUExecuteTest, SilenceBeforeTheFirstPageStallsOnlyThePublishedMinerU) {
  const std::string help = "Usage: mineru [OPTIONS]\n\nOptions:\n  -b, --backend [pipeline|vlm-engine]\n";
  enginetest::writeText(t_ / "help.txt", help);
  const std::string helpFile = pathToUtf8(t_ / "help.txt");
  // The script comes in a shell and a Windows form. It answers --version and --help at once and
  // otherwise stays silent for far longer than the stall limit. In the shell form exec replaces
  // the shell, so the sleep is the process being run.
  auto silent = enginetest::writeScript(
      t_ / "bin2" / "mineru",
      "case \"$1\" in --version) echo 'mineru, version 3.4.4' ;; --help) cat '" + helpFile +
          "' ;; *) exec sleep 30 ;; esac",
      "if \"%~1\"==\"--version\" echo mineru, version 3.4.4\nif \"%~1\"==\"--version\" exit /b 0\n"
      "if \"%~1\"==\"--help\" type \"" + helpFile + "\"\nif \"%~1\"==\"--help\" exit /b 0\n" + enginetest::cmdSleep());
  config_.Command = pathToUtf8(silent);
  auto adapter = NewMinerUAdapter(config_);
  // Shortened from outside so that the stall shows after 300 ms of silence.
  adapter->stallTimeout = std::chrono::milliseconds(300);
  // Detection runs the program for its version and help text, and that help decides which stall
  // rule applies to the run below.
  ASSERT_TRUE(adapter->Detect(Context::background()).has_value());
  auto result = adapter->Execute(Context::background(), request({"markdown"}));
  ASSERT_FALSE(result.has_value());
  const auto* stalled = result.error().as<ParsingProgressStalledError>();
  ASSERT_NE(stalled, nullptr) << result.error().message();
  // No page was counted before the stall, so the last known page is 0.
  EXPECT_EQ(stalled->LastCurrent, 0);
  EXPECT_GE(stalled->StalledFor, std::chrono::milliseconds(300));
  EXPECT_EQ(result.error().message().rfind("MinerU parsing progress did not advance for ", 0), 0u);

  // The contract build, silent as long: the watch is not armed, only the caller ends the run.
  config_.Command = mineru_.string();
  config_.Environment = {{"STANDIN_SLOW_MS", "20000"}};
  auto contract = NewMinerUAdapter(config_);
  // This limit is far below the 1500 ms the caller allows, so an armed watch would have ended the
  // run first.
  contract->stallTimeout = std::chrono::milliseconds(100);
  ASSERT_TRUE(contract->Detect(Context::background()).has_value());
  auto [ctx, cancel] = Context::withTimeout(Context::background(), std::chrono::milliseconds(1500));
  auto ended = contract->Execute(ctx, request({"markdown"}));
  cancel();
  ASSERT_FALSE(ended.has_value());
  // The run must still fail, because the caller's time ran out well before the 20 seconds passed,
  // but not with the stall error.
  EXPECT_EQ(ended.error().as<ParsingProgressStalledError>(), nullptr) << ended.error().message();
}

}  // namespace
}  // namespace inkfold
