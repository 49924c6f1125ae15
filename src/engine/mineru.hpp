// The MinerU adapter: detection of the program and service, execution of one parse run, and
// the pieces of a run that are worth testing on their own (request config, arguments, output
// files, archive).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "engine/adapter.hpp"

namespace inkfold {

// A run that failed while MinerU was already handing over its results (phase "transferring"
// or 99 percent): the parse itself succeeded, so the assignment fails for another reason.
struct MinerUResultTransferError {
  Error Err;
};

class MinerUAdapter : public Adapter {
 public:
  explicit MinerUAdapter(EngineConfig config);

  Result<DetectResult> Detect(const Context& ctx) override;
  Result<ExecutionResult> Execute(const Context& ctx, const ExecuteRequest& request) override;
  // Whether detection succeeds now.
  Status Health(const Context& ctx) override;

  // The stored path and version of the last detection (empty before the first).
  std::pair<std::string, std::string> detected() const;

  // Time limits of the version query; tests shorten them.
  std::chrono::milliseconds versionTimeoutCLI{15000};
  std::chrono::milliseconds versionTimeoutAPI{5000};
  // Limit of the API health request and of the task cancellation after a cancelled run.
  std::chrono::milliseconds apiTimeout{10000};

 private:
  const EngineConfig config_;
  mutable std::mutex mu_;  // guards executable_ and version_ only, never held across work
  std::string executable_;
  std::string version_;
};

std::unique_ptr<MinerUAdapter> NewMinerUAdapter(EngineConfig config);

// The health request of API mode: the service's version text, trimmed (empty when the answer
// carries none).
Result<std::string> inspectMinerUAPI(const Context& ctx, const std::string& address,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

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
Result<MinerURunPlan> planMinerURun(const EngineConfig& config, const ExecuteRequest& request);

// The agent's environment with the configured entries added; a configured entry replaces an
// inherited one whose name differs only in letter case. The agent's join token
// (INKFOLD_JOIN_TOKEN) is not passed on unless configured for the engine.
std::vector<std::string> mergeEnvironment(const std::vector<std::string>& inherited,
                                          const std::map<std::string, std::string>& configured);

// Every regular file under `directory`, shorter paths first, equal lengths in byte order.
Result<std::vector<std::filesystem::path>> collectOutputFiles(const std::filesystem::path& directory);

// The first path (in the order above) that is the requested kind of output, or none.
std::optional<std::filesystem::path> selectMarkdown(const std::vector<std::filesystem::path>& files);
std::optional<std::filesystem::path> selectContentList(const std::vector<std::filesystem::path>& files);

// Writes every regular file under `directory` into a deflate zip at `archivePath` (0600).
Status zipDirectory(const std::filesystem::path& directory, const std::filesystem::path& archivePath);

// Sends the service's cancel request for each id in order; errors are ignored.
void cancelMinerUTasks(const Context& ctx, const std::string& apiURL, const std::vector<std::string>& taskIDs);

}  // namespace inkfold
