// The MinerU adapter: detection of the program and service, execution of one parse run, and
// the pieces of a run that are worth testing on their own (request config, arguments, output
// files, archive).
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/http.hpp"
#include "engine/gpu.hpp"
#include "config/config.hpp"
#include "engine/adapter.hpp"
#include "platform/process_suspension.hpp"
#include "platform/file.hpp"

namespace inkfold {

// A run that failed while MinerU was already handing over its results (phase "transferring"
// or 99 percent): the parse itself succeeded, so the assignment fails for another reason.
struct MinerUResultTransferError {
  Error Err;
};

// What `mineru --help` says about the program's command line.
struct MinerUHelp {
  bool ListsProgressJsonl = false;    // the program knows the progress-record option
  std::vector<std::string> Backends;  // the names "-b" accepts, as listed; empty when not listed
  bool operator==(const MinerUHelp&) const = default;
};

// Reads click's help text ("Usage: ..." and an "Options:" list). None when the text is not such
// a help (empty, garbage, another program's): the agent then keeps its usual arguments.
std::optional<MinerUHelp> parseMinerUHelp(std::string_view text);

// The major version of a MinerU whose command line is not the one the agent drives (4 and
// later print "MinerU version: 4.0.0a3" and a Python version line); none for any other text.
std::optional<int64_t> unsupportedMinerUMajor(std::string_view versionText);

// The backend name to hand to this program for `backend` (an older program knows
// "hybrid-engine" as "hybrid-auto-engine"), or an error naming the ones it accepts. Without a
// list of accepted names every name is passed as it is.
Result<std::string> backendForProgram(const std::string& backend, const std::optional<MinerUHelp>& help);

class MinerUAdapter : public Adapter {
 public:
  explicit MinerUAdapter(EngineConfig config);

  Result<DetectResult> Detect(const Context& ctx) override;
  Result<ExecutionResult> Execute(const Context& ctx, const ExecuteRequest& request) override;
  // Whether detection succeeds now.
  Status Health(const Context& ctx) override;
  // The published MinerU (its help does not list the record option) started for every document
  // in local mode; not with an api_url (a service someone else runs) or a record-writing build.
  bool WantsWarmUp() const override;

  // The stored path and version of the last detection (empty before the first).
  std::pair<std::string, std::string> detected() const;

  // Time limits of the version query; tests shorten them.
  std::chrono::milliseconds versionTimeoutCLI{15000};
  std::chrono::milliseconds versionTimeoutAPI{5000};
  // Time limit of the help query: it imports torch, which at a cold start takes longer than the
  // version query may.
  std::chrono::milliseconds helpTimeout{60000};
  // The published MinerU shows no page before its models are downloaded and loaded, inside the
  // first run: until its first page is done, a run is stalled only when it prints nothing at all
  // for this long (the page-stall limit of the Runner governs from then on).
  std::chrono::nanoseconds stallTimeout{std::chrono::minutes(30)};
  // Limit of the API health request and of the task cancellation after a cancelled run.
  std::chrono::milliseconds apiTimeout{10000};
  // Carries the requests to the MinerU service; none: the process's shared transport.
  std::shared_ptr<HttpTransport> transport;
  // When set, MinerU is told the free memory of its GPU at each run (withGpuMemory).
  std::shared_ptr<Nvml> gpus;
  // When set, the runs' process trees are suspended while it is, and the quiet watch's clock
  // stands still meanwhile (pause_when.suspend_running).
  std::shared_ptr<ProcessSuspension> suspension;

  // The answers to "--version" and "--help" are remembered for the program file they came from
  // (its path, size, modification time and identity): asking means starting MinerU, which
  // imports its whole model stack and costs seconds of CPU. They are asked again when the file
  // changes, after a failed run, and at the latest after this long; the help then only when the
  // version answer changed too, since the options come with the program. The clock is the tests'.
  std::chrono::nanoseconds queryCacheFor = std::chrono::minutes(10);
  std::function<Clock::time_point()> now = [] { return Clock::now(); };

  // The help of the last successful detection; none when it could not be read.
  std::optional<MinerUHelp> help() const;
  // Makes the next detection ask the program again.
  void forgetQueries();

 private:
  struct ProgramFile {
    std::string path;
    int64_t size = 0;
    int64_t mtimeSeconds = 0;
    int64_t mtimeNanos = 0;
    FileIdentity identity;
    bool operator==(const ProgramFile&) const = default;
  };
  struct QueryCache {
    ProgramFile file;
    std::optional<std::string> version;  // the trimmed output of a successful "--version"
    Clock::time_point versionAt;
    bool helpAsked = false;
    std::optional<MinerUHelp> help;
    Clock::time_point helpAt;
    std::optional<std::string> helpVersion;  // the version answer the help came with
  };

  const EngineConfig config_;
  mutable std::mutex mu_;  // guards the fields below, never held across work
  std::string executable_;
  std::string version_;
  std::optional<MinerUHelp> help_;
  std::optional<QueryCache> cache_;
};

std::unique_ptr<MinerUAdapter> NewMinerUAdapter(EngineConfig config);

// Checks that `url` is an absolute http or https address; the error says why not.
Status checkMinerUHttpURL(const std::string& url);

// The health request of API mode: the service's version text, trimmed (empty when the answer
// carries none). Sent through `transport`, or the process's shared one when none is given.
Result<std::string> inspectMinerUAPI(const Context& ctx, const std::string& address,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                     HttpTransport* transport = nullptr);

// The same request with everything the agent uses of the answer: the version and the service's
// own limit of parallel requests ("max_concurrent_requests", only when a positive integer).
struct MinerUServiceHealth {
  std::string Version;
  std::optional<int64_t> MaxConcurrentRequests;
};
Result<MinerUServiceHealth> inspectMinerUService(const Context& ctx, const std::string& address,
                                                 std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                                 HttpTransport* transport = nullptr);

// The one capability a node with MinerU offers, for the given MinerU version.
Capability documentParseCapability(const std::string& version);

// A signed decimal integer: optional sign, digits only, no overflow.
std::optional<int64_t> parseDecimalInt64(std::string_view text);

// The task's "request_config".
struct minerURequestConfig {
  std::string Backend;
  std::string ParseMethod;
  std::optional<int64_t> StartPage;
  std::optional<int64_t> EndPage;
  std::vector<std::string> PageRanges;
};

// Decodes "request_config" like a strict JSON decoder: unknown keys ignored, null leaves a field
// unset, wrong types and fractions where integers belong are errors.
Result<minerURequestConfig> decodeMinerURequestConfig(std::string_view raw);

struct MinerUPageRange {
  std::optional<int64_t> First;  // 0-based
  std::optional<int64_t> Last;    // 0-based, inclusive
};
Result<MinerUPageRange> pageRange(const minerURequestConfig& config);

// Everything decided before MinerU starts: its arguments and the chosen method and backend.
struct MinerURunPlan {
  std::vector<std::string> Args;
  std::string ParseMethod;
  std::string Backend;
};
// Decodes and checks the request in the order of the failure table and builds the arguments.
// With the program's help at hand, "--progress-jsonl" goes only to a program that lists it and
// the backend is checked against the names it accepts; without it the arguments are the
// contract's, unchanged.
Result<MinerURunPlan> planMinerURun(const EngineConfig& config, const ExecuteRequest& request,
                                    const std::optional<MinerUHelp>& help = std::nullopt);

// The agent's environment with the configured entries added; a configured entry replaces an
// inherited one whose name differs only in letter case. The agent's join token
// (INKFOLD_JOIN_TOKEN) is not passed on unless configured for the engine.
std::vector<std::string> mergeEnvironment(const std::vector<std::string>& inherited,
                                          const std::map<std::string, std::string>& configured);

// The folders of one parse run: the assignment's work folder (the parent of the request's output
// folder) is MinerU's working folder, and a temporary folder inside it takes what MinerU and its
// libraries leave in TMP, TEMP or TMPDIR, so all of it goes with the work folder. The temporary
// folder is made here; its name never is the input's.
struct MinerURunFolders {
  std::filesystem::path work;
  std::filesystem::path temp;
};
Result<MinerURunFolders> prepareMinerURunFolders(const ExecuteRequest& request);

// The environment of one parse run: the agent's, then TMP, TEMP and TMPDIR in `tempDir`, the
// result limit of MinerU's own client set to a week (the agent's stall rule governs instead of
// its hour) and `platform` (pythonUtf8Environment()); the user's configured entries win over all.
std::vector<std::string> minerURunEnvironment(const std::vector<std::string>& inherited,
                                              const std::map<std::string, std::string>& configured,
                                              const std::filesystem::path& tempDir,
                                              const std::map<std::string, std::string>& platform);

// Every regular file under `directory`, shorter paths first, equal lengths in byte order.
Result<std::vector<std::filesystem::path>> collectOutputFiles(const std::filesystem::path& directory);

// The first path (in the order above) that is the requested kind of output, or none.
std::optional<std::filesystem::path> selectMarkdown(const std::vector<std::filesystem::path>& files);
std::optional<std::filesystem::path> selectContentList(const std::vector<std::filesystem::path>& files);

// Writes every regular file under `directory` into a deflate zip at `archivePath` (0600).
Status zipDirectory(const std::filesystem::path& directory, const std::filesystem::path& archivePath);

// The artifacts of a finished run, one per requested result format, picked from the files under
// the request's output folder ("raw_archive" zips that folder into result.zip beside it).
Result<std::vector<ExecutionArtifact>> pickMinerUArtifacts(const ExecuteRequest& request);

// The result of a finished run: the artifacts picked from the output folder and the run's
// metadata (engine, version, duration, backend and method of `plan`).
Result<ExecutionResult> minerUExecutionResult(const ExecuteRequest& request, const MinerURunPlan& plan,
                                              const std::string& version, int64_t durationMs);

// Sends the service's cancel request for each id in order (through `transport`, or the shared
// one); errors are ignored.
void cancelMinerUTasks(const Context& ctx, const std::string& apiURL, const std::vector<std::string>& taskIDs,
                       HttpTransport* transport = nullptr);

}  // namespace inkfold
