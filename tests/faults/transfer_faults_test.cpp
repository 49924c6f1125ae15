// Transfers of one assignment through a faulty network: the object store sits behind a FaultProxy
// that cuts downloads and uploads mid-body. Each test checks the outcome the pipeline owes the
// coordinator and the history, and that no byte that arrived is lost or left behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "base/files.hpp"
#include "platform/crypto.hpp"
#include "runner/pipeline_testkit.hpp"
#include "testkit/fault_proxy.hpp"
#include "testkit/object_store.hpp"
#include "transfer/download.hpp"

namespace inkfold {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pipelinetest::PipelineHarness;
using testkit::FaultAction;
using Stream = testkit::FaultAction::Stream;

std::string sha256(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.hexDigest();
}

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

const std::string kInputKey = "inputs/report.pdf";

// The pipeline with its object store behind a proxy; the engine writes a Markdown file of
// `markdownSize` bytes and a small content list.
struct FaultHarness : PipelineHarness {
  testkit::FakeObjectStore store;
  testkit::FaultProxy proxy{store.server().port()};
  std::unique_ptr<testkit::FakeUploadCoordinator> uploads;
  ClaimResponse claim = pipelinetest::makeClaim();
  std::string input = randomBytes(2 * 1024 * 1024, 1);
  std::string markdown;
  std::pair<Context, CancelFunc> agent = Context::withCancel(Context::background());
  std::mutex mu;
  std::vector<std::string> inputsSeen;  // the input file's bytes as the engine found them

  FaultHarness(size_t markdownSize, bool downloadThroughProxy, bool uploadThroughProxy) {
    markdown = randomBytes(markdownSize, 2);
    store.putObject(kInputKey, input);
    if (uploadThroughProxy) store.urlBase = proxy.url();
    claim.Input.DownloadURL = (downloadThroughProxy ? proxy.url() : store.server().url()) +
                              testkit::FakeObjectStore::path(kInputKey) + "?X-Signature=s1gn3d";
    claim.Input.Size = static_cast<int64_t>(input.size());
    claim.Input.SHA256 = sha256(input);
    uploads = std::make_unique<testkit::FakeUploadCoordinator>(coordinator, store, claim.AssignmentID);
    engine->script([this](const Context&, const ExecuteRequest& req) -> Result<ExecutionResult> {
      {
        std::lock_guard lock(mu);
        inputsSeen.push_back(readAll(req.InputPath));
      }
      fs::create_directories(req.OutputDir);
      const fs::path md = fs::path(req.OutputDir) / "full.md";
      const fs::path list = fs::path(req.OutputDir) / "content_list.json";
      std::ofstream(md, std::ios::binary) << markdown;
      std::ofstream(list) << "[]";
      ExecutionResult r;
      r.Artifacts.push_back({"markdown", "full.md", md.string(), "text/markdown"});
      r.Artifacts.push_back({"structured_json", "content_list.json", list.string(), "application/json"});
      return r;
    });
  }

  void run() { runner->process(agent.first, claim); }
  fs::path workDir() const { return fs::path(config.WorkDir) / claim.AssignmentID; }
  std::string proxyPrefix(std::string_view method) const {
    return std::string(method) + " \"" + proxy.url() + "/objects/";
  }

  ParseRecord historyRecord() {
    auto snap = runner->history().Snapshot(std::chrono::system_clock::now());
    EXPECT_EQ(snap.Recent.size(), 1u);
    return snap.Recent.empty() ? ParseRecord{} : snap.Recent.front();
  }
  std::vector<Json> failBodies() { return bodies(claim.AssignmentID, "/fail"); }
  std::string markdownKey() const { return testkit::FakeUploadCoordinator::objectKey(claim.AssignmentID, "markdown"); }
};

TEST(TransferFaultTest, DownloadCutMidBodyFailsCleanlyAndTheNextAttemptResumesFromThePartialFile) {
  FaultHarness h(1024, /*downloadThroughProxy=*/true, /*uploadThroughProxy=*/false);

  // 1. The connection drops in the middle of the input: the assignment fails as a retryable
  //    download failure, nothing is parsed, and nothing stays in the work folder.
  h.proxy.plan(FaultAction::cutAfter(600 * 1024));
  h.run();
  EXPECT_EQ(h.historyRecord().Status, "failed");
  EXPECT_EQ(h.historyRecord().ErrorCode, "input_download_failed");
  auto fails = h.failBodies();
  ASSERT_EQ(fails.size(), 1u);
  EXPECT_EQ(fails[0]["error_code"], "input_download_failed");
  EXPECT_EQ(fails[0]["retryable"], true);
  // The transport error names the request, without the URL's signature.
  const std::string failText = fails[0]["error"].get<std::string>();
  EXPECT_EQ(failText.rfind(h.proxyPrefix("Get") + "inputs/report.pdf?REDACTED\": ", 0), 0u) << failText;
  EXPECT_EQ(failText.find("s1gn3d"), std::string::npos);
  EXPECT_EQ(h.count(h.claim.AssignmentID, "/complete"), 0u);
  EXPECT_TRUE(h.engine->requests().empty());
  EXPECT_FALSE(fs::exists(h.workDir()));
  ASSERT_EQ(h.proxy.connections().size(), 1u);
  EXPECT_TRUE(h.proxy.connections()[0].faultApplied);

  // 2. An agent stopped in the middle of the download leaves the partial file in the work
  //    folder: it holds exactly the bytes that arrived.
  ASSERT_TRUE(makeDirs(h.workDir()).has_value());
  const fs::path dest = h.workDir() / "report.pdf";
  h.proxy.plan(FaultAction::cutAfter(900 * 1024));
  auto cut = downloadFile(h.agent.first, h.runner->client(), h.claim.Input.DownloadURL, dest, h.claim.Input.Size,
                          h.claim.Input.SHA256);
  ASSERT_FALSE(cut.has_value());
  const std::string partial = readAll(dest.string() + std::string(kPartialSuffix));
  ASSERT_GT(partial.size(), 800u * 1024);  // the answer's head took the rest of the 900 KiB
  ASSERT_LE(partial.size(), 900u * 1024);
  EXPECT_EQ(partial, h.input.substr(0, partial.size()));

  // 3. The same assignment offered again: the download asks only for the missing bytes,
  //    verifies the whole file and the assignment completes.
  h.store.server().clearRequests();
  h.run();
  auto gets = h.store.gets();
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].header("Range"), "bytes=" + std::to_string(partial.size()) + "-");
  EXPECT_EQ(h.historyRecord().Status, "completed");
  ASSERT_EQ(h.inputsSeen.size(), 1u);
  EXPECT_EQ(h.inputsSeen[0], h.input);
  EXPECT_EQ(h.store.object(h.markdownKey()), h.markdown);
  EXPECT_FALSE(fs::exists(h.workDir()));
}

TEST(TransferFaultTest, SinglePutCutMidBodyIsRetriedOnceWithAFreshURL) {
  struct Case {
    const char* name;
    int cuts;  // PUT connections cut in the middle of the body
    std::string status, code;
  } cases[] = {
      {"first PUT cut, fresh URL succeeds", 1, "completed", ""},
      {"both PUTs cut", 2, "failed", "result_upload_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultHarness h(512 * 1024, /*downloadThroughProxy=*/false, /*uploadThroughProxy=*/true);
    for (int i = 0; i < c.cuts; ++i) h.proxy.plan(FaultAction::cutAfter(64 * 1024, Stream::kRequest));
    h.run();
    auto rec = h.historyRecord();
    EXPECT_EQ(rec.Status, c.status);
    EXPECT_EQ(rec.ErrorCode, c.code);
    // Two URL requests for the Markdown file: the first and the fresh one after the cut.
    size_t markdownURLs = 0;
    for (auto& b : h.uploads->bodies("/output-upload-urls")) markdownURLs += b["output_sha256"].contains("markdown");
    EXPECT_EQ(markdownURLs, 2u);
    auto conns = h.proxy.connections();
    ASSERT_GE(conns.size(), static_cast<size_t>(c.cuts));
    for (int i = 0; i < c.cuts; ++i) {
      EXPECT_TRUE(conns[static_cast<size_t>(i)].faultApplied);
      EXPECT_EQ(conns[static_cast<size_t>(i)].requestBytes, 64u * 1024);
      EXPECT_EQ(conns[static_cast<size_t>(i)].request.rfind("PUT /objects/", 0), 0u);
    }
    if (c.status == "completed") {
      // Nothing half-stored: the object is the whole file, and the completion says so.
      EXPECT_EQ(h.store.object(h.markdownKey()), h.markdown);
      auto complete = h.bodies(h.claim.AssignmentID, "/complete");
      ASSERT_EQ(complete.size(), 1u);
      EXPECT_EQ(complete[0]["artifacts"][0]["sha256"], sha256(h.markdown));
      EXPECT_TRUE(h.failBodies().empty());
    } else {
      EXPECT_FALSE(h.store.object(h.markdownKey()).has_value());
      EXPECT_EQ(h.count(h.claim.AssignmentID, "/complete"), 0u);
      auto fails = h.failBodies();
      ASSERT_EQ(fails.size(), 1u);
      EXPECT_EQ(fails[0]["error_code"], "result_upload_failed");
      EXPECT_EQ(fails[0]["retryable"], true);
      const std::string text = fails[0]["error"].get<std::string>();
      EXPECT_EQ(text.rfind(h.proxyPrefix("Put"), 0), 0u) << text;
      EXPECT_EQ(text.find("s1gn3d"), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(h.workDir()));
  }
}

TEST(TransferFaultTest, PartPutCutAbortsTheMultipartUploadAndFailsTheAssignment) {
  // 32 MiB: the smallest file that goes up in parts.
  FaultHarness h(33'554'432, /*downloadThroughProxy=*/false, /*uploadThroughProxy=*/true);
  h.proxy.plan(FaultAction::cutAfter(1024 * 1024, Stream::kRequest));
  h.run();
  auto rec = h.historyRecord();
  EXPECT_EQ(rec.Status, "failed");
  EXPECT_EQ(rec.ErrorCode, "result_upload_failed");
  auto created = h.uploads->bodies("/output-multipart");
  ASSERT_EQ(created.size(), 1u);
  auto aborts = h.uploads->bodies("/output-multipart/abort");
  ASSERT_EQ(aborts.size(), 1u);
  EXPECT_EQ(aborts[0]["type"], "markdown");
  EXPECT_EQ(aborts[0]["lease_token"], h.claim.LeaseToken);
  EXPECT_FALSE(aborts[0]["upload_id"].get<std::string>().empty());
  EXPECT_TRUE(h.uploads->bodies("/output-multipart/complete").empty());
  // Only part 1 was attempted, and it was cut.
  auto conns = h.proxy.connections();
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_TRUE(conns[0].faultApplied);
  EXPECT_NE(conns[0].request.find("partNumber=1&"), std::string::npos);
  // The abort goes out before the fail report, and nothing follows them.
  std::vector<std::string> tail;
  for (auto& call : h.calls(h.claim.AssignmentID)) {
    if (call == "/output-multipart/abort" || call == "/fail" || call == "/complete") tail.push_back(call);
  }
  EXPECT_EQ(tail, (std::vector<std::string>{"/output-multipart/abort", "/fail"}));
  auto fails = h.failBodies();
  ASSERT_EQ(fails.size(), 1u);
  EXPECT_EQ(fails[0]["error_code"], "result_upload_failed");
  EXPECT_EQ(fails[0]["error"].get<std::string>().rfind(h.proxyPrefix("Put"), 0), 0u);
  EXPECT_FALSE(h.store.object(h.markdownKey()).has_value());
  EXPECT_FALSE(fs::exists(h.workDir()));
}

}  // namespace
}  // namespace inkfold
