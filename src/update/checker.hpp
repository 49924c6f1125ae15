// The release check: fetches the manifest and its signature, verifies them with the configured
// key, and stages a newer build for this platform (downloaded and verified) in the updates folder.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "base/context.hpp"
#include "base/error.hpp"
#include "net/http.hpp"
#include "base/log.hpp"

namespace inkfold {

struct UpdateCheckerOptions {
  std::string manifestURL;
  std::string publicKey;  // raw 32 bytes
  bool allowInsecureHTTP = false;
  std::filesystem::path updatesDir;  // "updates" beside the state file
  std::string currentVersion;
  std::string platform;        // the manifest's key for this build
  std::string executableName;  // the staged file's name
  // The transport for the release host; none: one of its own whose redirects stay on https
  // (or http too with allowInsecureHTTP). It never carries the node's credentials.
  std::shared_ptr<HttpTransport> http;
  Logger* logger = nullptr;
};

// A verified build, ready to be handed over to.
struct StagedRelease {
  std::string version;
  std::filesystem::path file;
};

// Why a release was not taken; logged once per distinct (version, reason) in a run.
struct IgnoredRelease {
  std::string version;  // empty when the manifest could not be trusted or read
  std::string reason;
};

class UpdateChecker {
 public:
  explicit UpdateChecker(UpdateCheckerOptions options);

  // One check. A staged release, or nothing (the reason was logged as WARN "agent update ignored").
  std::optional<StagedRelease> check(const Context& ctx);
  // The same without the log, for callers and tests that want the reason itself.
  std::expected<StagedRelease, IgnoredRelease> checkOnce(const Context& ctx);

  // A version that failed its handover: never tried again, also after a restart.
  Status reject(const std::string& version);
  bool isRejected(const std::string& version) const;

  const UpdateCheckerOptions& options() const { return options_; }

 private:
  Result<std::string> fetch(const Context& ctx, const std::string& url, size_t limit);
  std::expected<StagedRelease, IgnoredRelease> stage(const Context& ctx, const std::string& version,
                                                     const std::string& url, int64_t size, const std::string& sha256);
  std::set<std::string> loadRejected() const;

  UpdateCheckerOptions options_;
  mutable std::mutex mu_;
  std::set<std::pair<std::string, std::string>> logged_;
};

// The file that remembers rejected versions, inside the updates folder.
inline constexpr std::string_view kRejectedFileName = "rejected.json";

}  // namespace inkfold
