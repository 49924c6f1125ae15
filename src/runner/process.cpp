// One claimed assignment from start to its end: start, download, parse, upload, complete, and on
// every other way out the fail report, the cancellation acknowledgement or silence; with the
// work directory and input name the path rules (platform/file_names.hpp) allow.
#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "engine/mineru.hpp"
#include "platform/file_names.hpp"
#include "runner/runner.hpp"

namespace inkfold {

namespace fs = std::filesystem;

namespace {

constexpr const char* kStatusCompleted = "completed";
constexpr const char* kStatusFailed = "failed";
constexpr const char* kStatusCancelled = "cancelled";
constexpr const char* kStatusSuperseded = "superseded";
constexpr const char* kStatusInterrupted = "interrupted";

int64_t unixMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}


}  // namespace

std::string truncateError(const std::optional<Error>& err) {
  if (!err) return "";
  // An engine prints the reason for a failure last, after pages of chatter: the report keeps a
  // short beginning (what failed) and as much of the end as fits, cut between characters.
  return keepBeginningAndEnd(err->message(), kMaxFailErrorBytes, kFailErrorHeadBytes);
}

// ---- reports on a detached context ----

void Runner::failAssignment(const Context& ctx, std::string_view code, const Error& err, bool retryable,
                            const ClaimResponse& claim) {
  auto [detached, release] =
      Context::withTimeout(Context::withoutCancel(ctx), std::chrono::duration_cast<Clock::duration>(detachedTimeout));
  FailRequest request;
  request.LeaseToken = claim.LeaseToken;
  request.FencingToken = claim.FencingToken;
  request.ErrorCode = std::string(code);
  request.Error = truncateError(err);
  request.Retryable = retryable;
  auto sent = client_->Fail(detached, claim.AssignmentID, request);
  release();
  if (!sent && !sent.error().is(errAssignmentSuperseded())) {
    logger_->error("report assignment failure failed", {{"assignment_id", claim.AssignmentID}, {"error", sent.error()}});
  }
}

void Runner::acknowledgeCancelled(const Context& ctx, const ClaimResponse& claim) {
  auto [detached, release] =
      Context::withTimeout(Context::withoutCancel(ctx), std::chrono::duration_cast<Clock::duration>(detachedTimeout));
  (void)client_->Cancelled(detached, claim.AssignmentID, claim.LeaseToken, claim.FencingToken);
  release();
}

// ---- the pipeline ----

namespace {

struct Outcome {
  std::string status;
  std::string code;  // empty unless failed
};

Outcome failed(std::string code) { return {kStatusFailed, std::move(code)}; }

}  // namespace

void Runner::process(const Context& agentCtx, const ClaimResponse& claim) {
  const auto startWall = std::chrono::system_clock::now();
  const auto startMono = Clock::now();

  auto assignment = Context::withCancel(agentCtx);
  const Context ctx = assignment.first;
  const CancelFunc cancel = assignment.second;
  auto signal = std::make_shared<CancellationSignal>();
  // Renewal runs from before the start request. The task is joined once the assignment context
  // has ended, which makes it return at once, so nothing of the assignment outlives `process`.
  std::jthread renewal([this, ctx, cancel, signal, &claim] {
    renewLoop(ctx, claim.AssignmentID, claim.LeaseToken, claim.FencingToken, {}, cancel, signal);
  });

  std::optional<fs::path> workDir;  // set once created, so only then removed
  Outcome outcome = [&]() -> Outcome {
    if (auto started = client_->Start(ctx, claim.AssignmentID, claim.LeaseToken, claim.FencingToken); !started) {
      logger_->error("start assignment failed", {{"assignment_id", claim.AssignmentID}, {"error", started.error()}});
      return failed("start_assignment_failed");
    }
    reportProgress(ctx, claim, "downloading", 2, "正在下载原始文件");

    auto dir = safeWorkDir(pathFromUtf8(config_.WorkDir), claim.AssignmentID);
    if (!dir) {
      failAssignment(agentCtx, "invalid_assignment_id", dir.error(), false, claim);
      return failed("invalid_assignment_id");
    }
    if (auto made = makeDirs(*dir); !made) {
      failAssignment(agentCtx, "work_directory_failed", made.error(), true, claim);
      return failed("work_directory_failed");
    }
    workDir = *dir;

    const fs::path inputPath = *dir / pathFromUtf8(safeLocalFilename(claim.Input.Filename));
    if (auto downloaded = downloadInput(ctx, claim, inputPath); !downloaded) {
      if (channelSignaled(*signal)) {
        acknowledgeCancelled(agentCtx, claim);
        return {kStatusCancelled, ""};
      }
      if (!ctx.done()) {
        failAssignment(agentCtx, "input_download_failed", downloaded.error(), true, claim);
        return failed("input_download_failed");
      }
      return {kStatusInterrupted, ""};
    }

    ExecuteRequest request;
    request.InputPath = pathToUtf8(inputPath);
    request.OutputDir = pathToUtf8(*dir / "output");
    request.RequestConfig = claim.TaskSpec.RequestConfig.text;
    request.ResultFormats = claim.TaskSpec.ResultFormats.value_or(std::vector<std::string>{});
    auto executed = executeWithProgress(ctx, claim, std::move(request));
    if (!executed) {
      const Error& err = executed.error();
      if (channelSignaled(*signal)) {
        acknowledgeCancelled(agentCtx, claim);
        return {kStatusCancelled, ""};
      }
      if (ctx.done()) return {kStatusInterrupted, ""};
      if (auto* c = capacity()) c->Failure(isResourceFailure(err));
      std::string code = err.as<ParsingProgressStalledError>() != nullptr   ? "parsing_progress_stalled"
                         : err.as<MinerUResultTransferError>() != nullptr ? "result_transfer_failed"
                                                                           : "engine_execution_failed";
      failAssignment(agentCtx, code, err, true, claim);
      return failed(code);
    }

    reportProgress(ctx, claim, "uploading", 99, "正在上传解析结果");
    LeaseRequest lease;
    lease.LeaseToken = claim.LeaseToken;
    lease.FencingToken = claim.FencingToken;
    auto artifacts = uploadArtifacts(ctx, lease, claim, *executed);
    if (!artifacts) {
      // A cancellation request during the upload is not acknowledged: the results may be
      // half in the store, so the assignment simply ends here.
      if (ctx.done()) return {kStatusInterrupted, ""};
      if (artifacts.error().is(errAssignmentSuperseded())) {
        logger_->warn("assignment superseded before upload completed", {{"assignment_id", claim.AssignmentID}});
        return {kStatusSuperseded, ""};
      }
      failAssignment(agentCtx, "result_upload_failed", artifacts.error(), true, claim);
      return failed("result_upload_failed");
    }

    reportProgress(ctx, claim, "finalizing", 99, "正在提交解析结果");
    CompleteRequest complete;
    complete.LeaseToken = claim.LeaseToken;
    complete.FencingToken = claim.FencingToken;
    complete.Artifacts = std::move(*artifacts);
    if (!executed->Metadata.empty()) complete.EngineMetadata = executed->Metadata;
    if (auto completed = client_->Complete(ctx, claim.AssignmentID, complete); !completed) {
      if (completed.error().is(errAssignmentSuperseded())) return {kStatusSuperseded, ""};
      logger_->error("complete assignment failed", {{"assignment_id", claim.AssignmentID}, {"error", completed.error()}});
      failAssignment(agentCtx, "complete_assignment_failed", completed.error(), true, claim);
      return failed("complete_assignment_failed");
    }
    if (auto* c = capacity()) c->Success();
    logger_->info("assignment completed", {{"assignment_id", claim.AssignmentID}, {"task_id", claim.TaskID}});
    return {kStatusCompleted, ""};
  }();

  // E1: the work directory, whatever its content.
  if (workDir) {
    std::error_code ignored;
    fs::remove_all(*workDir, ignored);
  }
  // E2: the assignment context, which also ends the renewal task.
  cancel();
  renewal.join();
  // E3: exactly one history record.
  ParseRecord record;
  record.AssignmentID = claim.AssignmentID;
  record.TaskID = claim.TaskID;
  record.Filename = claim.Input.Filename;
  record.Status = outcome.status;
  record.ErrorCode = outcome.code;
  record.StartedAt = unixMillis(startWall);
  record.CompletedAt = unixMillis(std::chrono::system_clock::now());
  record.DurationMS = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - startMono).count();
  if (auto saved = history_->Record(record); !saved) {
    logger_->error("save local parsing history failed", {{"assignment_id", claim.AssignmentID}, {"error", saved.error()}});
  }
}

}  // namespace inkfold
