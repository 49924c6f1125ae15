// Agent updates in the running agent: the start-up recovery, the periodic check with the drain of
// running work, and the handover once the agent has stopped. The host drives it; the Runner is
// reached through a few functions only.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "config/config.hpp"
#include "update/checker.hpp"

namespace inkfold {

struct AgentUpdatesOptions {
  UpdateConfig update;                // the loaded "update" section (present)
  bool allowInsecureHTTP = false;
  std::filesystem::path updatesDir;   // "updates" beside the state file
  std::filesystem::path executable;   // the running agent's own path
  std::vector<std::string> args;      // the run's arguments, without the program
  std::string currentVersion;
  std::chrono::nanoseconds firstCheckWithin{std::chrono::minutes(1)};
  std::chrono::nanoseconds goodWithin{std::chrono::minutes(5)};
  std::function<double()> randomUnit;  // [0, 1); empty: random
  std::shared_ptr<HttpTransport> http;  // empty: the checker's own
  Logger* logger = nullptr;
};

// What the updates need of the Runner.
struct RunnerHooks {
  std::function<void(bool)> holdClaims;
  std::function<int32_t()> activeCount;
};

class AgentUpdates {
 public:
  explicit AgentUpdates(AgentUpdatesOptions options);
  ~AgentUpdates();
  AgentUpdates(const AgentUpdates&) = delete;
  AgentUpdates& operator=(const AgentUpdates&) = delete;

  // Before the Runner starts: finishes a confirmed swap or undoes an unconfirmed one. After an
  // undo the executable is another build than the one running: the agent is started again in
  // place (this returns only when that failed). A new agent on trial is left alone.
  Status recoverAtStartUp();

  // The checks, on a thread of their own under `ctx`. When a staged build has drained the
  // running work, `stopAgent` is called once and the checks end.
  void start(const Context& ctx, RunnerHooks hooks, std::function<void()> stopAgent);

  // After each heartbeat the coordinator accepted: a new agent on trial confirms itself.
  void heartbeatAccepted();

  // After the agent has stopped: hands over if a build was waiting. True: handed over, exit now.
  // After a roll-back the old executable is started again in place (an error when that failed).
  Result<bool> finishAfterStop();

 private:
  void loop(const Context& ctx, RunnerHooks hooks, std::function<void()> stopAgent);
  bool drain(const Context& ctx, const RunnerHooks& hooks);
  double unit();

  AgentUpdatesOptions options_;
  UpdateChecker checker_;
  std::thread thread_;
  std::mutex mu_;
  std::optional<StagedRelease> waiting_;
  std::atomic<bool> onTrial_{false};
  std::atomic<bool> confirmed_{false};
};

// The updates of a run with `config`, or nothing when it has no "update" section (no updates).
// `runArguments` are the run command's own, so a new agent starts as this one did.
Result<std::shared_ptr<AgentUpdates>> makeAgentUpdates(Logger& logger, const Config& config,
                                                       std::vector<std::string> runArguments);

}  // namespace inkfold
