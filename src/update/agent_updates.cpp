// The agent's update cycle: recovery at start-up, checks with drain, handover after the stop.
#include "update/agent_updates.hpp"

#include <iostream>
#include <random>

#include "api/records.hpp"
#include "base/paths.hpp"
#include "platform/self_update.hpp"
#include "platform/system_info.hpp"
#include "update/handover.hpp"
#include "update/swap.hpp"

namespace inkfold {

namespace {

// Runs the agent's self-update around the life of the agent. Start-up first settles what an
// earlier swap left behind; after start() a background thread then waits, checks for a staged
// build, drains the running work and asks the agent to stop. The build found is passed on through
// waiting_ under mu_, and finishAfterStop() joins the thread, takes that build and hands over to
// it. If no handover comes about, the old executable is started again in place.
UpdateCheckerOptions checkerOptions(const AgentUpdatesOptions& o) {
  UpdateCheckerOptions c;
  c.manifestURL = o.update.ManifestURL;
  c.publicKey = o.update.PublicKeyBytes;
  c.allowInsecureHTTP = o.allowInsecureHTTP;
  c.updatesDir = o.updatesDir;
  c.currentVersion = o.currentVersion;
  c.platform = std::string(releasePlatformName());
  c.executableName = std::string(agentExecutableName());
  c.http = o.http;
  c.logger = o.logger;
  return c;
}

// Cuts the product to whole nanoseconds. The loop passes 0.8 + 0.4 * unit(): a draw of 0.25 gives
// 0.9, so a CheckEvery of 60 minutes becomes 54.
std::chrono::nanoseconds scaled(std::chrono::nanoseconds d, double factor) {
  return std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(d.count()) * factor));
}

}  // namespace

AgentUpdates::AgentUpdates(AgentUpdatesOptions options)
    : options_(std::move(options)), checker_(checkerOptions(options_)) {}

// Joins without cancelling: the owner must have ended the context given to start(), or a wait for
// the next check holds the destructor up.
AgentUpdates::~AgentUpdates() {
  if (thread_.joinable()) thread_.join();
}

double AgentUpdates::unit() {
  if (options_.randomUnit) return options_.randomUnit();
  static thread_local std::minstd_rand rng(std::random_device{}());
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
}

Status AgentUpdates::recoverAtStartUp() {
  // Must come before recoverSwap, which would undo the still unconfirmed swap of an agent on
  // trial.
  if (swapOnTrial(options_.updatesDir, options_.currentVersion)) {
    onTrial_ = true;
    return {};
  }
  auto recovered = recoverSwap(options_.updatesDir);
  if (!recovered) return failWrap("recover agent update", recovered.error());
  if (*recovered != SwapRecovery::kUndone) return {};
  if (options_.logger != nullptr) {
    options_.logger->warn("agent update undone at start-up", {{"executable", pathToUtf8(options_.executable)}});
  }
  std::cout.flush();
  return execAgentInPlace(options_.executable, options_.args);
}

void AgentUpdates::heartbeatAccepted() {
  // The exchange lets a single call through, even when heartbeats are reported from several
  // threads.
  if (!onTrial_ || confirmed_.exchange(true)) return;
  if (auto st = confirmSwap(options_.updatesDir, options_.currentVersion); !st && options_.logger != nullptr) {
    options_.logger->error("agent update confirmation failed", {{"error", st.error()}});
  }
}

void AgentUpdates::start(const Context& ctx, RunnerHooks hooks, std::function<void()> stopAgent) {
  thread_ = std::thread([this, ctx, hooks = std::move(hooks), stopAgent = std::move(stopAgent)] {
    loop(ctx, hooks, stopAgent);
  });
}

bool AgentUpdates::drain(const Context& ctx, const RunnerHooks& hooks) {
  hooks.holdClaims(true);
  const auto until = std::chrono::steady_clock::now() + options_.update.DrainTimeout;
  for (;;) {
    // Counted before the deadline is tested, so an idle agent drains even with a timeout of zero.
    // On success the claims stay held, because the stop follows.
    if (hooks.activeCount() == 0) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) break;
    // Looks again after 200 ms at the latest; with 50 ms left it sleeps only those 50.
    if (ctx.waitUntil(std::min(until, now + std::chrono::milliseconds(200)))) break;
  }
  // Running work is not cut: the update waits for the next check.
  hooks.holdClaims(false);
  return false;
}

void AgentUpdates::loop(const Context& ctx, RunnerHooks hooks, std::function<void()> stopAgent) {
  auto next = std::chrono::steady_clock::now() + scaled(options_.firstCheckWithin, unit());
  for (;;) {
    if (ctx.waitUntil(next)) return;
    if (auto staged = checker_.check(ctx); staged && drain(ctx, hooks)) {
      {
        // Stored before stopAgent(), so that the build is in place when finishAfterStop() looks
        // for it.
        std::lock_guard lock(mu_);
        waiting_ = *staged;
      }
      // Runs on the check thread, so the callback must not call finishAfterStop() itself: that
      // would join the thread from within.
      stopAgent();
      return;
    }
    // Every check_every, spread by ±20 % so that a pool does not ask all at once.
    next = std::chrono::steady_clock::now() + scaled(options_.update.CheckEvery, 0.8 + 0.4 * unit());
  }
}

Result<bool> AgentUpdates::finishAfterStop() {
  if (thread_.joinable()) thread_.join();
  std::optional<StagedRelease> waiting;
  {
    std::lock_guard lock(mu_);
    waiting = waiting_;
  }
  if (!waiting) return false;
  HandoverOptions h;
  h.executable = options_.executable;
  h.args = options_.args;
  h.updatesDir = options_.updatesDir;
  h.goodWithin = options_.goodWithin;
  h.logger = options_.logger;
  // A background context, since the run's own may have ended with the stop, and an ended context
  // would fail the trial at once.
  auto outcome = handOver(Context::background(), *waiting, checker_, h);
  if (outcome && *outcome == HandoverOutcome::kHandedOver) return true;
  if (!outcome && options_.logger != nullptr) {
    options_.logger->error("agent update rolled back", {{"version", waiting->version}, {"error", outcome.error()}});
  }
  // Resume as the old version: the old executable, started again in place.
  std::cout.flush();
  auto st = execAgentInPlace(options_.executable, options_.args);
  return std::unexpected(st.error());
}

Result<std::shared_ptr<AgentUpdates>> makeAgentUpdates(Logger& logger, const Config& config,
                                                       std::vector<std::string> runArguments) {
  // A null pointer inside a successful result means no updates; callers must test both.
  if (!config.Update.Present) return nullptr;
  auto executable = runningExecutablePath();
  if (!executable) return failWrap("agent updates", executable.error());
  AgentUpdatesOptions o;
  o.update = config.Update;
  o.allowInsecureHTTP = config.AllowInsecureHTTP;
  o.updatesDir = pathFromUtf8(config.StateFile).parent_path() / "updates";
  o.executable = *executable;
  o.args = std::move(runArguments);
  o.currentVersion = std::string(kAgentVersion);
  o.logger = &logger;
  return std::make_shared<AgentUpdates>(std::move(o));
}

}  // namespace inkfold
