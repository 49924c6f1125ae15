// The Runner: the agent's central object. Start-up (detection, registration, first heartbeat),
// the main loop (heartbeats, engine health, claiming) and the per-assignment pipeline.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "api/records.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "config/config.hpp"
#include "engine/adapter.hpp"
#include "engine/gpu.hpp"
#include "history/history.hpp"
#include "runner/assignment_ends.hpp"
#include "runner/backoff.hpp"
#include "runner/capacity.hpp"
#include "runner/pause.hpp"
#include "platform/process_suspension.hpp"
#include "state/state.hpp"

namespace inkfold {

// The node as the dashboard and the tray see it.
struct RuntimeSnapshot {
  std::string NodeName;       // "node_name"
  std::string NodeID;         // "node_id", omitted when empty
  std::string ServerURL;      // "server_url"
  std::string Engine;         // "engine"
  std::string EngineVersion;  // "engine_version"
  bool EngineHealthy = false;  // "engine_healthy"
  int64_t ActiveTasks = 0;     // "active_tasks"
  int64_t RuntimeSlots = 0;    // "runtime_slots"
  int64_t ApprovedSlots = 0;   // "approved_slots"
  PauseState Pause;            // "pause"
  std::vector<GpuInfo> Gpus;   // "gpus"
  bool operator==(const RuntimeSnapshot&) const = default;
};
Json toJson(const RuntimeSnapshot& s);

// The engine's readiness as the dashboard shows it (its snapshot's "engine"): "preparing" while
// the warm-up document is parsed (or waits to be), "ready", or "unhealthy" with the reason.
struct EngineReadiness {
  std::string State;    // "state"
  std::string Message;  // "message"
  bool operator==(const EngineReadiness&) const = default;
};
Json toJson(const EngineReadiness& e);

class CancellationSignal;

// What the Runner consults besides the coordinator and the engine; each may be absent.
struct RunnerHelpers {
  std::shared_ptr<PauseController> pause;  // the pause rules and the pause by hand
  std::shared_ptr<Nvml> gpus;              // the GPUs the dashboard shows
  // The engine's runs, suspended while work is paused (pause_when.suspend_running); the stall
  // rules read its clock, which stands still meanwhile.
  std::shared_ptr<ProcessSuspension> suspension;
};

class Runner : public std::enable_shared_from_this<Runner> {
 public:
  // The main loop; returns success when `ctx` ends, an error when start-up fails or a heartbeat
  // is answered "agent authentication failed". Running assignments are not waited for.
  Status Run(const Context& ctx);

  inkfold::RuntimeSnapshot RuntimeSnapshot() const;
  inkfold::HistorySnapshot HistorySnapshot() const;
  // The same, encoded (HistoryStore::SnapshotJson).
  std::shared_ptr<const std::string> HistorySnapshotJson() const;
  int64_t requestedSlots() const;

  // One claimed assignment from start to its end (runs on a task of its own).
  void process(const Context& ctx, const ClaimResponse& claim);

  // ---- Assignment pipeline: processing, progress and lease renewal (process.cpp, progress.cpp) ----

  // Sends a fail report under a detached context limited to `detachedTimeout`; a refusal other
  // than "assignment superseded" is logged.
  void failAssignment(const Context& ctx, std::string_view code, const Error& err, bool retryable,
                      const ClaimResponse& claim);
  // Acknowledges a cancellation under a detached context; the outcome is ignored.
  void acknowledgeCancelled(const Context& ctx, const ClaimResponse& claim);

  // The transfers behind one seam each, so the pipeline does not depend on their details.
  Status downloadInput(const Context& ctx, const ClaimResponse& claim, const std::filesystem::path& path);
  Result<std::vector<Artifact>> uploadArtifacts(const Context& ctx, const LeaseRequest& lease,
                                                const ClaimResponse& claim, const ExecutionResult& result);

  // Runs the engine on a task of its own while forwarding its progress, sending a keep-alive
  // every `progressEvery` and declaring a stall after `progressStallTimeout` without advance.
  // `request.Progress` is replaced.
  Result<ExecutionResult> executeWithProgress(const Context& ctx, const ClaimResponse& claim, ExecuteRequest request);
  void reportExecutionProgress(const Context& ctx, const ClaimResponse& claim, const ExecutionProgress& progress);
  // Failures are logged (WARN) and never reach the caller.
  void reportProgressDetails(const Context& ctx, std::string_view phase, int64_t percent, int64_t current,
                             int64_t total, const ClaimResponse& claim, std::string_view message);
  void reportProgress(const Context& ctx, const ClaimResponse& claim, std::string_view phase, int64_t percent,
                      std::string_view message);
  // Renews the lease every `leaseRenewEvery` until `ctx` ends. A cancellation request posts
  // `signal` and then ends the context through `cancel`; a superseded lease, a rejected node
  // token or three failures in a row end the context without posting.
  void renewLoop(const Context& ctx, const std::string& assignmentID, const std::string& leaseToken,
                 int64_t fencingToken, const std::map<std::string, std::string>& outputDigests, CancelFunc cancel,
                 std::shared_ptr<CancellationSignal> signal);

  // ---- end of the assignment pipeline block ----

  // ---- Periods; fixed in production, shortened by tests. ----
  std::chrono::nanoseconds heartbeatEvery{std::chrono::seconds(15)};
  std::chrono::nanoseconds healthEvery{std::chrono::seconds(60)};
  std::chrono::nanoseconds healthTimeout{std::chrono::seconds(20)};
  std::chrono::nanoseconds leaseRenewEvery{0};       // from registration, else 30 s
  std::chrono::nanoseconds progressEvery{0};         // 0: 30 s
  std::chrono::nanoseconds progressStallTimeout{0};  // 0: 30 min; engine.stall_timeout sets it
  std::chrono::nanoseconds stallOutcomeWait{std::chrono::seconds(10)};
  std::chrono::nanoseconds detachedTimeout{std::chrono::seconds(15)};
  // The longest a heartbeat waits for a coordinator's "Retry-After".
  std::chrono::nanoseconds heartbeatRetryAfterCap{kHeartbeatRetryAfterCap};

  // A random number in [0, 1) for the jitter of the poll ticks and the claim back-off; tests fix
  // it. Empty: a generator seeded from the system's random source. Called by the main loop only.
  std::function<double()> randomUnit;

  // ---- Agent updates (src/update/) ----
  // While held, poll ticks claim nothing: an update waits for running assignments to end.
  void holdClaims(bool held) { claimsHeld_.store(held); }
  bool claimsHeld() const { return claimsHeld_.load(); }
  // Called on the main loop after each heartbeat the coordinator accepted.
  std::function<void()> onHeartbeatAccepted;
  // ---- end of the agent updates block ----

  // Replaces `process` for claimed assignments (tests of the main loop).
  std::function<void(const Context&, const ClaimResponse&)> processOverride;

  // Read-only views for the host and tests.
  const Config& config() const { return config_; }
  const State& state() const { return state_; }
  APIClient& client() { return *client_; }
  Adapter& adapter() { return *adapter_; }
  HistoryStore& history() { return *history_; }
  capacityController* capacity() const { return capacityPtr_.load(std::memory_order_acquire); }
  int32_t activeCount() const { return active_.load(); }
  bool engineHealthy() const { return engineHealthy_.load(); }
  Logger& logger() { return *logger_; }
  // The pause rules and the pause by hand (null when the Runner was built without them).
  PauseController* pause() const { return pause_.get(); }
  EngineReadiness engineReadiness() const;
  // The longest wait before a failed warm-up is tried again (at a health check); the first wait
  // is one health period, doubling after each failure.
  std::chrono::nanoseconds warmUpRetryMax{std::chrono::minutes(30)};

  // Construction pieces (tests inject a stand-in adapter through this).
  Runner(Logger& logger, Config config, State state, std::unique_ptr<HistoryStore> history,
         std::unique_ptr<APIClient> client, std::unique_ptr<Adapter> adapter, RunnerHelpers helpers = {});

 private:
  friend class RunnerTestAccess;

  Status registerNode(const Context& ctx, int64_t requested);  // `register` is a C++ keyword
  Status sendHeartbeat(const Context& ctx);
  void applyHealthCheck(const std::optional<Error>& err, const DetectResult& result);
  Status applyApprovedCapacity(const ComputeNode& node);
  void updateRuntimeInfo();
  // Claims when the gate allows; returns when the next poll tick is due instead of the regular
  // one (after a failure that backs off, or the first answer after a run of failures).
  std::optional<Clock::time_point> pollOnce(const Context& ctx, ClaimPacer& pacer, const std::function<double()>& unit);
  void startAssignment(const Context& ctx, const ClaimResponse& claim);
  // After `ended` assignments ended: claims again at once, once per ended assignment, while the
  // last claim brought an assignment (see Run). Updates the poll tick as pollOnce asks.
  void claimAfterEnds(const Context& ctx, int64_t ended, ClaimPacer& pacer, const std::function<double()>& unit,
                      Clock::time_point& nextPoll);
  // The pause rules' part of the claim gate (pause_gate.cpp): true while work is paused. Logs
  // the changes and, once nothing runs, lets the engine free what it keeps running.
  bool workPaused();

  // ---- warm-up before the first claim (warm_up.cpp) ----
  enum class WarmUp { kNone, kRunning, kReady, kFailed };
  bool warmUpWanted() const;
  // Whether the warm-up lets claims through: done, or not wanted.
  bool warmedUp() const;
  // Starts the warm-up on a task of its own when it is wanted, the engine is healthy and it is
  // neither running, done nor waiting out its back-off.
  void maybeWarmUp(const Context& ctx);
  Status warmUpEngine(const Context& ctx);
  void finishWarmUp(const Context& ctx, const Status& outcome, Clock::time_point started);

  Config config_;
  State state_;
  std::unique_ptr<APIClient> client_;
  std::unique_ptr<Adapter> adapter_;
  DetectResult detection_;
  Logger* logger_;
  std::unique_ptr<HistoryStore> history_;
  std::unique_ptr<capacityController> capacity_;
  std::atomic<capacityController*> capacityPtr_{nullptr};  // published once created
  std::atomic<int32_t> active_{0};
  std::atomic<bool> claimsHeld_{false};  // agent updates
  std::atomic<bool> engineHealthy_{false};
  std::atomic<std::shared_ptr<const inkfold::RuntimeSnapshot>> runtimeInfo_;
  mutable std::mutex activeMu_;
  // Tasks per assignment id (what the heartbeat lists), and the ids whose task is working now. A
  // coordinator may offer an assignment again while the task that lost its lease is still winding
  // down; the later task waits for it (`workDone_`), so that two never share the work folder.
  std::map<std::string, int> activeAssignments_;
  std::set<std::string> working_;
  std::condition_variable workDone_;
  // Next claim without waiting: each assignment's task posts its end; the main loop alone reads
  // whether its last claim brought an assignment.
  AssignmentEnds assignmentEnds_;
  bool lastClaimAssigned_ = false;
  std::shared_ptr<PauseController> pause_;
  std::shared_ptr<Nvml> gpus_;
  std::shared_ptr<ProcessSuspension> suspension_;
  PauseState pauseSeen_;          // the main loop's last look at the pause
  bool engineReleased_ = false;   // the engine let go of its service during this pause
  std::atomic<WarmUp> warmUp_{WarmUp::kNone};
  mutable std::mutex warmMu_;  // guards the three below
  std::string warmUpError_;
  int warmUpFailures_ = 0;
  Clock::time_point nextWarmUp_{};
};

// ---- Assignment pipeline: free functions and records (process.cpp, progress.cpp) ----

// Default periods of the pipeline, in force while the Runner's fields are not positive.
inline constexpr std::chrono::seconds kProgressEvery{30};
inline constexpr std::chrono::minutes kProgressStallTimeout{30};
// A fail report's error text is cut to this many bytes.
inline constexpr size_t kMaxFailErrorBytes = 4000;
// Of a longer error text the report keeps about this much of the beginning.
inline constexpr size_t kFailErrorHeadBytes = 1024;

// ParsingProgressStalledError lives beside the engine records (engine/adapter.hpp): the service
// adapter declares a stall of the task state itself.

// The renewal task's word to `process` that the coordinator asked for cancellation: a queue of
// one entry without value, posted without waiting and looked at without waiting.
class CancellationSignal {
 public:
  // False when an entry was already waiting (nothing more is posted).
  bool post() { return !posted_.exchange(true); }
  bool signaled() const { return posted_.load(); }

 private:
  std::atomic<bool> posted_{false};
};
inline bool channelSignaled(const CancellationSignal& signal) { return signal.signaled(); }

// The coordinator's percent (10..99) for an engine progress record.
int64_t inkfoldProgressPercent(const ExecutionProgress& progress);
// "MinerU 正在解析，已运行 …" for the time the parse has run, rounded to whole seconds.
std::string parsingProgressMessage(std::chrono::nanoseconds elapsed);

// The error's text, at most kMaxFailErrorBytes bytes of it: when longer, its beginning, a line
// saying how many bytes were left out and its end; empty without an error.
std::string truncateError(const std::optional<Error>& err);

// ---- end of the assignment pipeline block ----

// Builds the Runner: state, engine type check, history (an empty one with a WARN when the file
// cannot be loaded), API client and MinerU adapter.
Result<std::shared_ptr<Runner>> NewRunner(Logger& logger, const Config& config);

// The detection result used when the first detection fails.
DetectResult fallbackDetection(const Error& err);

}  // namespace inkfold
