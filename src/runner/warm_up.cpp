// The warm-up before the first claim: MinerU parses a one-page document of the agent's own, so
// that a first run's model download and load happen while no assignment's lease is held.
#include <thread>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "engine/warm_up.hpp"
#include "runner/runner.hpp"

namespace inkfold {

namespace fs = std::filesystem;

Json toJson(const EngineReadiness& e) {
  Json j = Json::object();
  j["state"] = e.State;
  j["message"] = e.Message;
  return j;
}

bool Runner::warmUpWanted() const { return config_.Engine.WarmUp && adapter_->WantsWarmUp(); }

bool Runner::warmedUp() const { return warmUp_.load() == WarmUp::kReady || !warmUpWanted(); }

EngineReadiness Runner::engineReadiness() const {
  if (!engineHealthy_.load()) return {"unhealthy", ""};
  switch (warmUp_.load()) {
    case WarmUp::kFailed: {
      std::lock_guard lock(warmMu_);
      return {"unhealthy", warmUpError_};
    }
    case WarmUp::kReady:
      return {"ready", ""};
    default:
      return warmUpWanted() ? EngineReadiness{"preparing", ""} : EngineReadiness{"ready", ""};
  }
}

void Runner::maybeWarmUp(const Context& ctx) {
  if (!engineHealthy_.load() || !warmUpWanted()) return;
  {
    std::lock_guard lock(warmMu_);
    const WarmUp now = warmUp_.load();
    if (now == WarmUp::kRunning || now == WarmUp::kReady) return;
    if (now == WarmUp::kFailed && Clock::now() < nextWarmUp_) return;
    warmUp_.store(WarmUp::kRunning);
  }
  logger_->info("MinerU warm-up started", {{"document", std::string(kWarmUpDocumentName)}});
  // Heartbeats and health checks go on meanwhile; the claim gate waits for the outcome.
  std::thread([self = shared_from_this(), ctx] {
    const auto started = Clock::now();
    Status outcome = self->warmUpEngine(ctx);
    self->finishWarmUp(ctx, outcome, started);
  }).detach();
}

Status Runner::warmUpEngine(const Context& ctx) {
  // Before the first claim (and while a failed warm-up holds claims back) no assignment runs, so
  // no assignment's folder can be this one at the same time; what a killed agent left is removed.
  const fs::path dir = pathFromUtf8(config_.WorkDir) / "inkfold-warm-up";
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  struct RemoveAtEnd {
    fs::path dir;
    ~RemoveAtEnd() {
      std::error_code e;
      fs::remove_all(dir, e);
    }
  } removeAtEnd{dir};
  if (auto made = makeDirs(dir); !made) return made;
  const fs::path input = dir / pathFromUtf8(std::string(kWarmUpDocumentName));
  if (auto written = writeFilePrivate(input, warmUpPdf()); !written) return written;
  ExecuteRequest request;
  request.InputPath = pathToUtf8(input);
  request.OutputDir = pathToUtf8(dir / "output");
  request.ResultFormats = {"markdown"};
  auto parsed = adapter_->Execute(ctx, request);
  if (!parsed) return std::unexpected(parsed.error());
  return {};
}

void Runner::finishWarmUp(const Context& ctx, const Status& outcome, Clock::time_point started) {
  const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  std::lock_guard lock(warmMu_);
  if (outcome) {
    warmUpFailures_ = 0;
    warmUpError_.clear();
    warmUp_.store(WarmUp::kReady);
    logger_->info("MinerU warm-up finished", {{"duration_ms", Json(static_cast<int64_t>(tookMs))}});
    return;
  }
  if (ctx.done()) {  // the agent is stopping: no failure of the engine
    warmUp_.store(WarmUp::kNone);
    return;
  }
  ++warmUpFailures_;
  auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(healthEvery);
  for (int i = 1; i < warmUpFailures_ && wait < warmUpRetryMax; ++i) wait *= 2;
  wait = std::min(wait, warmUpRetryMax);
  nextWarmUp_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(wait);
  warmUpError_ = truncateError(outcome.error());
  warmUp_.store(WarmUp::kFailed);
  logger_->error("MinerU warm-up failed", {{"error", warmUpError_}});
}

}  // namespace inkfold
