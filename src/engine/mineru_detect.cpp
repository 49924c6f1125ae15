// MinerU detection: finding the program, asking its version, checking the MinerU service in
// API mode, and the suggested slot count.
#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <sstream>

#include "base/paths.hpp"
#include "engine/mineru.hpp"
#include "engine/mineru_api.hpp"
#include "engine/mineru_service.hpp"
#include "engine/progress_stream.hpp"
#include "platform/process.hpp"

namespace inkfold {

namespace {

struct QueryRun {
  Status status;
  std::string output;  // trimmed
};

// Runs the program with one argument under a time limit, its output captured (bounded like a
// parse run's, so a program that floods its output cannot grow the agent's memory).
QueryRun runQuery(const Context& ctx, const std::filesystem::path& program, const char* argument,
                  std::chrono::milliseconds limit) {
  auto [limited, cancel] = Context::withTimeout(ctx, limit);
  limitedBuffer captured;
  ProcessLaunch launch;
  launch.program = program;
  launch.args = {argument};
  launch.outputGrace = std::chrono::milliseconds(200);
  Status run = runProcess(limited, launch, [&](std::string_view bytes) { captured.Write(bytes); });
  cancel();
  return {std::move(run), std::string(trimSpace(captured.String()))};
}

// Option names at the start of a help line: "  -b, --backend [a|b]  text" gives -b and --backend.
std::vector<std::string_view> optionNames(std::string_view line, std::string_view* rest) {
  std::vector<std::string_view> names;
  size_t at = 0;
  while (at < line.size() && line[at] == ' ') ++at;
  // Options stand slightly indented; deeper lines continue an option's text.
  if (at > 4) {
    *rest = line;
    return names;
  }
  while (at < line.size() && line[at] == '-') {
    size_t end = at;
    while (end < line.size() && line[end] != ' ' && line[end] != ',' && line[end] != '=') ++end;
    names.push_back(line.substr(at, end - at));
    at = end;
    if (at < line.size() && line[at] == ',') ++at;
    while (at < line.size() && line[at] == ' ') ++at;
  }
  *rest = line.substr(at);
  return names;
}

}  // namespace

std::optional<MinerUHelp> parseMinerUHelp(std::string_view text) {
  bool usage = false;
  bool options = false;
  bool anyOption = false;
  MinerUHelp help;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = end + 1;
    if (line.rfind("Usage:", 0) == 0) usage = true;
    if (line == "Options:") {
      options = usage;
      continue;
    }
    if (!options || line.empty() || line[0] != ' ') continue;
    std::string_view rest;
    auto names = optionNames(line, &rest);
    if (names.empty()) continue;  // the continuation of an option's text
    anyOption = true;
    for (auto name : names) {
      if (name == "--progress-jsonl") help.ListsProgressJsonl = true;
      if (name == "--backend" && rest.size() > 2 && rest[0] == '[') {
        size_t close = rest.find(']');
        if (close == std::string_view::npos) continue;
        std::string_view list = rest.substr(1, close - 1);
        help.Backends.clear();
        while (!list.empty()) {
          size_t bar = list.find('|');
          std::string_view choice = trimSpace(list.substr(0, bar));
          if (!choice.empty()) help.Backends.emplace_back(choice);
          list = bar == std::string_view::npos ? std::string_view() : list.substr(bar + 1);
        }
      }
    }
  }
  if (!usage || !anyOption) return std::nullopt;
  return help;
}

std::optional<int64_t> unsupportedMinerUMajor(std::string_view versionText) {
  constexpr std::string_view kPrefix = "MinerU version: ";
  size_t at = versionText.find(kPrefix);
  // Only at the start of a line: the text is the program's own answer, not a quote in another.
  if (at == std::string_view::npos || (at > 0 && versionText[at - 1] != '\n')) return std::nullopt;
  auto digits = versionText.substr(at + kPrefix.size());
  size_t n = 0;
  while (n < digits.size() && n < 9 && digits[n] >= '0' && digits[n] <= '9') ++n;
  if (n == 0) return std::nullopt;
  auto major = parseDecimalInt64(digits.substr(0, n));
  if (!major || *major < 4) return std::nullopt;
  return major;
}

Result<std::string> backendForProgram(const std::string& backend, const std::optional<MinerUHelp>& help) {
  if (!help || help->Backends.empty()) return backend;
  auto listed = [&](std::string_view name) {
    return std::find(help->Backends.begin(), help->Backends.end(), name) != help->Backends.end();
  };
  if (listed(backend)) return backend;
  // MinerU before 3.3 knew the local engines by these names (mineru/cli/backend_options.py).
  static const std::pair<std::string_view, std::string_view> kOlderNames[] = {
      {"vlm-engine", "vlm-auto-engine"}, {"hybrid-engine", "hybrid-auto-engine"}};
  for (const auto& [name, older] : kOlderNames) {
    if (backend == name && listed(older)) return std::string(older);
  }
  std::string accepted;
  for (const auto& b : help->Backends) accepted += (accepted.empty() ? "" : ", ") + b;
  return fail("unsupported backend " + quote(backend) + ": the installed mineru accepts " + accepted);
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

MinerUAdapter::MinerUAdapter(EngineConfig config) : config_(std::move(config)) {}

std::unique_ptr<MinerUAdapter> NewMinerUAdapter(EngineConfig config) {
  return std::make_unique<MinerUAdapter>(std::move(config));
}

std::pair<std::string, std::string> MinerUAdapter::detected() const {
  std::lock_guard lock(mu_);
  return {executable_, version_};
}

Status checkMinerUHttpURL(const std::string& url) {
  struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
  };
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return fail("out of memory");
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return fail("parse " + quote(url) + ": " + curl_url_strerror(rc));
  }
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || scheme == nullptr) {
    return fail("parse " + quote(url) + ": missing protocol scheme");
  }
  std::string s(scheme);
  curl_free(scheme);
  if (s != "http" && s != "https") return fail("unsupported protocol scheme " + quote(s));
  return {};
}

Result<MinerUServiceHealth> inspectMinerUService(const Context& ctx, const std::string& address,
                                                 std::chrono::milliseconds timeout, HttpTransport* transport) {
  std::string url = minerUServiceURL(address, "/health");
  if (auto ok = checkMinerUHttpURL(url); !ok) return failWrap("create MinerU API health request", ok.error());
  HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.bodyLimit = kMinerUAnswerLimit;
  // The whole request has `timeout`; the header limit, which starts later, never cuts in first.
  request.responseHeaderTimeout = timeout;
  auto [limited, cancel] = Context::withTimeout(ctx, timeout);
  auto shared = transport == nullptr ? HttpTransport::shared() : nullptr;
  auto response = (transport != nullptr ? transport : shared.get())->send(limited, std::move(request));
  cancel();
  if (!response) return failWrap("MinerU API health check failed", response.error());
  if (response->status == 404) {
    HttpTransport& http = transport != nullptr ? *transport : *shared;
    if (isMinerU4Service(ctx, http, address, timeout)) return fail(std::string(kMinerU4NotSupported));
  }
  if (response->status < 200 || response->status > 299) {
    return fail("MinerU API health check returned HTTP " + std::to_string(response->status));
  }
  // One JSON value is read from the start of the body, as a stream decoder would; what follows
  // it, and any decoding problem, only leaves the version unknown. A key of the wrong type is
  // left out on its own.
  MinerUServiceHealth health;
  try {
    std::istringstream in(toValidUtf8(response->body));
    nlohmann::json payload;
    in >> payload;
    if (payload.is_object()) {
      if (auto it = payload.find("version"); it != payload.end() && it->is_string()) {
        health.Version = std::string(trimSpace(it->get<std::string>()));
      }
      if (auto it = payload.find("max_concurrent_requests"); it != payload.end() && it->is_number_integer()) {
        if (it->is_number_unsigned()) {
          if (it->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
            health.MaxConcurrentRequests = static_cast<int64_t>(it->get<uint64_t>());
          }
        } else if (it->get<int64_t>() > 0) {
          health.MaxConcurrentRequests = it->get<int64_t>();
        }
        if (health.MaxConcurrentRequests && *health.MaxConcurrentRequests < 1) health.MaxConcurrentRequests.reset();
      }
    }
  } catch (const nlohmann::json::exception&) {
    health = {};
  }
  return health;
}

Result<std::string> inspectMinerUAPI(const Context& ctx, const std::string& address, std::chrono::milliseconds timeout,
                                     HttpTransport* transport) {
  auto health = inspectMinerUService(ctx, address, timeout, transport);
  if (!health) return std::unexpected(health.error());
  return health->Version;
}

std::optional<MinerUHelp> MinerUAdapter::help() const {
  std::lock_guard lock(mu_);
  return help_;
}

bool MinerUAdapter::WantsWarmUp() const {
  std::lock_guard lock(mu_);
  return config_.APIURL.empty() && help_ && !help_->ListsProgressJsonl;
}

void MinerUAdapter::forgetQueries() {
  std::lock_guard lock(mu_);
  cache_.reset();
}

Result<DetectResult> MinerUAdapter::Detect(const Context& ctx) {
  std::string name(trimSpace(config_.Command));
  if (name.empty()) name = "mineru";
  auto found = lookPath(name);
  if (!found) return failWrap("mineru executable not found", found.error());
  std::string executable = pathToUtf8(*found);
  // The answers remembered for the program are only good for the very same file.
  std::optional<ProgramFile> file;
  if (auto facts = fileFacts(*found, true); facts) {
    file = ProgramFile{executable, facts->size, facts->mtimeSeconds, facts->mtimeNanos, facts->identity};
  }
  auto remembered = [&](auto pick) {
    std::lock_guard lock(mu_);
    if (!file || !cache_ || !(cache_->file == *file)) return decltype(pick(*cache_)){};
    return pick(*cache_);
  };
  auto fresh = [&](Clock::time_point at) { return now() - at < queryCacheFor; };

  const bool apiMode = !config_.APIURL.empty();
  const auto queryLimit = apiMode ? versionTimeoutAPI : versionTimeoutCLI;
  std::string version;
  std::optional<int64_t> serviceLimit;
  if (apiMode) {
    auto service = inspectMinerUService(ctx, config_.APIURL, apiTimeout, transport.get());
    if (!service) return std::unexpected(service.error());
    version = service->Version;
    serviceLimit = service->MaxConcurrentRequests;
  }
  {
    std::lock_guard lock(mu_);
    version_ = version;
  }

  std::string versionCheckError;
  std::optional<std::string> versionAnswer;  // of a successful version query, now or remembered
  if (version.empty()) {
    auto cached = remembered([&](const QueryCache& c) {
      return c.version && fresh(c.versionAt) ? c.version : std::optional<std::string>();
    });
    if (cached) {
      version = *cached;
      versionAnswer = version;
    } else {
      Clock::time_point asked = now();
      QueryRun query = runQuery(ctx, *found, "--version", queryLimit);
      if (!query.status) {
        if (!apiMode) {
          forgetQueries();
          return std::unexpected(Error::withCause(
              "mineru --version failed: " + query.status.error().message() + ": " + query.output, query.status.error()));
        }
        versionCheckError = query.status.error().message();
      } else {
        versionAnswer = query.output;
        if (file) {
          std::lock_guard lock(mu_);
          if (!cache_ || !(cache_->file == *file)) {
            cache_.emplace(QueryCache{});
            cache_->file = *file;
          }
          cache_->version = query.output;
          cache_->versionAt = asked;
        }
      }
      version = query.output;
    }
    std::lock_guard lock(mu_);
    version_ = version;
  }
  if (auto major = unsupportedMinerUMajor(version)) {
    return fail("MinerU " + std::to_string(*major) + " command line is not supported yet");
  }

  // What the command line accepts. A help that answers but cannot be read leaves the arguments as
  // the contract has them; one that fails is not remembered.
  std::optional<MinerUHelp> help;
  auto cachedHelp = remembered([&](const QueryCache& c) -> std::optional<std::optional<MinerUHelp>> {
    if (!c.helpAsked) return std::nullopt;
    if (fresh(c.helpAt)) return c.help;
    // Past its time, the help still holds for the same file answering the same version.
    if (versionAnswer && c.helpVersion == versionAnswer) return c.help;
    return std::nullopt;
  });
  if (cachedHelp) {
    help = *cachedHelp;
  } else {
    Clock::time_point asked = now();
    QueryRun query = runQuery(ctx, *found, "--help", helpTimeout);
    if (query.status) {
      help = parseMinerUHelp(query.output);
    } else {
      // A help that failed or ran out of time (torch at a cold start) says nothing of the
      // options: the record option, which the published MinerU would hand to its model engine,
      // is left out, and the help is asked again at the next detection.
      help = MinerUHelp{};
    }
    if (query.status && file && !ctx.done()) {
      std::lock_guard lock(mu_);
      if (!cache_ || !(cache_->file == *file)) {
        cache_.emplace(QueryCache{});
        cache_->file = *file;
      }
      cache_->helpAsked = true;
      cache_->help = help;
      cache_->helpAt = asked;
      cache_->helpVersion = versionAnswer;
    }
  }

  if (version.empty()) version = "unknown";
  {
    std::lock_guard lock(mu_);
    executable_ = executable;
    version_ = version;
    help_ = help;
  }

  DetectResult result;
  result.Name = "mineru";
  result.Version = version;
  result.SuggestedSlots = apiMode ? suggestedMinerUServiceSlots(serviceLimit) : 1;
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
