// The agent host: Runner task, dashboard server, signal-driven run context, tray on the calling
// thread, and the ordered shutdown with its two time limits.
#include "host/agent_host.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "dashboard/dashboard.hpp"
#include "dashboard/dashboard_server.hpp"
#include "host/tray_menu.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"
#include "runner/runner.hpp"
#include "update/agent_updates.hpp"

namespace inkfold {

namespace {
// Time for stopped runs to end their engines at shutdown: the engine's interrupt grace (3 s)
// and the kill of what is left.
constexpr auto kChildStopLimit = std::chrono::seconds(5);

// A queue with room for one value: the producer never waits.
template <class T>
class OneSlot {
 public:
  void put(T value) {
    {
      std::lock_guard lock(mu_);
      if (value_) return;
      value_ = std::move(value);
    }
    cv_.notify_all();
  }
  std::optional<T> waitFor(Clock::duration limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return value_.has_value(); });
    return value_;
  }
  // Wakes waiters without a value (used when another event ends the wait).
  void poke() {
    { std::lock_guard lock(mu_); }  // a waiter between its check and its wait cannot miss this
    cv_.notify_all();
  }
  std::optional<T> peek() {
    std::lock_guard lock(mu_);
    return value_;
  }
  template <class Pred>
  void waitUntil(Pred pred) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return value_.has_value() || pred(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};
}  // namespace

Status runAgent(Logger& logger, const Config& config) { return runAgent(logger, config, HostOptions{}); }

Status runAgent(Logger& logger, const Config& config, const HostOptions& options) {
  // Before any thread exists: stop requests go to the watcher only.
  if (options.watchSignals) blockStopSignals();

  // Agent updates (none without an "update" section): an interrupted swap is settled first.
  auto updates = makeAgentUpdates(logger, config, options.runArguments);
  if (!updates) return std::unexpected(updates.error());
  if (*updates) {
    if (auto st = (*updates)->recoverAtStartUp(); !st) return st;
  }

  auto built = NewRunner(logger, config);
  if (!built) return std::unexpected(built.error());
  std::shared_ptr<Runner> runner = *built;
  if (options.prepareRunner) options.prepareRunner(*runner);
  if (*updates) runner->onHeartbeatAccepted = [u = *updates] { u->heartbeatAccepted(); };

  auto serverResult = std::make_shared<OneSlot<Status>>();
  DashboardHandler handler([runner] { return toJson(runner->RuntimeSnapshot()); },
                           [runner] { return runner->HistorySnapshotJson(); },
                           [runner] { return toJson(runner->engineReadiness()); });
  DashboardServerOptions serverOptions;
  serverOptions.port = options.dashboardPort;
  serverOptions.onServeEnd = [serverResult](const Status& st) { serverResult->put(st); };
  auto server = DashboardServer::start(handler, serverOptions);
  if (!server) return failWrap("start local dashboard", server.error());
  if (options.onListening) options.onListening((*server)->port());

  auto [runCtx, stopRun] = Context::withCancel(Context::background());
  std::optional<StopSignalWatcher> signals;
  CallbackHandle endSignals;
  if (options.watchSignals) {
    signals.emplace([stopRun] { stopRun(); });
    // The subscription lasts as long as the run context: once the agent is stopping, a further
    // interrupt ends the process at once, as it would without us.
    endSignals = runCtx.onDone([&signals] { signals->end(); });
  }

  std::unique_ptr<Tray> tray = options.makeTray ? options.makeTray() : newPlatformTray();
  Tray* trayPtr = tray.get();

  // The Runner task: nobody joins it; its result goes into a queue with room for one value.
  auto runnerResult = std::make_shared<OneSlot<Status>>();
  std::shared_ptr<Tray> trayKeeper(std::move(tray));
  std::thread([runner, runCtx, runnerResult, trayKeeper] {
    runnerResult->put(runner->Run(runCtx));
    trayKeeper->quit();
  }).detach();

  if (*updates) {
    (*updates)->start(runCtx, {[runner](bool held) { runner->holdClaims(held); }, [runner] { return runner->activeCount(); }},
                      stopRun);
  }

  // The watcher: the dashboard server's end or the run context's end, whichever comes first.
  auto pokeWatcher = runCtx.onDone([serverResult] { serverResult->poke(); });
  std::thread watcher([&logger, serverResult, runCtx, stopRun, trayKeeper] {
    serverResult->waitUntil([&] { return runCtx.done(); });
    if (auto st = serverResult->peek(); st && !runCtx.done()) {
      if (!st->has_value()) logger.error("local dashboard stopped", {{"error", st->error()}});
      stopRun();
    }
    trayKeeper->quit();
  });

  {
    TrayMenuDeps deps;
    deps.runtime = [runner] {
      auto snap = runner->RuntimeSnapshot();
      return TrayRuntimeView{snap.EngineHealthy, snap.ActiveTasks, snap.RuntimeSlots,
                             snap.Pause.paused,   snap.Pause.reason, snap.Pause.program,
                             runner->engineReadiness().State == "preparing"};
    };
    deps.pauseOneHour = [runner] {
      if (auto* p = runner->pause()) p->pauseFor(std::chrono::hours(1));
    };
    deps.resumeWork = [runner] {
      if (auto* p = runner->pause()) p->resumeByHand();
    };
    deps.todayCompleted = [runner] { return runner->HistorySnapshot().TodayCompleted; };
    deps.stateFile = config.StateFile;
    deps.launcher = options.launcher;
    TrayMenu menu(logger, *trayPtr, deps);
    trayPtr->run([&menu, runCtx] { menu.setUp(runCtx); }, [stopRun] { stopRun(); });
    stopRun();
  }

  // Shutdown: the dashboard first, then at most as long again for the Runner's result.
  (void)(*server)->shutdown(Clock::now() + options.shutdownLimit);
  auto result = runnerResult->waitFor(options.shutdownLimit);
  stopRun();
  watcher.join();
  // Runs still under way were stopped with the run context: their engines get the interrupt
  // and its grace, then their trees are killed. The agent ends after that, not while an engine
  // or a service it started is left running.
  (void)waitForRunningProcesses(kChildStopLimit);
  endSignals.reset();
  signals.reset();
  if (*updates) {
    // With everything stopped, a build that waited is handed over (we exit) or rolled back.
    auto handedOver = (*updates)->finishAfterStop();
    if (!handedOver) return std::unexpected(handedOver.error());
    if (*handedOver) return {};
  }
  if (result) return *result;
  return {};
}

}  // namespace inkfold
