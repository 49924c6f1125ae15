// Swap, start, watch, and hand over or roll back.
#include "update/handover.hpp"

#include "base/duration.hpp"
#include "platform/self_update.hpp"

namespace inkfold {

namespace {

// Waits for the new agent's confirmation; an error says why it does not count as good.
Status watchNewAgent(const Context& ctx, AgentProcess& agent, const HandoverOptions& o) {
  // A steady clock, so setting the system time neither shortens nor extends the trial.
  const auto deadline = std::chrono::steady_clock::now() + o.goodWithin;
  for (;;) {
    // Looked at before the exit code and the deadline, so a confirmation that arrives together
    // with either still wins.
    if (swapConfirmed(o.updatesDir)) return {};
    if (auto code = agent.exited()) return fail("new agent exited with code " + std::to_string(*code));
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail("no successful heartbeat within " + formatDuration(o.goodWithin));
    }
    if (ctx.waitUntil(std::min(deadline, std::chrono::steady_clock::now() + o.watchEvery))) {
      // One last look, because the confirmation may have come during the wait that the context
      // ended.
      if (swapConfirmed(o.updatesDir)) return {};
      return fail("stopped while the new agent was on trial");
    }
  }
}

// Undoing and rejecting are both attempted, even if the first fails. Their errors are appended
// after "; ", so the original cause stays in front in the log.
HandoverOutcome rollBack(const ExecutableSwap& swap, UpdateChecker& checker, const HandoverOptions& o,
                         const Error& why) {
  Error error = why;
  if (auto st = undoSwap(swap); !st) error = Error(why.message() + "; " + st.error().message());
  if (auto st = checker.reject(swap.version); !st) error = Error(error.message() + "; " + st.error().message());
  if (o.logger != nullptr) o.logger->error("agent update rolled back", {{"version", swap.version}, {"error", error}});
  return HandoverOutcome::kRolledBack;
}

}  // namespace

Result<HandoverOutcome> handOver(const Context& ctx, const StagedRelease& release, UpdateChecker& checker,
                                 const HandoverOptions& o) {
  ExecutableSwap swap;
  swap.version = release.version;
  swap.executable = o.executable;
  swap.backup = o.executable;
  // += appends to the file name itself, so "agent" becomes "agent.old" in the same folder; /=
  // would have added a path component.
  swap.backup += ".old";
  swap.staged = release.file;
  swap.updatesDir = o.updatesDir;
  // A failed swap returns without reject(), so the version may be offered again at a later check.
  if (auto st = swapExecutable(swap, o.swap); !st) return std::unexpected(st.error());
  auto agent = AgentProcess::start(o.executable, o.args);
  if (!agent) return rollBack(swap, checker, o, Error::wrap("start new agent", agent.error()));
  if (o.swap.afterStep) o.swap.afterStep(4);
  if (auto st = watchNewAgent(ctx, *agent, o); !st) {
    // Ended before the undo, so that the new agent does not run on beside the restored old one.
    agent->kill();
    return rollBack(swap, checker, o, st.error());
  }
  // The new agent is the agent now: under systemd it becomes the unit's main process before we go.
  if (auto st = tellServiceManagerMainPid(agent->pid()); !st && o.logger != nullptr) {
    // Only a warning: the new agent has already confirmed itself, so the handover stands.
    o.logger->warn("agent update: service manager not told", {{"error", st.error()}});
  }
  (void)finishSwap(o.updatesDir);
  if (o.logger != nullptr) o.logger->info("agent update handed over", {{"version", release.version}});
  return HandoverOutcome::kHandedOver;
}

}  // namespace inkfold
