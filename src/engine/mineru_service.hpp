// The MinerU service adapter: documents go to a running `mineru-api` over HTTP (upload, state
// polls, result zip), so the models are loaded once instead of once per document. The service is
// either given (`api_url`) or started and kept warm by the agent (MinerUService).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/http.hpp"
#include "base/log.hpp"
#include "config/config.hpp"
#include "engine/adapter.hpp"
#include "engine/gpu.hpp"
#include "platform/file.hpp"

namespace inkfold {

// The managed service stopped while a run was using it: the run failed through no fault of the
// document, and the service is being started again.
struct MinerUServiceLostError {
  Error Err;
};

// What `/health` tells the agent.
struct MinerUServiceStatus {
  bool Healthy = false;  // 2xx and "status" "healthy"
  int HttpStatus = 0;
  std::string Version;
  std::optional<int64_t> MaxConcurrentRequests;
};

// One `/health` request; transport failures are errors, every answer is a status.
Result<MinerUServiceStatus> queryMinerUServiceHealth(const Context& ctx, HttpTransport& http, const std::string& baseURL,
                                                     std::chrono::milliseconds timeout);

struct MinerUServiceOptions {
  std::filesystem::path program;  // mineru-api
  std::vector<std::string> args;  // after "--host 127.0.0.1 --port N"
  std::optional<std::vector<std::string>> env;
  bool lowPriority = false;  // start below normal priority (engine.priority)
  std::shared_ptr<Nvml> gpus;  // when set, MinerU is told its GPU's free memory at each start
  // The service's output; rotated to logFile + ".1" when it reaches logLimit bytes, so at most
  // twice that stays on disk however much the service prints.
  std::filesystem::path logFile;
  int64_t logLimit = 4 << 20;
  std::chrono::nanoseconds startTimeout = std::chrono::minutes(5);
  std::chrono::nanoseconds keepWarm = std::chrono::minutes(10);
  std::chrono::milliseconds healthEvery{500};          // polls of /health while it starts
  std::chrono::milliseconds healthTimeout{10000};      // one /health request
  std::chrono::milliseconds restartBackoffFirst{1000};  // doubles per death in a row
  std::chrono::milliseconds restartBackoffMax{60000};
  std::chrono::milliseconds interruptGrace{3000};  // as for CLI runs: interrupt, grace, tree kill
};

// A `mineru-api` the agent starts on 127.0.0.1 and a free port, restarts when it dies (with
// back-off, while there was work within keep_warm), stops after keep_warm without work and at
// shutdown. Its tree is stopped like a CLI run's: interrupt, grace, kill of the whole tree.
class MinerUService {
 public:
  MinerUService(MinerUServiceOptions options, std::shared_ptr<HttpTransport> http, Logger* logger);
  ~MinerUService();  // stops the service and waits for it
  MinerUService(const MinerUService&) = delete;
  MinerUService& operator=(const MinerUService&) = delete;

  // The service for one run: started if needed and healthy. While a Use lives the service is
  // not stopped for idleness.
  class Use {
   public:
    Use(Use&& other) noexcept;
    Use& operator=(Use&&) = delete;
    ~Use();
    const std::string& url() const { return url_; }
    uint64_t generation() const { return generation_; }
    const MinerUServiceStatus& status() const { return status_; }

   private:
    friend class MinerUService;
    Use(MinerUService* owner, bool work, std::string url, uint64_t generation, MinerUServiceStatus status)
        : owner_(owner), work_(work), url_(std::move(url)), generation_(generation), status_(std::move(status)) {}
    MinerUService* owner_;
    bool work_;
    std::string url_;
    uint64_t generation_;
    MinerUServiceStatus status_;
  };
  // Waits (cancellable, at most startTimeout from the start) until the service is healthy. A use
  // for `work` restarts the keep_warm clock when it ends; a health check's does not.
  Result<Use> acquire(const Context& ctx, bool work = true);

  // Whether the service of `generation` went away (exited, or was replaced), waiting up to `wait`
  // for its end to show. When it did, the text says how it ended, with its last lines.
  std::optional<std::string> lost(uint64_t generation, std::chrono::milliseconds wait = std::chrono::milliseconds(0));

  // Whether a service process is running now (also while it starts), and not being stopped.
  bool running();
  // Running, or to be started again after a death (its back-off running).
  bool wanted();
  // The status of the last healthy answer, if the service ever answered healthy.
  std::optional<MinerUServiceStatus> lastStatus();
  // How many times a service process was started.
  uint64_t starts();

  // Stops the service without waiting (agent shutdown); nothing starts it again.
  void shutdown();
  // Stops the service now, without waiting, when no run uses it (the owner wants the GPU back);
  // unlike shutdown, the next acquire for work starts it again. False when a run uses it.
  bool stopUnused(std::string_view reason);

 private:
  struct Instance;
  void startLocked();
  void keep();
  void record(std::string_view bytes);
  std::string lastLines();
  void release(bool work);
  void notifyAll();

  const MinerUServiceOptions options_;
  std::shared_ptr<HttpTransport> http_;
  Logger* logger_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<Instance> current_;
  uint64_t generation_ = 0;
  uint64_t starts_ = 0;
  int busy_ = 0;
  Clock::time_point lastUsed_;
  bool shutdown_ = false;
  bool restartWanted_ = false;
  Clock::time_point nextStart_;
  int deathsInARow_ = 0;
  std::string lastExit_;  // how the last instance ended, with its last lines
  std::optional<MinerUServiceStatus> lastStatus_;

  std::mutex logMu_;  // the log file and the tail
  std::filesystem::path logPath_;
  std::optional<File> log_;
  int64_t logOffset_ = 0;
  std::string tail_;

  std::thread keeper_;
};

class MinerUServiceAdapter : public Adapter {
 public:
  // `dataDir` holds the managed service's log ("mineru-service.log"); `logger` may be null.
  MinerUServiceAdapter(EngineConfig config, std::filesystem::path dataDir, Logger* logger,
                       std::shared_ptr<HttpTransport> http = nullptr);
  ~MinerUServiceAdapter() override;

  Result<DetectResult> Detect(const Context& ctx) override;
  Result<ExecutionResult> Execute(const Context& ctx, const ExecuteRequest& request) override;
  Status Health(const Context& ctx) override;
  void Shutdown() override;
  void Release() override;

  // Periods and limits; tests shorten them.
  std::chrono::milliseconds pollEvery{1000};   // GET /tasks/{id}
  std::chrono::milliseconds apiTimeout{10000};  // one request (the upload and download excepted)
  // A task whose state does not change for this long fails as stalled (the same limit the Runner
  // applies to page counts).
  std::chrono::nanoseconds stateStallLimit = std::chrono::minutes(30);
  // Options of the managed service, read when it is first needed.
  MinerUServiceOptions serviceOptions;

  // The managed service (null with api_url, or before the first need).
  MinerUService* service();

 private:
  Result<MinerUServiceOptions> managedOptions();
  Result<MinerUService*> ensureService();
  void cancelTask(const std::string& url, const std::string& taskID, const std::string& version, const Context& ctx);

  const EngineConfig config_;
  const std::filesystem::path dataDir_;
  Logger* logger_;
  std::shared_ptr<HttpTransport> http_;

  std::mutex mu_;
  std::unique_ptr<MinerUService> service_;
  std::string version_;
  bool shutdown_ = false;
  std::optional<DetectResult> lastDetection_;
  bool toldNoCancel_ = false;
};

// The adapter the engine type asks for: the service adapter for "mineru-service" (its managed
// service logs beside the state file), the command-line adapter otherwise.
// `gpus`, when given, tells MinerU the free memory of its GPU at each start.
std::unique_ptr<Adapter> newEngineAdapter(const Config& config, Logger* logger, std::shared_ptr<Nvml> gpus = nullptr);

// The path of `mineru-api`: `service_command` when configured, else beside the `mineru` found
// for `command`, else along PATH.
Result<std::filesystem::path> findMinerUServiceProgram(const EngineConfig& config);

// A free TCP port on 127.0.0.1 (the system picks it; it is free when this returns).
Result<int> freeLoopbackPort();

}  // namespace inkfold
