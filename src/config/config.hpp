// The agent's YAML configuration (agent.yaml): loading, environment overrides, defaults and
// validation. Read-only once loaded.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "config/pause_config.hpp"

namespace inkfold {

struct EngineConfig {
  std::string Type;     // "type"
  std::string Command;  // "command"
  std::string APIURL;   // "api_url"
  std::string Backend;  // "backend"
  std::string Method;   // "method"
  std::vector<std::string> ExtraArgs;                         // "extra_args"
  std::map<std::string, std::string> Environment;             // "environment"
  // The service that type "mineru-service" manages when no api_url is given.
  std::string ServiceCommand;                                 // "service_command"
  std::string ServiceStartTimeoutText;                        // "service_start_timeout"
  std::string KeepWarmText;                                   // "keep_warm"
  std::chrono::nanoseconds ServiceStartTimeout{0};            // computed; default 5 minutes
  std::chrono::nanoseconds KeepWarm{0};                       // computed; default 10 minutes
  // "below_normal" (the default) or "normal": the priority MinerU's processes start at.
  std::string Priority;                                       // "priority"
  // How long a run may go without page progress (and, before MinerU's first page, without any
  // output) before it counts as stalled.
  std::string StallTimeoutText;                               // "stall_timeout"
  std::chrono::nanoseconds StallTimeout{0};                   // computed; default 30 minutes
  // Parse a document of the agent's own before the first claim, so models are in place.
  bool WarmUp = true;                                         // "warm_up"
  bool operator==(const EngineConfig&) const = default;
};

struct SlotsConfig {
  std::string Mode;             // "mode"
  int64_t Fixed = 0;            // "fixed"
  int64_t Max = 0;              // "max"
  int64_t SuccessesToGrow = 0;  // "successes_to_grow"
  bool operator==(const SlotsConfig&) const = default;
};

// The "update" section: signed releases from the pool operator. Absent: no updates at all.
struct UpdateConfig {
  bool Present = false;           // the section was in the file
  std::string ManifestURL;        // "manifest_url"
  std::string PublicKey;          // "public_key": standard base64 of the raw 32-byte Ed25519 key
  std::string CheckEveryText;     // "check_every"
  std::string DrainTimeoutText;   // "drain_timeout"
  std::string PublicKeyBytes;                   // computed: the decoded key
  std::chrono::nanoseconds CheckEvery{0};       // computed; default 6 hours, at least 10 minutes
  std::chrono::nanoseconds DrainTimeout{0};     // computed; default 30 minutes
  // Checks and completes a present section (the install command checks its flags with it too).
  Status applyDefaults(bool allowInsecureHTTP);
  bool operator==(const UpdateConfig&) const = default;
};

struct Config {
  std::string ServerURL;      // "server_url"
  std::string JoinToken;      // "join_token"
  std::string JoinTokenFile;  // "join_token_file"
  std::string StateFile;      // "state_file"
  std::string HistoryFile;    // "history_file"
  std::string NodeName;       // "node_name"
  std::string WorkDir;        // "work_dir"
  bool AllowInsecureHTTP = false;  // "allow_insecure_http"
  std::chrono::nanoseconds PollInterval{0};  // computed from PollIntervalText
  std::string PollIntervalText;              // "poll_interval"
  EngineConfig Engine;                       // "engine"
  SlotsConfig Slots;                         // "slots"
  UpdateConfig Update;                       // "update"
  PauseConfig PauseWhen;                     // "pause_when"

  // Defaults, path resolution and validation; `path` is the configuration file's path.
  Status applyDefaults(const std::filesystem::path& path);
  // The one-time join token: the configured text, else the token file's content.
  Result<std::string> ResolveJoinToken() const;

  bool operator==(const Config&) const = default;
};

// Decodes the first YAML document of `content` into `*config`, strictly (unknown or repeated
// keys and values of the wrong type are errors). The first step of LoadConfig, without its
// side effects, so the decoding can be checked on its own.
Status decodeConfig(const std::string& content, Config* config);

// Reads, overrides, defaults and validates the configuration at `path`; creates the work folder.
Result<Config> LoadConfig(const std::filesystem::path& path);

// agent.yaml in the folder "Inkfold" under the local application data folder.
std::filesystem::path DefaultConfigPath();

}  // namespace inkfold
