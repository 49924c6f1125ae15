// The installer: turns the answers of the install command or the wizard into a data folder with
// the configuration, the join token and the agent's executable, plus the logon start-up task.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "config/config.hpp"
#include "platform/startup_task.hpp"

namespace inkfold {

struct InstallOptions {
  std::string ServerURL;      // required
  std::string JoinToken;      // the token itself
  std::string JoinTokenFile;  // a file already holding it; used when JoinToken is empty
  std::string ConfigPath;     // empty: DefaultConfigPath()
  std::string NodeName;
  std::string EngineCommand;
  std::string MinerUAPIURL;
  std::string SlotsText;  // "auto" or a positive whole number
  bool AllowInsecureHTTP = false;
  std::string UpdateManifestURL;  // both or neither: the "update" section
  std::string UpdatePublicKey;
  bool InstallService = false;  // copy the executable and create the start-up task
  bool Force = false;           // replace an existing configuration
};

inline constexpr std::string_view kJoinTokenFileName = "join.token";

// What the installer asks of the platform; tests replace every part.
struct InstallPlatform {
  std::function<Result<std::filesystem::path>()> executablePath;
  std::function<Result<std::string>()> currentUser;
  StartupTask* startupTask = nullptr;
};

// Installs with the running platform's executable path, account and start-up task.
Status Install(const InstallOptions& options);
Status Install(const InstallOptions& options, const InstallPlatform& platform);

// The configuration an installation writes for a configuration file at `configPath` whose join
// token is in `tokenFile`. Fails with "slots must be auto or a positive integer".
Result<Config> installConfig(const InstallOptions& options, const std::filesystem::path& configPath,
                             const std::filesystem::path& tokenFile);

// Copies `source` into `folder` as `fileName` (mode 0700) and returns the destination; nothing is
// copied when `source` already is that file. `ignoreCase` compares the names as Windows does.
Result<std::filesystem::path> installExecutable(const std::filesystem::path& source,
                                                const std::filesystem::path& folder, std::string_view fileName,
                                                bool ignoreCase);
// The same for "inkfold-agent.exe".
Result<std::filesystem::path> installWindowsExecutable(const std::filesystem::path& source,
                                                       const std::filesystem::path& folder);

// A path in clean form the way Windows reads it: "/" and "\" both separate, redundant separators,
// "." and resolvable ".." elements removed, separators written as "\".
std::string cleanWindowsPath(std::string_view path);

// The account the installation is for: the one running it.
Result<std::string> targetInstallUser();

}  // namespace inkfold
