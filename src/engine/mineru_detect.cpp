// MinerU detection: finding the program, asking its version, checking the MinerU service in
// API mode, and the suggested slot count.
#include <cstdlib>
#include <sstream>

#include "base/paths.hpp"
#include "engine/mineru.hpp"
#include "engine/mineru_http.hpp"
#include "engine/progress_stream.hpp"
#include "platform/process.hpp"

namespace inkfold {

namespace {

constexpr size_t kHealthBodyLimit = 65536;

std::string trimTrailingSlashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

int64_t suggestedSlotsFromEnvironment() {
  const char* raw = std::getenv("MINERU_API_MAX_CONCURRENT_REQUESTS");
  if (raw == nullptr) return 1;
  auto value = parseDecimalInt64(trimSpace(raw));
  if (!value || *value < 1) return 1;
  return *value;
}

Capability documentParseCapability(const std::string& version) {
  Capability c;
  c.TaskType = "document_parse";
  c.Engine = "mineru";
  c.EngineVersion = version;
  c.InputFormats = {"pdf", "png", "jpg", "jpeg", "docx", "pptx", "xlsx"};
  c.OutputFormats = {"raw_archive", "markdown", "structured_json"};
  return c;
}

}  // namespace

MinerUAdapter::MinerUAdapter(EngineConfig config) : config_(std::move(config)) {}

std::unique_ptr<MinerUAdapter> NewMinerUAdapter(EngineConfig config) {
  return std::make_unique<MinerUAdapter>(std::move(config));
}

std::pair<std::string, std::string> MinerUAdapter::detected() const {
  std::lock_guard lock(mu_);
  return {executable_, version_};
}

Result<std::string> inspectMinerUAPI(const Context& ctx, const std::string& address, std::chrono::milliseconds timeout) {
  auto [limited, cancel] = Context::withTimeout(ctx, timeout);
  std::string url = trimTrailingSlashes(address) + "/health";
  if (auto ok = checkMinerUHttpURL(url); !ok) {
    cancel();
    return failWrap("create MinerU API health request", ok.error());
  }
  auto response = minerUHttpRequest(limited, "GET", url, kHealthBodyLimit);
  cancel();
  if (!response) return failWrap("MinerU API health check failed", response.error());
  if (response->status < 200 || response->status > 299) {
    return fail("MinerU API health check returned HTTP " + std::to_string(response->status));
  }
  // One JSON value is read from the start of the body, as a stream decoder would; what follows
  // it, and any decoding problem, only leaves the version unknown.
  std::string version;
  try {
    std::istringstream in(toValidUtf8(response->body));
    nlohmann::json payload;
    in >> payload;
    if (payload.is_object()) {
      if (auto it = payload.find("version"); it != payload.end() && it->is_string()) {
        version = it->get<std::string>();
      }
    }
  } catch (const nlohmann::json::exception&) {
    version.clear();
  }
  return std::string(trimSpace(version));
}

Result<DetectResult> MinerUAdapter::Detect(const Context& ctx) {
  std::string name(trimSpace(config_.Command));
  if (name.empty()) name = "mineru";
  auto found = lookPath(name);
  if (!found) return failWrap("mineru executable not found", found.error());
  std::string executable = pathToUtf8(*found);

  const bool apiMode = !config_.APIURL.empty();
  std::string version;
  if (apiMode) {
    auto serviceVersion = inspectMinerUAPI(ctx, config_.APIURL, apiTimeout);
    if (!serviceVersion) return std::unexpected(serviceVersion.error());
    version = *serviceVersion;
  }
  {
    std::lock_guard lock(mu_);
    version_ = version;
  }

  std::string versionCheckError;
  if (version.empty()) {
    auto [limited, cancel] = Context::withTimeout(ctx, apiMode ? versionTimeoutAPI : versionTimeoutCLI);
    // The capture is bounded like a parse run's: a program that floods its output must not
    // grow the agent's memory.
    limitedBuffer captured;
    ProcessLaunch launch;
    launch.program = *found;
    launch.args = {"--version"};
    launch.outputGrace = std::chrono::milliseconds(200);
    Status run = runProcess(limited, launch, [&](std::string_view bytes) { captured.Write(bytes); });
    cancel();
    std::string output(trimSpace(captured.String()));
    if (!run) {
      if (!apiMode) {
        return std::unexpected(Error::withCause("mineru --version failed: " + run.error().message() + ": " + output,
                                                run.error()));
      }
      versionCheckError = run.error().message();
    }
    version = output;
    std::lock_guard lock(mu_);
    version_ = version;
  }

  if (version.empty()) version = "unknown";
  {
    std::lock_guard lock(mu_);
    executable_ = executable;
    version_ = version;
  }

  DetectResult result;
  result.Name = "mineru";
  result.Version = version;
  result.SuggestedSlots = apiMode ? suggestedSlotsFromEnvironment() : 1;
  result.Capabilities = std::vector<Capability>{documentParseCapability(version)};
  result.Details["command"] = executable;
  result.Details["api_url"] = config_.APIURL;
  result.Details["backend"] = config_.Backend;
  result.Details["version_check_error"] = versionCheckError;
  return result;
}

Status MinerUAdapter::Health(const Context& ctx) {
  auto detected = Detect(ctx);
  if (!detected) return std::unexpected(detected.error());
  return {};
}

}  // namespace inkfold
