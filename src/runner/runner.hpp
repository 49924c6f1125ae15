// The Runner: the agent's central object. Start-up (detection, registration, first heartbeat),
// the main loop (heartbeats, engine health, claiming) and the per-assignment pipeline.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "api/records.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "config/config.hpp"
#include "engine/adapter.hpp"
#include "history/history.hpp"
#include "runner/capacity.hpp"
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
  bool operator==(const RuntimeSnapshot&) const = default;
};
Json toJson(const RuntimeSnapshot& s);

class Runner : public std::enable_shared_from_this<Runner> {
 public:
  // The main loop; returns success when `ctx` ends, an error when start-up fails or a heartbeat
  // is answered "agent authentication failed". Running assignments are not waited for.
  Status Run(const Context& ctx);

  inkfold::RuntimeSnapshot RuntimeSnapshot() const;
  inkfold::HistorySnapshot HistorySnapshot() const;
  int64_t requestedSlots() const;

  // One claimed assignment from start to its end (runs on a task of its own).
  void process(const Context& ctx, const ClaimResponse& claim);

  // ---- Periods; fixed in production, shortened by tests. ----
  std::chrono::nanoseconds heartbeatEvery{std::chrono::seconds(15)};
  std::chrono::nanoseconds healthEvery{std::chrono::seconds(60)};
  std::chrono::nanoseconds healthTimeout{std::chrono::seconds(20)};
  std::chrono::nanoseconds leaseRenewEvery{0};       // from registration, else 30 s
  std::chrono::nanoseconds progressEvery{0};         // 0: 30 s
  std::chrono::nanoseconds progressStallTimeout{0};  // 0: 30 min
  std::chrono::nanoseconds stallOutcomeWait{std::chrono::seconds(10)};
  std::chrono::nanoseconds detachedTimeout{std::chrono::seconds(15)};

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

  // Construction pieces (tests inject a stand-in adapter through this).
  Runner(Logger& logger, Config config, State state, std::unique_ptr<HistoryStore> history,
         std::unique_ptr<APIClient> client, std::unique_ptr<Adapter> adapter);

 private:
  friend class RunnerTestAccess;

  Status registerNode(const Context& ctx, int64_t requested);  // `register` is a C++ keyword
  Status sendHeartbeat(const Context& ctx);
  void applyHealthCheck(const std::optional<Error>& err, const DetectResult& result);
  Status applyApprovedCapacity(const ComputeNode& node);
  void updateRuntimeInfo();
  void pollOnce(const Context& ctx);
  void startAssignment(const Context& ctx, const ClaimResponse& claim);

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
  std::atomic<bool> engineHealthy_{false};
  std::atomic<std::shared_ptr<const inkfold::RuntimeSnapshot>> runtimeInfo_;
  mutable std::mutex activeMu_;
  std::set<std::string> activeAssignments_;
};

// Builds the Runner: state, engine type check, history (an empty one with a WARN when the file
// cannot be loaded), API client and MinerU adapter.
Result<std::shared_ptr<Runner>> NewRunner(Logger& logger, const Config& config);

// The detection result used when the first detection fails.
DetectResult fallbackDetection(const Error& err);

}  // namespace inkfold
