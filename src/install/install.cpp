// The installation sequence: data folder, join token, configuration, executable copy, start-up task.
#include "install/install.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <system_error>
#include <vector>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "install/config_yaml.hpp"
#include "platform/command_runner.hpp"
#include "platform/file_copy.hpp"
#include "platform/system_info.hpp"

namespace inkfold {

namespace {

// "auto" (or nothing) gives 0; a decimal whole number of at least 1, with an optional sign, gives itself.
Result<int64_t> parseSlots(std::string_view slotsText) {
  std::string text(trimSpace(slotsText));
  if (text.empty() || text == "auto") return 0;
  std::string_view digits = text;
  // from_chars accepts a minus but no plus, so the plus is removed here: "+3" gives 3. "-3" parses
  // and then fails the n < 1 test.
  if (digits.front() == '+') digits.remove_prefix(1);
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The ptr test rejects trailing text such as "3x", ec catches numbers beyond 64 bits, and a lone
  // "+" leaves no digits.
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size() || n < 1) {
    return fail("slots must be auto or a positive integer");
  }
  return n;
}

std::filesystem::path absolutePath(const std::filesystem::path& p) {
  if (p.is_absolute()) return p;
  std::error_code ec;
  auto abs = std::filesystem::absolute(p, ec);
  // If the working folder cannot be read, the path stays relative rather than stopping the caller.
  return ec ? p : abs;
}

}  // namespace

// Only builds the record and writes nothing. State, history and work folder all sit beside the
// configuration file, so an absolute configPath makes them absolute too.
Result<Config> installConfig(const InstallOptions& options, const std::filesystem::path& configPath,
                             const std::filesystem::path& tokenFile) {
  auto slots = parseSlots(options.SlotsText);
  if (!slots) return std::unexpected(slots.error());
  const std::filesystem::path folder = configPath.parent_path();
  Config config;
  config.ServerURL = options.ServerURL;
  config.JoinTokenFile = pathToUtf8(tokenFile);
  config.StateFile = pathToUtf8(folder / "agent-state.json");
  config.HistoryFile = pathToUtf8(folder / "agent-history.json");
  config.NodeName = options.NodeName;
  config.WorkDir = pathToUtf8(folder / "work");
  config.AllowInsecureHTTP = options.AllowInsecureHTTP;
  config.PollIntervalText = "2s";
  config.Engine.Type = "auto";
  config.Engine.Command = options.EngineCommand;
  config.Engine.APIURL = options.MinerUAPIURL;
  config.Engine.Method = "auto";
  // "4" gives manual mode with Fixed and Max both 4; "auto" gives auto mode with both 0.
  config.Slots.Mode = *slots > 0 ? "manual" : "auto";
  config.Slots.Fixed = *slots;
  config.Slots.Max = *slots;
  config.Slots.SuccessesToGrow = 3;
  if (!options.UpdateManifestURL.empty() || !options.UpdatePublicKey.empty()) {
    config.Update.Present = true;
    config.Update.ManifestURL = options.UpdateManifestURL;
    config.Update.PublicKey = options.UpdatePublicKey;
    // Checked on a copy: whatever applyDefaults changes stays out of the configuration, which
    // keeps the values from the options.
    UpdateConfig checked = config.Update;
    if (auto st = checked.applyDefaults(options.AllowInsecureHTTP); !st) return std::unexpected(st.error());
  }
  return config;
}

// Works on the text alone and never looks at the disk, so it gives the same result on every
// platform: "C:/a/./b/../c.exe" becomes "C:\a\c.exe".
std::string cleanWindowsPath(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '/', '\\');
  std::string volume;
  size_t pos = 0;
  if (p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':') {
    // The drive is set aside so that ".." cannot remove it. "C:x" has no separator after the
    // drive, so it is not rooted and stays "C:x".
    volume = p.substr(0, 2);
    pos = 2;
  } else if (p.size() >= 2 && p[0] == '\\' && p[1] == '\\') {
    // \\server\share is the volume of a UNC path.
    size_t server = p.find('\\', 2);
    size_t share = server == std::string::npos ? std::string::npos : p.find('\\', server + 1);
    pos = share == std::string::npos ? p.size() : share;
    volume = p.substr(0, pos);
  }
  const bool rooted = pos < p.size() && p[pos] == '\\';
  std::vector<std::string> parts;
  while (pos < p.size()) {
    size_t end = p.find('\\', pos);
    if (end == std::string::npos) end = p.size();
    std::string part = p.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." cancels the element before it. With nothing to cancel, a rooted path drops it
      // ("\..\a" becomes "\a"), while a relative one keeps it ("..\a").
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = volume;
  if (rooted) out += '\\';
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '\\';
    out += parts[i];
  }
  if (parts.empty() && !rooted) out += '.';
  return out;
}

Result<std::filesystem::path> installExecutable(const std::filesystem::path& source,
                                                const std::filesystem::path& folder, std::string_view fileName,
                                                bool ignoreCase) {
  std::filesystem::path destination = folder / pathFromUtf8(fileName);
  // Compares spelling first, which needs no file to exist. Case is folded for ASCII letters only.
  bool same = ignoreCase
                  ? lowerAscii(cleanWindowsPath(pathToUtf8(source))) == lowerAscii(cleanWindowsPath(pathToUtf8(destination)))
                  : source.lexically_normal() == destination.lexically_normal();
  if (!same) {
    // A differently spelt path to the same file (a link, another folder name for it) must not be
    // copied onto itself.
    std::error_code ec;
    // An error, such as a destination that cannot be looked up, counts as a different file, so the
    // copy goes ahead.
    same = std::filesystem::equivalent(source, destination, ec) && !ec;
  }
  if (same) return destination;
  if (auto st = copyFileReplacing(source, destination, 0700); !st) return std::unexpected(st.error());
  return destination;
}

Result<std::filesystem::path> installWindowsExecutable(const std::filesystem::path& source,
                                                       const std::filesystem::path& folder) {
  return installExecutable(source, folder, "inkfold-agent.exe", true);
}

Result<std::string> targetInstallUser() { return currentAccountName(); }

// Each step returns its error at once and nothing is rolled back, so files written by earlier
// steps remain. Once the configuration is written, a repeated run needs Force.
Status Install(const InstallOptions& options, const InstallPlatform& platform) {
  if (trimSpace(options.ServerURL).empty()) return fail("server URL is required");

  // The start-up task runs from another working folder, so a relative path is fixed now.
  const std::filesystem::path configPath =
      absolutePath(options.ConfigPath.empty() ? DefaultConfigPath() : pathFromUtf8(options.ConfigPath));
  if (!options.Force) {
    std::error_code ec;
    // Looks at the entry itself without following links, so even a link to a missing target counts
    // as an existing configuration.
    auto status = std::filesystem::symlink_status(configPath, ec);
    if (!ec && status.type() != std::filesystem::file_type::not_found) {
      return fail("config already exists: " + pathToUtf8(configPath) + " (use --force to replace)");
    }
  }

  const std::filesystem::path folder = configPath.parent_path();
  // Comes before the token step, which writes into this folder.
  if (auto st = makeDirs(folder); !st) return st;

  std::filesystem::path tokenFile;
  // A token given directly wins over a token file. It is stored trimmed with one newline, so " abc
  // " becomes "abc" and a line end.
  if (!options.JoinToken.empty()) {
    tokenFile = folder / pathFromUtf8(kJoinTokenFileName);
    if (auto st = writeFileAtomic(tokenFile, std::string(trimSpace(options.JoinToken)) + "\n"); !st) return st;
  } else {
    tokenFile = pathFromUtf8(options.JoinTokenFile);
  }
  if (tokenFile.empty()) return fail("join token or join token file is required");
  // A relative token file is resolved against the installer's working folder, not the data folder.
  if (!tokenFile.is_absolute()) tokenFile = absolutePath(tokenFile).lexically_normal();

  auto config = installConfig(options, configPath, tokenFile);
  if (!config) return std::unexpected(config.error());
  auto yaml = encodeConfigYaml(*config);
  if (!yaml) return std::unexpected(yaml.error());
  // Written only after building and encoding have succeeded, so with Force a bad slots text leaves
  // the old configuration as it was.
  if (auto st = writeFileAtomic(configPath, *yaml); !st) return st;

  if (auto user = platform.currentUser(); !user) return std::unexpected(user.error());
  // startupTask is first used below this line, so it may be null when InstallService is off.
  if (!options.InstallService) return {};

  auto running = platform.executablePath();
  if (!running) return std::unexpected(running.error());
  auto installed = installExecutable(absolutePath(*running), folder, platform.startupTask->executableName(),
                                     platform.startupTask->namesIgnoreCase());
  if (!installed) return std::unexpected(installed.error());
  // Last, because the task is given the installed copy's path and the configuration, and both must
  // exist by then.
  return platform.startupTask->install(*installed, configPath);
}

Status Install(const InstallOptions& options) {
  // With agent updates, the Windows start-up script also repairs a swap a power cut interrupted.
  auto task = systemStartupTask(systemCommandRunner(), !options.UpdateManifestURL.empty());
  // The platform only borrows the task, which lives in this function until Install returns.
  InstallPlatform platform{runningExecutablePath, targetInstallUser, task.get()};
  return Install(options, platform);
}

}  // namespace inkfold
