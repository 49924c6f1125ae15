// The MinerU service adapter: documents go to a running `mineru-api` over HTTP (upload, state
// polls, result zip), so the models are loaded once instead of once per document. The service is
// either given (`api_url`) or started and kept warm by the agent (MinerUService).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "net/http.hpp"
#include "base/log.hpp"
#include "config/config.hpp"
#include "engine/adapter.hpp"
#include "engine/gpu.hpp"
#include "platform/file.hpp"
#include "platform/process_suspension.hpp"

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

// Whether `baseURL` is a MinerU 4 service, known by its health route under "/v1" (its routes
// moved there); asked when "/health" is not found.
bool isMinerU4Service(const Context& ctx, HttpTransport& http, const std::string& baseURL,
                      std::chrono::milliseconds timeout);
inline constexpr std::string_view kMinerU4NotSupported = "MinerU 4 service is not supported yet";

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
  // The service's working folder (never the agent's current one); empty: the agent's own.
  std::filesystem::path workingDir;
  // A folder emptied before each start: the service's output root when it is the agent's own.
  std::filesystem::path emptiedAtStart;
  // Standard input a pipe the agent holds, for a service that stops at its end.
  bool stdinPipe = false;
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

  // Receives each piece of the service's output, and whether it is the only watcher (the only run
  // using the service). Called on the thread that reads the output, never after its Watch ended.
  using OutputWatcher = std::function<void(std::string_view bytes, bool alone)>;
  class Watch {
   public:
    Watch(Watch&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), id_(other.id_) {}
    Watch& operator=(Watch&&) = delete;
    ~Watch();

   private:
    friend class MinerUService;
    Watch(MinerUService* owner, uint64_t id) : owner_(owner), id_(id) {}
    MinerUService* owner_;
    uint64_t id_;
  };
  Watch watchOutput(OutputWatcher watcher);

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

  std::mutex watchMu_;  // the watchers; held while one is called
  std::map<uint64_t, OutputWatcher> watchers_;
  uint64_t nextWatch_ = 0;

  std::thread keeper_;
};

// The schedule of task state polls: `first` after the upload, doubling up to `most`, so a short
// task is seen finished within tens of milliseconds and a long one costs one poll per `most`.
std::chrono::milliseconds servicePollDelay(int pollsDone, std::chrono::milliseconds first, std::chrono::milliseconds most);

// Removes a task's folder `<root>/<taskID>` of the service's output. An id that is not one plain
// name (a separator, "." or "..", a drive) names no folder of the root: nothing is removed.
void removeServiceTaskFolder(const std::filesystem::path& root, std::string_view taskID);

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
  // A MinerU service loads its models inside its first task (3.4.4 without --enable-vlm-preload,
  // mineru/backend/vlm/vlm_analyze.py:80-81) and downloads them there when absent: the managed
  // service and a given one alike get a warm-up before the first claim.
  bool WantsWarmUp() const override { return true; }

  // Periods and limits; tests shorten them.
  std::chrono::milliseconds pollFirst{50};     // GET /tasks/{id}: the first delay, doubling ...
  std::chrono::milliseconds pollEvery{1000};   // ... up to this one
  std::chrono::milliseconds apiTimeout{10000};  // one request (the upload and download excepted)
  // How long the result may take to start: the service builds the whole zip before its headers.
  std::chrono::milliseconds resultHeaderTimeout{std::chrono::minutes(10)};
  // The page-stall limit. The managed service's run stalls when the service prints nothing for this
  // long (its page counts are the runner's to watch); a given service's run when the task state
  // and its answers stay the same for this long.
  std::chrono::nanoseconds stallTimeout{std::chrono::minutes(30)};
  // The managed service's own folder (its working folder; the output root "output" below it),
  // inside the work folder. Empty: "<dataDir>/" kEngineWorkFolder.
  std::filesystem::path serviceFolder;
  // Options of the managed service, read when it is first needed.
  MinerUServiceOptions serviceOptions;

  // The managed service (null with api_url, or before the first need).
  MinerUService* service();
  // The managed service's output root: MINERU_API_OUTPUT_ROOT as the service gets it.
  std::filesystem::path serviceOutputRoot() const;

 private:
  struct Run;
  Result<MinerUService*> ensureService();
  Status connect(const Context& ctx, Run* run);
  Status submit(const Context& ctx, Run* run);
  Status waitForTask(const Context& ctx, Run* run);
  Result<bool> pollOnce(const Context& ctx, Run* run);
  Status fetchResult(const Context& ctx, Run* run);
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
  bool toldPollTimeout_ = false;
};

// The adapter the engine type asks for: the service adapter for "mineru-service" (its managed
// service logs beside the state file), the command-line adapter otherwise.
// `gpus`, when given, tells MinerU the free memory of its GPU at each start; `suspension`, when
// given, suspends the command-line runs' process trees while it holds.
std::unique_ptr<Adapter> newEngineAdapter(const Config& config, Logger* logger, std::shared_ptr<Nvml> gpus = nullptr,
                                          std::shared_ptr<ProcessSuspension> suspension = nullptr);

// The path of `mineru-api`: `service_command` when configured, else beside the `mineru` found
// for `command`, else along PATH.
Result<std::filesystem::path> findMinerUServiceProgram(const EngineConfig& config);

// A free TCP port on 127.0.0.1 (the system picks it; it is free when this returns).
Result<int> freeLoopbackPort();

}  // namespace inkfold
