// Runner start-up and main loop: detection, registration, heartbeats, engine health and claims.
#include "runner/runner.hpp"

#include <algorithm>
#include <filesystem>
#include <random>
#include <system_error>
#include <thread>

#include "base/paths.hpp"
#include "engine/mineru.hpp"
#include "engine/mineru_service.hpp"
#include "platform/process_stats.hpp"

namespace inkfold {

Json toJson(const RuntimeSnapshot& s) {
  Json j = Json::object();
  j["node_name"] = s.NodeName;
  if (!s.NodeID.empty()) j["node_id"] = s.NodeID;
  j["server_url"] = s.ServerURL;
  j["engine"] = s.Engine;
  j["engine_version"] = s.EngineVersion;
  j["engine_healthy"] = s.EngineHealthy;
  j["active_tasks"] = s.ActiveTasks;
  j["runtime_slots"] = s.RuntimeSlots;
  j["approved_slots"] = s.ApprovedSlots;
  j["pause"] = toJson(s.Pause);
  j["gpus"] = Json::array();
  for (const auto& g : s.Gpus) j["gpus"].push_back(toJson(g));
  return j;
}

DetectResult fallbackDetection(const Error& err) {
  DetectResult d;
  d.Name = "mineru";
  d.Version = "unknown";
  d.SuggestedSlots = 1;
  d.Details["error"] = err.message();
  return d;
}

Runner::Runner(Logger& logger, Config config, State state, std::unique_ptr<HistoryStore> history,
               std::unique_ptr<APIClient> client, std::unique_ptr<Adapter> adapter, RunnerHelpers helpers)
    : config_(std::move(config)),
      state_(std::move(state)),
      client_(std::move(client)),
      adapter_(std::move(adapter)),
      logger_(&logger),
      history_(std::move(history)),
      pause_(std::move(helpers.pause)),
      gpus_(std::move(helpers.gpus)),
      suspension_(std::move(helpers.suspension)) {
  auto first = std::make_shared<inkfold::RuntimeSnapshot>();
  first->NodeName = config_.NodeName;
  first->NodeID = state_.NodeID;
  first->ServerURL = config_.ServerURL;
  first->ApprovedSlots = state_.ApprovedSlots;
  runtimeInfo_.store(first);
  if (config_.Engine.StallTimeout > std::chrono::nanoseconds::zero()) progressStallTimeout = config_.Engine.StallTimeout;
}

namespace {
// The GPUs at start-up, memory in MiB.
void logGpus(Logger& logger, const std::vector<GpuInfo>& gpus) {
  if (gpus.empty()) {
    logger.info("no NVIDIA GPU found");
    return;
  }
  for (const auto& g : gpus) {
    logger.info("GPU found", {{"index", Json(g.index)},
                              {"name", g.name},
                              {"total_mib", Json(static_cast<int64_t>(g.totalBytes >> 20))},
                              {"free_mib", Json(static_cast<int64_t>(g.freeBytes >> 20))}});
  }
}
}  // namespace

Result<std::shared_ptr<Runner>> NewRunner(Logger& logger, const Config& config) {
  auto state = LoadState(pathFromUtf8(config.StateFile));
  if (!state) return std::unexpected(state.error());
  if (config.Engine.Type != "auto" && config.Engine.Type != "mineru" && config.Engine.Type != "mineru-service") {
    return fail("unsupported engine type " + quote(config.Engine.Type));
  }
  std::unique_ptr<HistoryStore> history;
  if (auto opened = OpenHistoryStore(pathFromUtf8(config.HistoryFile)); opened) {
    history = std::move(*opened);
  } else {
    logger.warn("load local parsing history failed; starting with empty history", {{"error", opened.error()}});
    history = std::make_unique<HistoryStore>(pathFromUtf8(config.HistoryFile));
  }
  auto client = std::make_unique<APIClient>(config.ServerURL);
  RunnerHelpers helpers;
  helpers.gpus = std::make_shared<Nvml>();
  logGpus(logger, helpers.gpus->gpus());
  if (config.PauseWhen.SuspendRunning) helpers.suspension = std::make_shared<ProcessSuspension>();
  std::unique_ptr<Adapter> adapter = newEngineAdapter(config, &logger, helpers.gpus, helpers.suspension);
  PauseControllerOptions pauseOptions;
  pauseOptions.rules = config.PauseWhen;
  pauseOptions.presence = newSystemPresence();
  pauseOptions.logger = &logger;
  helpers.pause = std::make_shared<PauseController>(std::move(pauseOptions));
  return std::make_shared<Runner>(logger, config, *state, std::move(history), std::move(client), std::move(adapter),
                                  std::move(helpers));
}

int64_t Runner::requestedSlots() const {
  int64_t slots = detection_.SuggestedSlots;
  if (config_.Slots.Mode == "manual" && config_.Slots.Fixed > 0) slots = config_.Slots.Fixed;
  if (slots < 1) slots = 1;
  if (config_.Slots.Max >= 1 && config_.Slots.Max < slots) slots = config_.Slots.Max;
  return slots;
}

void Runner::updateRuntimeInfo() {
  auto snap = std::make_shared<inkfold::RuntimeSnapshot>();
  snap->NodeName = config_.NodeName;
  snap->ServerURL = config_.ServerURL;
  snap->NodeID = state_.NodeID;
  snap->Engine = detection_.Name;
  snap->EngineVersion = detection_.Version;
  snap->ApprovedSlots = state_.ApprovedSlots;
  runtimeInfo_.store(std::move(snap));
}

RuntimeSnapshot Runner::RuntimeSnapshot() const {
  auto stored = runtimeInfo_.load();
  inkfold::RuntimeSnapshot snap = stored ? *stored : inkfold::RuntimeSnapshot{};
  snap.EngineHealthy = engineHealthy_.load() && warmUp_.load() != WarmUp::kFailed;
  snap.ActiveTasks = active_.load();
  if (auto* c = capacity()) snap.RuntimeSlots = c->Current();
  if (pause_) snap.Pause = pause_->current();
  if (gpus_) snap.Gpus = gpus_->gpus();
  return snap;
}

HistorySnapshot Runner::HistorySnapshot() const { return history_->Snapshot(std::chrono::system_clock::now()); }

std::shared_ptr<const std::string> Runner::HistorySnapshotJson() const {
  return history_->SnapshotJson(std::chrono::system_clock::now());
}

namespace {
// The detection result as the discovery report and the engine versions object (null when a
// member cannot be encoded).
RawJson discoveryReport(const DetectResult& d) { return RawJson::of(toJson(d)); }
RawJson engineVersions(const DetectResult& d) {
  Json j = Json::object();
  j[d.Name] = d.Version;
  return RawJson::of(j);
}
std::string discoveryStatus(const DetectResult& d) {
  return d.Capabilities && !d.Capabilities->empty() ? "healthy" : "configuration_required";
}
}  // namespace

Status Runner::registerNode(const Context& ctx, int64_t requested) {
  auto token = config_.ResolveJoinToken();
  if (!token) return std::unexpected(token.error());
  RegisterNodeRequest req;
  req.StableNodeID = state_.StableNodeID;
  req.NodeName = config_.NodeName;
  req.CapacityMode = config_.Slots.Mode == "manual" ? "manual" : "auto";
  req.RequestedSlots = requested;
  req.Capabilities = detection_.Capabilities;
  req.DiscoveryStatus = discoveryStatus(detection_);
  req.DiscoveryReport = discoveryReport(detection_);
  req.AgentVersion = std::string(kAgentVersion);
  req.EngineVersions = engineVersions(detection_);
  req.ProtocolVersion = kProtocolVersion;
  auto registered = client_->Register(ctx, *token, req);
  if (!registered) return failWrap("register node", registered.error());
  state_.NodeID = registered->Node.ID;
  state_.NodeToken = registered->NodeToken;
  state_.ApprovedSlots = registered->ApprovedSlots;
  updateRuntimeInfo();
  if (auto saved = SaveState(pathFromUtf8(config_.StateFile), state_); !saved) return failWrap("save agent state", saved.error());
  if (registered->LeaseSeconds > 0) {
    leaseRenewEvery = std::chrono::nanoseconds(registered->LeaseSeconds * 1'000'000'000LL / 3);
  }
  if (!config_.JoinTokenFile.empty()) {
    std::error_code ec;
    std::filesystem::remove(pathFromUtf8(config_.JoinTokenFile), ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      logger_->warn("registered but failed to remove one-time join token file",
                    {{"error", Error("remove " + config_.JoinTokenFile + ": " + ec.message())}});
    }
  }
  return {};
}

Status Runner::sendHeartbeat(const Context& ctx) {
  HeartbeatRequest req;
  req.DiscoveryReport = discoveryReport(detection_);
  req.EngineVersions = engineVersions(detection_);
  req.EngineHealth = engineHealthy_.load() && warmUp_.load() != WarmUp::kFailed ? "healthy" : "unhealthy";
  std::vector<std::string> ids;
  {
    std::lock_guard lock(activeMu_);
    for (const auto& entry : activeAssignments_) ids.push_back(entry.first);  // a std::map is already sorted
  }
  ProcessStats stats = readProcessStats();
  Json metrics = Json::object();
  metrics["process_alloc_bytes"] = stats.allocBytes;
  metrics["process_sys_bytes"] = stats.sysBytes;
  metrics["active_assignments"] = static_cast<int64_t>(ids.size());
  metrics["threads"] = std::max<int64_t>(1, stats.threads);
  req.ActiveAssignmentIDs = std::move(ids);
  req.ResourceMetrics = RawJson::of(metrics);
  if (auto* c = capacity()) {
    req.RuntimeCapacity = c->Current();
    req.CapacityChangeReason = c->LastReason();
  }
  req.DiscoveryStatus = discoveryStatus(detection_);
  req.Capabilities = detection_.Capabilities;
  req.AgentVersion = std::string(kAgentVersion);
  req.ProtocolVersion = kProtocolVersion;
  auto node = client_->Heartbeat(ctx, state_.NodeID, req);
  if (!node) return std::unexpected(node.error());
  return applyApprovedCapacity(*node);
}

Status Runner::applyApprovedCapacity(const ComputeNode& node) {
  int64_t approved = std::min(node.RequestedCapacity, node.CapacityLimit);
  if (approved <= 0) return {};
  if (auto* c = capacity()) c->SetMaximum(std::min(approved, requestedSlots()));
  if (approved != state_.ApprovedSlots) {
    state_.ApprovedSlots = approved;
    updateRuntimeInfo();
    if (auto saved = SaveState(pathFromUtf8(config_.StateFile), state_); !saved) return failWrap("save approved capacity", saved.error());
  }
  return {};
}

void Runner::applyHealthCheck(const std::optional<Error>& err, const DetectResult& result) {
  if (!err) {
    engineHealthy_.store(true);
    detection_ = result;
    updateRuntimeInfo();
    if (auto* c = capacity()) c->Healthy();
    return;
  }
  int32_t active = active_.load();
  if (active > 0 && engineHealthy_.load() && err->is(errDeadlineExceeded())) {
    logger_->warn("engine health check timed out while assignments are active; retaining last healthy state",
                  {{"active_assignments", Json(active)}, {"error", *err}});
    return;
  }
  engineHealthy_.store(false);
  if (auto* c = capacity()) c->Unhealthy();
  logger_->error("engine health check failed", {{"error", *err}});
}

void Runner::startAssignment(const Context& ctx, const ClaimResponse& claim) {
  active_.fetch_add(1);
  {
    std::lock_guard lock(activeMu_);
    ++activeAssignments_[claim.AssignmentID];
  }
  // The task keeps the Runner alive; nobody waits for it.
  std::thread([self = shared_from_this(), ctx, claim] {
    const std::string& id = claim.AssignmentID;
    {
      // An earlier task of the same assignment ends soon: its lease is gone, which its next call to
      // the coordinator learns (or the run's end, which it sees as well).
      std::unique_lock lock(self->activeMu_);
      self->workDone_.wait(lock, [&] { return !self->working_.contains(id); });
      self->working_.insert(id);
    }
    if (self->processOverride) {
      self->processOverride(ctx, claim);
    } else {
      self->process(ctx, claim);
    }
    {
      std::lock_guard lock(self->activeMu_);
      self->working_.erase(id);
      if (auto it = self->activeAssignments_.find(id); it != self->activeAssignments_.end() && --it->second == 0) {
        self->activeAssignments_.erase(it);
      }
    }
    self->workDone_.notify_all();
    self->active_.fetch_sub(1);
    self->assignmentEnds_.post();
  }).detach();
}

std::optional<Clock::time_point> Runner::pollOnce(const Context& ctx, ClaimPacer& pacer,
                                                  const std::function<double()>& unit) {
  if (workPaused()) return std::nullopt;
  auto* c = capacity();
  if (!engineHealthy_.load() || c == nullptr || active_.load() >= c->Current()) return std::nullopt;
  if (claimsHeld_.load()) return std::nullopt;  // an agent update waits for the running work to end
  if (!warmedUp()) return std::nullopt;  // the engine's first run is the agent's own document
  auto claim = client_->Claim(ctx, state_.NodeID);
  const auto now = Clock::now();
  lastClaimAssigned_ = claim.has_value();
  if (!claim && !claim.error().is(errNoWorkAvailable())) {
    if (ctx.done()) return std::nullopt;  // the run is ending; that is no failure of the coordinator
    auto failure = pacer.failed(claim.error(), now, unit());
    switch (failure.record) {
      case ClaimPacer::Record::kFirst:
        logger_->error("claim failed", {{"error", claim.error()}});
        break;
      case ClaimPacer::Record::kRepeated:
        logger_->error("claim still failing", {{"error", claim.error()}, {"count", Json(failure.repeats)}});
        break;
      case ClaimPacer::Record::kNone:
        break;
    }
    if (failure.wait) return now + std::chrono::duration_cast<Clock::duration>(*failure.wait);
    return std::nullopt;
  }
  std::optional<Clock::time_point> next;
  if (auto recovered = pacer.answered(now)) {
    logger_->info("claim recovered", {{"failures", Json(recovered->failures)},
                                      {"outage_ms", Json(static_cast<int64_t>(recovered->lasted / std::chrono::milliseconds(1)))}});
    // Every node that waited out the outage answers now: spread the next claims over a poll interval.
    next = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::nano>(pacer.poll()) * unit());
  }
  if (claim) startAssignment(ctx, *claim);
  return next;
}

// A node that just finished work likely has more waiting: the next claim goes out when the slot
// frees rather than at the next poll tick, which for short documents is most of their time. Only
// while the last claim brought an assignment: after "no work" or a failure the poll tick and the
// back-off decide as before, so an idle pool sees the usual rate, and a coordinator that fails
// after an assignment is not asked again at once. A claim per ended assignment, never more: a
// start that fails at once cannot claim faster than assignments end.
void Runner::claimAfterEnds(const Context& ctx, int64_t ended, ClaimPacer& pacer, const std::function<double()>& unit,
                            Clock::time_point& nextPoll) {
  for (int64_t i = 0; i < ended && lastClaimAssigned_ && !ctx.done(); ++i) {
    if (auto next = pollOnce(ctx, pacer, unit)) nextPoll = *next;
  }
}

Status Runner::Run(const Context& ctx) {
  // What the engine keeps running between assignments (a managed MinerU service) stops with the
  // loop, whichever way it ends; the host then waits for its process tree.
  // Runs suspended during a pause are resumed first, so that they can act on their interrupt.
  struct EngineStop {
    Adapter* adapter;
    ProcessSuspension* suspension;
    ~EngineStop() {
      if (suspension != nullptr) suspension->resume();
      adapter->Shutdown();
    }
  } engineStop{adapter_.get(), suspension_.get()};
  if (auto detected = adapter_->Detect(ctx); detected) {
    detection_ = *detected;
    engineHealthy_.store(true);
  } else {
    logger_->error("engine detection requires configuration", {{"error", detected.error()}});
    detection_ = fallbackDetection(detected.error());
    engineHealthy_.store(false);
  }
  updateRuntimeInfo();
  const int64_t limit = requestedSlots();
  if (state_.NodeToken.empty() || state_.NodeID.empty()) {
    if (auto registered = registerNode(ctx, limit); !registered) return registered;
  }
  client_->SetNodeToken(state_.NodeToken);
  int64_t startMax = (state_.ApprovedSlots > 0 && state_.ApprovedSlots < limit) ? state_.ApprovedSlots : limit;
  capacity_ = newCapacityController(startMax, config_.Slots.Mode == "manual", config_.Slots.SuccessesToGrow);
  capacityPtr_.store(capacity_.get(), std::memory_order_release);
  if (!engineHealthy_.load()) capacity_->Unhealthy();
  if (leaseRenewEvery <= std::chrono::nanoseconds::zero()) leaseRenewEvery = std::chrono::seconds(30);
  if (auto hb = sendHeartbeat(ctx); !hb) return failWrap("initial heartbeat failed", hb.error());
  if (onHeartbeatAccepted) onHeartbeatAccepted();
  logger_->info("agent started", {{"node_id", state_.NodeID},
                                  {"engine", detection_.Name},
                                  {"engine_version", detection_.Version},
                                  {"approved_slots", Json(state_.ApprovedSlots)},
                                  {"runtime_slots", Json(capacity_->Current())}});
  maybeWarmUp(ctx);

  // Three tickers. A tick that falls due while the loop is busy waits; the ones after it in
  // the meantime are dropped (the next one is the first period boundary still ahead).
  struct Ticker {
    Clock::time_point next;
    Clock::duration period;
  };
  const auto start = Clock::now();
  auto poll = std::chrono::duration_cast<Clock::duration>(config_.PollInterval);
  if (poll <= Clock::duration::zero()) poll = std::chrono::seconds(2);
  std::minstd_rand rng(std::random_device{}());
  const std::function<double()> unit = randomUnit ? randomUnit : [&rng] {
    return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
  };
  // The first poll waits a random part of the interval, so nodes started together (a pool after a
  // power cut, a room after the morning logon) do not claim in step. A healthy node still claims
  // once per interval.
  const auto firstPoll = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::nano>(poll) * unit());
  Ticker tickers[3] = {
      {start + heartbeatEvery, std::chrono::duration_cast<Clock::duration>(heartbeatEvery)},
      {start + healthEvery, std::chrono::duration_cast<Clock::duration>(healthEvery)},
      {start + firstPoll, poll},
  };
  ClaimPacer pacer(poll);
  for (;;) {
    auto due = std::min({tickers[0].next, tickers[1].next, tickers[2].next});
    const int64_t ended = assignmentEnds_.waitUntil(ctx, due);
    if (ctx.done()) return {};
    if (ended > 0) {
      claimAfterEnds(ctx, ended, pacer, unit, tickers[2].next);
      continue;
    }
    auto now = Clock::now();
    int ready[3];
    int count = 0;
    for (int i = 0; i < 3; ++i) {
      if (tickers[i].next <= now) ready[count++] = i;
    }
    if (count == 0) continue;
    int pick = ready[count == 1 ? 0 : rng() % count];
    Ticker& t = tickers[pick];
    // Advance to the first boundary after now: missed ticks of this kind are dropped.
    auto missed = (now - t.next) / t.period + 1;
    t.next += t.period * missed;
    if (ctx.done()) return {};
    switch (pick) {
      case 0:
        if (auto hb = sendHeartbeat(ctx); hb && onHeartbeatAccepted) onHeartbeatAccepted();
        else if (!hb) {
          logger_->error("heartbeat failed", {{"error", hb.error()}});
          if (hb.error().is(errAgentAuthFailed())) return hb;
          // A coordinator that asks for time gets it, up to a limit: the heartbeats due before
          // then are dropped, as ticks that fall due while the loop is busy, so the node keeps its
          // own phase (a date given to every node does not line their heartbeats up). Where the
          // next tick of the phase lies beyond the limit, the limit itself is taken.
          if (auto asked = retryAfterOf(hb.error())) {
            const auto answered = Clock::now();
            const auto cap = std::chrono::duration_cast<Clock::duration>(heartbeatRetryAfterCap);
            const auto until = answered + std::min(std::chrono::duration_cast<Clock::duration>(*asked), cap);
            if (t.next < until) {
              t.next += t.period * ((until - t.next + t.period - Clock::duration(1)) / t.period);
              t.next = std::min(t.next, answered + cap);
            }
          }
        }
        break;
      case 1: {
        auto [hctx, cancel] = Context::withTimeout(ctx, std::chrono::duration_cast<Clock::duration>(healthTimeout));
        auto detected = adapter_->Detect(hctx);
        cancel();
        if (detected) {
          applyHealthCheck(std::nullopt, *detected);
        } else {
          applyHealthCheck(detected.error(), DetectResult{});
        }
        maybeWarmUp(ctx);
        break;
      }
      case 2:
        if (auto next = pollOnce(ctx, pacer, unit)) t.next = *next;
        break;
    }
  }
}

}  // namespace inkfold
