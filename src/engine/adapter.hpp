// The document engine interface and the records that cross it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/safe_names.hpp"

namespace inkfold {

// One thing the node can do (also a record of the coordinator's node API).
struct Capability {
  std::string TaskType;                    // "task_type"
  std::string Engine;                      // "engine"
  std::string EngineVersion;               // "engine_version", omitted when empty
  std::vector<std::string> InputFormats;   // "input_formats", omitted when empty
  std::vector<std::string> OutputFormats;  // "output_formats", omitted when empty
  std::vector<std::string> Features;       // "features", omitted when empty
  bool operator==(const Capability&) const = default;
};

struct DetectResult {
  std::string Name;                                     // "name"
  std::string Version;                                  // "version"
  int64_t SuggestedSlots = 0;                           // "suggested_slots"
  std::optional<std::vector<Capability>> Capabilities;  // "capabilities" (absent: null)
  std::map<std::string, Json> Details;                  // "details", omitted when empty; keys sorted
  bool operator==(const DetectResult&) const = default;
};

struct ExecutionProgress {
  std::string TaskID;     // "task_id"
  std::string Status;     // "status"
  std::string Phase;      // "phase"
  int64_t Percent = 0;    // "percent"
  int64_t Current = 0;    // "current"
  int64_t Total = 0;      // "total"
  std::string Message;    // "message"
  std::string UpdatedAt;  // "updated_at"
  bool operator==(const ExecutionProgress&) const = default;
};

struct ExecuteRequest {
  std::string InputPath;
  std::string OutputDir;
  std::string RequestConfig;  // raw JSON of the task's "request_config"; may be empty
  std::vector<std::string> ResultFormats;
  std::function<void(const ExecutionProgress&)> Progress;  // may be empty
};

struct ExecutionArtifact {
  std::string Type;
  std::string Filename;
  std::string Path;
  std::string ContentType;
  bool operator==(const ExecutionArtifact&) const = default;
};

struct ExecutionResult {
  std::vector<ExecutionArtifact> Artifacts;
  std::map<std::string, Json> Metadata;  // sent as "engine_metadata"; keys sorted
};

// The page count of a parse (or the state of a service's task) stopped advancing for too long.
struct ParsingProgressStalledError {
  int64_t LastCurrent = 0;              // highest page seen while tracking
  int64_t Total = 0;                    // page total of the last progress record
  std::chrono::nanoseconds StalledFor{0};  // since the page count last advanced
  std::string Error() const;
};
// The error value carrying the detail above (found again with `as<ParsingProgressStalledError>()`).
inkfold::Error parsingProgressStalled(const ParsingProgressStalledError& detail);


class Adapter {
 public:
  virtual ~Adapter() = default;
  virtual Result<DetectResult> Detect(const Context& ctx) = 0;
  virtual Result<ExecutionResult> Execute(const Context& ctx, const ExecuteRequest& request) = 0;
  virtual Status Health(const Context& ctx) = 0;
  // Stops what the adapter keeps running between runs (a managed service), without waiting; the
  // agent's shutdown then waits for child processes to end. Nothing by default.
  virtual void Shutdown() {}
  // Stops what the adapter keeps running between runs now, when no run uses it, so its memory
  // (the GPU's above all) is free again; the next run starts it again. Nothing by default.
  virtual void Release() {}
  // Whether the Runner parses a warm-up document through this adapter before its first claim:
  // an engine that downloads and loads its models inside its first run. No by default.
  virtual bool WantsWarmUp() const { return false; }
};

struct EngineConfig;
// Whether MinerU's processes start below normal priority ("engine.priority", default below_normal).
bool engineRunsLow(const EngineConfig& config);

// JSON forms, members in declaration order.
Json toJson(const Capability& c);
Json toJson(const DetectResult& d);
Capability capabilityFromJson(const Json& j);  // lenient: unknown members ignored, wrong types left empty

}  // namespace inkfold
