// The MinerU service adapter: detection through the service's /health, and one parse run as an
// upload to POST /tasks, polls of GET /tasks/{id}, the result zip from GET /tasks/{id}/result
// unpacked into the output folder, and the artifacts picked as for a command-line run.
#include "engine/mineru_service.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <system_error>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "engine/mineru.hpp"
#include "engine/mineru_api.hpp"
#include "engine/progress_stream.hpp"
#include "engine/result_zip.hpp"
#include "platform/crypto.hpp"
#include "platform/environment.hpp"
#include "platform/process.hpp"

namespace inkfold {

namespace {

namespace fs = std::filesystem;

// The largest result zip taken from a service: as much as the unpacker lets out in all.
constexpr int64_t kResultDownloadLimit = static_cast<int64_t>(ResultZipLimits{}.maxTotalBytes);

// The service's own words about a refused request ("detail"), else the start of its answer.
std::string answerDetail(const HttpResponse& response) {
  auto payload = parseJson(toValidUtf8(response.body));
  if (payload && payload->is_object()) {
    if (auto it = payload->find("detail"); it != payload->end()) {
      return it->is_string() ? it->get<std::string>() : dumpJson(*it);
    }
  }
  std::string text(trimSpace(toValidUtf8(response.body.substr(0, 500))));
  return text;
}

std::optional<int64_t> majorVersion(std::string_view version) {
  size_t n = 0;
  while (n < version.size() && n < 9 && version[n] >= '0' && version[n] <= '9') ++n;
  if (n == 0) return std::nullopt;
  return parseDecimalInt64(version.substr(0, n));
}

// The form the published `mineru` sends with each document (mineru/cli/api_client.py), the
// document streamed from its file after it.
class MultipartUpload {
 public:
  static Result<std::shared_ptr<MultipartUpload>> open(const fs::path& input,
                                                       const std::vector<std::pair<std::string, std::string>>& fields) {
    auto file = File::openRead(input);
    if (!file) return std::unexpected(file.error());
    auto size = file->size();
    if (!size) return std::unexpected(size.error());
    auto upload = std::make_shared<MultipartUpload>();
    unsigned char random[16];
    if (auto ok = randomBytes(random, sizeof random); !ok) return std::unexpected(ok.error());
    upload->boundary_ = "----inkfold" + hexEncode(random, sizeof random);
    for (const auto& [name, value] : fields) {
      upload->head_ += "--" + upload->boundary_ + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
                       value + "\r\n";
    }
    std::string filename = pathToUtf8(input.filename());
    std::string safe;
    for (char c : filename) {  // as browsers send them: the quote and line breaks escaped
      if (c == '"') {
        safe += "%22";
      } else if (c == '\r') {
        safe += "%0D";
      } else if (c == '\n') {
        safe += "%0A";
      } else {
        safe += c;
      }
    }
    std::string ext = lowerAscii(pathToUtf8(input.extension()));
    upload->head_ += "--" + upload->boundary_ + "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"" + safe +
                     "\"\r\nContent-Type: " + (ext == ".pdf" ? "application/pdf" : "application/octet-stream") +
                     "\r\n\r\n";
    upload->tail_ = "\r\n--" + upload->boundary_ + "--\r\n";
    upload->fileSize_ = *size;
    upload->file_.emplace(std::move(*file));
    return upload;
  }

  std::string contentType() const { return "multipart/form-data; boundary=" + boundary_; }
  int64_t length() const { return static_cast<int64_t>(head_.size() + tail_.size()) + fileSize_; }

  Result<size_t> read(char* buffer, size_t size) {
    const auto headSize = static_cast<int64_t>(head_.size());
    if (offset_ < headSize) {
      size_t n = std::min(size, static_cast<size_t>(headSize - offset_));
      std::copy_n(head_.data() + offset_, n, buffer);
      offset_ += static_cast<int64_t>(n);
      return n;
    }
    if (offset_ < headSize + fileSize_) {
      size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), headSize + fileSize_ - offset_));
      auto n = file_->readAt(buffer, want, offset_ - headSize);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return fail("read " + pathToUtf8(file_->path()) + ": file shrank during the upload");
      offset_ += static_cast<int64_t>(*n);
      return *n;
    }
    int64_t at = offset_ - headSize - fileSize_;
    size_t n = std::min(size, tail_.size() - static_cast<size_t>(at));
    std::copy_n(tail_.data() + at, n, buffer);
    offset_ += static_cast<int64_t>(n);
    return n;
  }

  Status rewind() {
    offset_ = 0;
    return {};
  }

 private:
  std::string boundary_, head_, tail_;
  int64_t fileSize_ = 0;
  int64_t offset_ = 0;
  std::optional<File> file_;
};

struct TaskState {
  std::string status;
  std::string error;
  int64_t current = 0;
  int64_t total = 0;
  bool operator==(const TaskState&) const = default;
};

// Reads the page counters a service version may report ("current"/"total", or
// "processed_pages"/"total_pages"); the published 3.4.4 reports none.
void readPageCounts(const Json& payload, TaskState* state) {
  auto integer = [&](const char* key) -> std::optional<int64_t> {
    auto it = payload.find(key);
    if (it == payload.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return it->get<int64_t>();
  };
  for (auto [cur, tot] : {std::pair{"current", "total"}, std::pair{"processed_pages", "total_pages"}}) {
    auto c = integer(cur);
    auto t = integer(tot);
    if (c && t && *t > 0) {
      state->current = *c;
      state->total = *t;
      return;
    }
  }
}

}  // namespace

namespace {
fs::path engineFolderName() { return pathFromUtf8(std::string(kEngineWorkFolder)); }
}  // namespace

std::chrono::milliseconds servicePollDelay(int pollsDone, std::chrono::milliseconds first,
                                           std::chrono::milliseconds most) {
  auto delay = std::max(first, std::chrono::milliseconds(1));
  for (int i = 0; i < pollsDone && delay < most; ++i) delay *= 2;
  return std::min(delay, most);
}

void removeServiceTaskFolder(const fs::path& root, std::string_view taskID) {
  // The id comes from the service: only a plain name below the root is removed.
  if (taskID.empty() || taskID == "." || taskID == ".." ||
      taskID.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos) {
    return;
  }
  fs::path base = root;
  if (!base.has_filename() && base.has_relative_path()) base = base.parent_path();  // "root/"
  fs::path folder = base / pathFromUtf8(std::string(taskID));
  if (folder.parent_path() != base || folder.filename() != pathFromUtf8(std::string(taskID))) return;
  std::error_code ec;
  fs::remove_all(folder, ec);
}

std::unique_ptr<Adapter> newEngineAdapter(const Config& config, Logger* logger, std::shared_ptr<Nvml> gpus,
                                          std::shared_ptr<ProcessSuspension> suspension) {
  if (config.Engine.Type == "mineru-service") {
    fs::path dataDir = pathFromUtf8(config.StateFile).parent_path();
    if (dataDir.empty()) dataDir = ".";  // a state file named without a folder lies in the current one
    auto adapter = std::make_unique<MinerUServiceAdapter>(config.Engine, dataDir, logger);
    adapter->serviceOptions.gpus = std::move(gpus);
    // The service's folder lies in the work folder, under the one name no assignment can take.
    if (!config.WorkDir.empty()) adapter->serviceFolder = pathFromUtf8(config.WorkDir) / engineFolderName();
    if (config.Engine.StallTimeout.count() > 0) adapter->stallTimeout = config.Engine.StallTimeout;
    return adapter;
  }
  auto adapter = NewMinerUAdapter(config.Engine);
  adapter->gpus = std::move(gpus);
  adapter->suspension = std::move(suspension);
  if (config.Engine.StallTimeout.count() > 0) adapter->stallTimeout = config.Engine.StallTimeout;
  return adapter;
}

MinerUServiceAdapter::MinerUServiceAdapter(EngineConfig config, fs::path dataDir, Logger* logger,
                                           std::shared_ptr<HttpTransport> http)
    : config_(std::move(config)), dataDir_(std::move(dataDir)), logger_(logger), http_(std::move(http)) {
  if (!http_) http_ = HttpTransport::shared();
  if (config_.ServiceStartTimeout.count() > 0) serviceOptions.startTimeout = config_.ServiceStartTimeout;
  if (config_.KeepWarm.count() > 0) serviceOptions.keepWarm = config_.KeepWarm;
  serviceOptions.lowPriority = engineRunsLow(config_);
  serviceOptions.args = config_.ExtraArgs;
  if (!dataDir_.empty()) serviceOptions.logFile = dataDir_ / "mineru-service.log";
}

MinerUServiceAdapter::~MinerUServiceAdapter() = default;

MinerUService* MinerUServiceAdapter::service() {
  std::lock_guard lock(mu_);
  return service_.get();
}

void MinerUServiceAdapter::Shutdown() {
  std::lock_guard lock(mu_);
  shutdown_ = true;
  if (service_) service_->shutdown();
}

void MinerUServiceAdapter::Release() {
  std::lock_guard lock(mu_);
  if (service_) service_->stopUnused("work paused");
}

namespace {

// The variables the managed service gets, as MinerU's own client sets them for the service it
// starts (mineru/cli/api_client.py:387-405): its output root, no access log (a line per poll),
// and on POSIX the stop at the end of its standard input. The user's engine.environment wins.
std::vector<std::string> managedServiceEnvironment(const fs::path& outputRoot,
                                                   const std::map<std::string, std::string>& configured) {
  std::map<std::string, std::string> vars = {{"MINERU_API_OUTPUT_ROOT", pathToUtf8(outputRoot)},
                                             {"MINERU_API_DISABLE_ACCESS_LOG", "1"}};
  if (childStdinPipeSupported()) vars["MINERU_API_SHUTDOWN_ON_STDIN_EOF"] = "1";
  for (const auto& [name, value] : configured) vars[name] = value;
  std::vector<std::string> inherited = currentEnvironment();
  if (!vars.contains("MINERU_API_SHUTDOWN_ON_STDIN_EOF")) {
    // Where the service's input is no pipe, an inherited switch would stop it at once.
    std::erase_if(inherited, [](const std::string& e) { return e.starts_with("MINERU_API_SHUTDOWN_ON_STDIN_EOF="); });
  }
  return mergeEnvironment(inherited, vars);
}

}  // namespace

fs::path MinerUServiceAdapter::serviceOutputRoot() const {
  fs::path folder = serviceFolder.empty() ? dataDir_ / engineFolderName() : serviceFolder;
  if (auto it = config_.Environment.find("MINERU_API_OUTPUT_ROOT"); it != config_.Environment.end()) {
    fs::path given = pathFromUtf8(it->second);
    return given.is_absolute() ? given : folder / given;  // relative to the service's working folder
  }
  return folder / "output";
}

Result<MinerUService*> MinerUServiceAdapter::ensureService() {
  // The program is looked for at every detection, as the command-line program is.
  auto program = findMinerUServiceProgram(config_);
  if (!program) return std::unexpected(program.error());
  std::lock_guard lock(mu_);
  if (shutdown_) return fail("MinerU service is stopping");
  if (!service_) {
    MinerUServiceOptions options = serviceOptions;
    options.program = *program;
    options.workingDir = fs::absolute(serviceFolder.empty() ? dataDir_ / engineFolderName() : serviceFolder);
    const fs::path root = fs::absolute(serviceOutputRoot());
    // Made now, so a folder that cannot be made is the detection's error (the engine unhealthy).
    for (const auto& folder : {options.workingDir, root}) {
      if (auto made = makeDirs(folder); !made) {
        return failWrap("create the MinerU service's folder " + pathToUtf8(folder), made.error());
      }
    }
    // Only a root of the agent's own is emptied at each start; one the user named is not.
    if (!config_.Environment.contains("MINERU_API_OUTPUT_ROOT")) options.emptiedAtStart = root;
    options.env = managedServiceEnvironment(root, config_.Environment);
    options.stdinPipe = childStdinPipeSupported();
    service_ = std::make_unique<MinerUService>(std::move(options), http_, logger_);
  }
  return service_.get();
}

Result<DetectResult> MinerUServiceAdapter::Detect(const Context& ctx) {
  MinerUServiceStatus status;
  std::string command;
  if (!config_.APIURL.empty()) {
    auto answer = queryMinerUServiceHealth(ctx, *http_, config_.APIURL, apiTimeout);
    if (!answer) return std::unexpected(answer.error());
    if (answer->HttpStatus == 404 && isMinerU4Service(ctx, *http_, config_.APIURL, apiTimeout)) {
      return fail(std::string(kMinerU4NotSupported));
    }
    if (answer->HttpStatus < 200 || answer->HttpStatus > 299) {
      return fail("MinerU API health check returned HTTP " + std::to_string(answer->HttpStatus));
    }
    if (!answer->Healthy) return fail("MinerU service is not healthy");
    status = *answer;
  } else {
    auto svc = ensureService();
    if (!svc) return std::unexpected(svc.error());
    std::optional<DetectResult> last;
    {
      std::lock_guard lock(mu_);
      last = lastDetection_;
    }
    // Stopped after keep_warm without work: the models left memory on purpose, and the next run
    // starts the service again. Starting it for a health check would keep it warm for ever.
    if (last && !(*svc)->wanted()) return *last;
    auto use = (*svc)->acquire(ctx, !last.has_value());
    if (!use) return std::unexpected(use.error());
    auto answer = queryMinerUServiceHealth(ctx, *http_, use->url(), apiTimeout);
    if (!answer) return std::unexpected(answer.error());
    if (!answer->Healthy) {
      if (answer->HttpStatus < 200 || answer->HttpStatus > 299) {
        return fail("MinerU API health check returned HTTP " + std::to_string(answer->HttpStatus));
      }
      return fail("MinerU service is not healthy");
    }
    status = *answer;
  }
  std::string version = status.Version.empty() ? "unknown" : status.Version;
  {
    std::lock_guard lock(mu_);
    version_ = version;
  }
  DetectResult result;
  result.Name = "mineru";
  result.Version = version;
  result.SuggestedSlots = suggestedMinerUServiceSlots(status.MaxConcurrentRequests);
  result.Capabilities = std::vector<Capability>{documentParseCapability(version)};
  if (config_.APIURL.empty()) {
    if (auto program = findMinerUServiceProgram(config_); program) command = pathToUtf8(*program);
  }
  result.Details["command"] = command;
  result.Details["api_url"] = config_.APIURL;
  result.Details["backend"] = config_.Backend;
  result.Details["version_check_error"] = "";
  if (config_.APIURL.empty()) {
    std::lock_guard lock(mu_);
    lastDetection_ = result;
  }
  return result;
}

Status MinerUServiceAdapter::Health(const Context& ctx) {
  auto detected = Detect(ctx);
  if (!detected) return std::unexpected(detected.error());
  return {};
}

void MinerUServiceAdapter::cancelTask(const std::string& url, const std::string& taskID, const std::string& version,
                                      const Context& ctx) {
  auto major = majorVersion(version);
  if (major && *major >= 4) {
    auto [detached, cancel] = Context::withTimeout(Context::withoutCancel(ctx), apiTimeout);
    HttpRequest request;
    request.method = "DELETE";
    request.url = url + "/v1/parse/jobs/" + escapePathSegment(taskID);
    request.bodyLimit = kMinerUAnswerLimit;
    (void)http_->send(detached, std::move(request));
    cancel();
    return;
  }
  bool tell = false;
  {
    std::lock_guard lock(mu_);
    tell = !toldNoCancel_;
    toldNoCancel_ = true;
  }
  if (tell && logger_ != nullptr) {
    logger_->warn("MinerU service has no way to cancel a task; it runs to its end",
                  {{"task_id", taskID}, {"version", version}});
  }
}

// One run through the service, from the connection to the unpacked result.
struct MinerUServiceAdapter::Run {
  const ExecuteRequest* request = nullptr;
  MinerURunPlan plan;
  MinerUPageRange range;
  fs::path outputDir;
  std::optional<MinerUService::Use> use;
  MinerUService* svc = nullptr;  // the managed service, or null with api_url
  std::string base;
  std::string version;
  std::string taskID;
  std::string statusURL;
  Clock::time_point started;

  // What the poll loop has seen.
  int polls = 0;
  bool processing = false;       // reported as parsing (a later "pending" is not reported again)
  std::string lastAnswer;        // a given service's last answer (status and body)
  Clock::time_point lastChange;  // when that answer last changed
  std::string lastStatus;

  // The managed service's output while the task runs: when it last printed anything, and its page
  // counts while this is the only run on it.
  std::shared_ptr<std::atomic<Clock::rep>> lastOutput;
  std::atomic<bool> submitted{false};  // the task id is known (read by the watcher)
  std::unique_ptr<minerUProgressWriter> pages;
  std::optional<MinerUService::Watch> watch;

  void progress(const char* status, const char* phase, int64_t current, int64_t total, std::string message) const {
    if (!request->Progress) return;
    ExecutionProgress p;
    p.TaskID = taskID;
    p.Status = status;
    p.Phase = phase;
    p.Current = current;
    p.Total = total;
    p.Message = std::move(message);
    request->Progress(p);
  }

  // An HTTP failure of a managed service that went away is no fault of the document: the run
  // fails as one to retry, and the service is started again by its keeper.
  Error serviceFailure(Error err) const {
    if (svc != nullptr) {
      if (auto how = svc->lost(use->generation(), std::chrono::milliseconds(2000))) {
        Error lostErr("MinerU service stopped during the run: " + *how);
        return Error::typedWithCause(lostErr.message(), MinerUServiceLostError{lostErr}, err);
      }
    }
    return err;
  }
};

Result<ExecutionResult> MinerUServiceAdapter::Execute(const Context& ctx, const ExecuteRequest& request) {
  Run run;
  run.request = &request;
  auto plan = planMinerURun(config_, request);
  if (!plan) return std::unexpected(plan.error());
  run.plan = std::move(*plan);
  if (run.plan.Backend.ends_with("-http-client")) {
    // The service would need the model server's address (server_url), which is not sent.
    return fail("backend " + run.plan.Backend + " is not supported in MinerU service mode: it needs a model server address");
  }
  if (!request.RequestConfig.empty()) {
    auto decoded = decodeMinerURequestConfig(request.RequestConfig);
    if (!decoded) return std::unexpected(decoded.error());
    auto r = pageRange(*decoded);
    if (!r) return std::unexpected(r.error());
    run.range = *r;
  }
  run.outputDir = pathFromUtf8(request.OutputDir);
  if (auto made = makeDirs(run.outputDir); !made) return std::unexpected(made.error());
  if (auto ok = connect(ctx, &run); !ok) return std::unexpected(ok.error());
  run.started = Clock::now();
  if (auto ok = submit(ctx, &run); !ok) return std::unexpected(ok.error());
  // The task's folder in the managed service's output goes when the run ends, however it ends.
  struct TaskFolder {
    fs::path root;
    std::string id;
    ~TaskFolder() {
      if (!root.empty()) removeServiceTaskFolder(root, id);
    }
  } folder{run.svc != nullptr ? fs::absolute(serviceOutputRoot()) : fs::path(), run.taskID};
  if (auto ok = waitForTask(ctx, &run); !ok) return std::unexpected(ok.error());
  run.progress("completed", "finalizing", 0, 0, "MinerU 正在整理解析结果");
  if (auto ok = fetchResult(ctx, &run); !ok) return std::unexpected(ok.error());
  auto durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - run.started).count();
  return minerUExecutionResult(request, run.plan, run.version, static_cast<int64_t>(durationMs));
}

// The service: the given one, or the managed one, held for the whole run.
Status MinerUServiceAdapter::connect(const Context& ctx, Run* run) {
  if (!config_.APIURL.empty()) {
    run->base = minerUServiceURL(config_.APIURL, "");
    std::lock_guard lock(mu_);
    run->version = version_;
  } else {
    auto ensured = ensureService();
    if (!ensured) return std::unexpected(ensured.error());
    run->svc = *ensured;
    auto acquired = run->svc->acquire(ctx);
    if (!acquired) return std::unexpected(acquired.error());
    run->use.emplace(std::move(*acquired));
    run->base = run->use->url();
    run->version = run->use->status().Version;
  }
  if (run->version.empty()) run->version = "unknown";
  return {};
}

namespace {

// The form the published `mineru` sends with each document (mineru/cli/api_client.py:811-850).
std::vector<std::pair<std::string, std::string>> uploadFields(const MinerURunPlan& plan, const MinerUPageRange& range) {
  return {
      {"lang_list", "ch"},
      {"backend", plan.Backend.empty() ? "hybrid-engine" : plan.Backend},
      {"effort", "medium"},
      {"parse_method", plan.ParseMethod},
      {"formula_enable", "true"},
      {"table_enable", "true"},
      {"image_analysis", "true"},
      {"return_md", "true"},
      {"return_middle_json", "true"},
      {"return_model_output", "true"},
      {"return_content_list", "true"},
      {"return_images", "true"},
      {"response_format_zip", "true"},
      {"return_original_file", "true"},
      {"client_side_output_generation", "false"},
      {"start_page_id", std::to_string(range.First.value_or(0))},
      {"end_page_id", std::to_string(range.Last.value_or(99999))},
  };
}

}  // namespace

Status MinerUServiceAdapter::submit(const Context& ctx, Run* run) {
  auto upload = MultipartUpload::open(pathFromUtf8(run->request->InputPath), uploadFields(run->plan, run->range));
  if (!upload) return std::unexpected(upload.error());
  // The service's output is watched from before the upload: its first lines may be this task's.
  if (run->svc != nullptr) {
    run->lastOutput = std::make_shared<std::atomic<Clock::rep>>(Clock::now().time_since_epoch().count());
    run->pages = std::make_unique<minerUProgressWriter>(nullptr, [run](const ExecutionProgress& p) {
      if (p.Phase == "parsing" && p.Total > 0) {
        run->progress("processing", "parsing", p.Current, p.Total, "MinerU 正在解析");
      }
    });
    run->watch.emplace(run->svc->watchOutput([run, last = run->lastOutput](std::string_view bytes, bool alone) {
      last->store(Clock::now().time_since_epoch().count());
      // With other runs on the service the counts may be theirs: then output is a sign of life only.
      if (alone && run->submitted.load()) run->pages->Write(bytes);
    }));
  }
  HttpRequest post;
  post.method = "POST";
  post.url = run->base + "/tasks";
  post.headers = {{"Content-Type", (*upload)->contentType()}, {"Accept", "application/json"}};
  auto body = *upload;
  post.body = HttpBody::fromReader(
      body->length(), [body](char* buf, size_t n) { return body->read(buf, n); }, [body] { return body->rewind(); });
  post.bodyLimit = kMinerUAnswerLimit;
  auto answer = http_->send(ctx, std::move(post));
  if (!answer) {
    if (ctx.done()) return std::unexpected(answer.error());
    return std::unexpected(run->serviceFailure(Error::wrap("submit MinerU task", answer.error())));
  }
  if (answer->status != 202 && answer->status != 200) {
    return std::unexpected(run->serviceFailure(
        Error("submit MinerU task: HTTP " + std::to_string(answer->status) + ": " + answerDetail(*answer))));
  }
  auto payload = parseJson(toValidUtf8(answer->body));
  if (!payload || !payload->is_object() || !payload->contains("task_id") || !(*payload)["task_id"].is_string() ||
      (*payload)["task_id"].get<std::string>().empty()) {
    return fail("submit MinerU task: the service answered without a task id");
  }
  std::string id = (*payload)["task_id"].get<std::string>();
  // The page writer's records carry the id; they come only once `submitted` is set.
  run->taskID = std::move(id);
  run->submitted.store(true);
  run->statusURL = run->base + "/tasks/" + escapePathSegment(run->taskID);
  run->progress("pending", "queued", 0, 0, "MinerU 服务已接收文档，排队中");
  return {};
}

// Polls until the task ends, at growing intervals. Stalls: see stallTimeout.
Status MinerUServiceAdapter::waitForTask(const Context& ctx, Run* run) {
  run->lastChange = Clock::now();
  while (true) {
    auto ended = pollOnce(ctx, run);
    if (!ended) {
      if (ctx.done()) cancelTask(run->base, run->taskID, run->version, ctx);
      return std::unexpected(ended.error());
    }
    if (*ended) break;
    if (ctx.waitFor(servicePollDelay(run->polls - 1, pollFirst, pollEvery))) {
      cancelTask(run->base, run->taskID, run->version, ctx);
      return std::unexpected(*ctx.err());
    }
  }
  run->watch.reset();  // no page counts after the task's end
  return {};
}

// One poll: true when the task completed, false while it runs; an error ends the run.
Result<bool> MinerUServiceAdapter::pollOnce(const Context& ctx, Run* run) {
  ++run->polls;
  HttpRequest get;
  get.url = run->statusURL;
  get.bodyLimit = kMinerUAnswerLimit;
  auto [limited, cancelLimit] = Context::withTimeout(ctx, apiTimeout);
  auto answer = http_->send(limited, std::move(get));
  const bool timedOut = !answer && limited.done() && !ctx.done();
  cancelLimit();
  if (ctx.done()) return std::unexpected(*ctx.err());
  const auto now = Clock::now();
  auto stalled = [&](Clock::time_point since) -> Result<bool> {
    if (now - since < stallTimeout) return false;
    cancelTask(run->base, run->taskID, run->version, ctx);
    ParsingProgressStalledError detail;
    detail.StalledFor = std::chrono::duration_cast<std::chrono::nanoseconds>(now - since);
    return std::unexpected(parsingProgressStalled(detail));
  };
  // The managed service's run: stalled only when the service printed nothing at all for the limit.
  auto quietSince = [&] {
    return run->lastOutput ? Clock::time_point(Clock::duration(run->lastOutput->load())) : run->lastChange;
  };
  if (timedOut) {
    // A poll that times out is retried, as MinerU's client does at cold start
    // (mineru/cli/api_client.py:946-957), for as long as the run is not stalled.
    bool tell = false;
    {
      std::lock_guard lock(mu_);
      tell = !std::exchange(toldPollTimeout_, true);
    }
    if (tell && logger_ != nullptr) {
      logger_->warn("MinerU task state query timed out; retrying", {{"task_id", run->taskID}});
    }
    return stalled(run->svc != nullptr ? quietSince() : run->lastChange);
  }
  if (!answer) return std::unexpected(run->serviceFailure(Error::wrap("query MinerU task", answer.error())));
  if (answer->status == 404) {
    return std::unexpected(
        run->serviceFailure(Error("query MinerU task: the service does not know task " + quote(run->taskID))));
  }
  if (answer->status != 200) {
    return std::unexpected(run->serviceFailure(
        Error("query MinerU task: HTTP " + std::to_string(answer->status) + ": " + answerDetail(*answer))));
  }
  auto payload = parseJson(toValidUtf8(answer->body));
  TaskState state;
  if (payload && payload->is_object()) {
    if (auto it = payload->find("status"); it != payload->end() && it->is_string()) state.status = it->get<std::string>();
    if (auto it = payload->find("error"); it != payload->end() && it->is_string()) state.error = it->get<std::string>();
    readPageCounts(*payload, &state);
  }
  if (state.status == "completed") return true;
  if (state.status == "failed") {
    // The service's own words: where MinerU says it ran out of memory, so does the error.
    std::string why(trimSpace(state.error));
    return fail("MinerU task failed: " + (why.empty() ? std::string("the service gave no reason") : why));
  }
  if (state.status != "pending" && state.status != "processing") {
    return fail("query MinerU task: unexpected task status " + quote(state.status));
  }
  if (answer->body != run->lastAnswer) {
    run->lastAnswer = answer->body;
    run->lastChange = now;
    // Once parsing, a task reported back in the queue is not reported so: the phase never goes back.
    if (state.status == "processing" && (!run->processing || state.total > 0)) {
      run->progress("processing", "parsing", state.current, state.total, "MinerU 正在解析");
      run->processing = true;
    }
  }
  return stalled(run->svc != nullptr ? quietSince() : run->lastChange);
}

// The result zip, streamed to a file beside the output folder, then unpacked into it.
Status MinerUServiceAdapter::fetchResult(const Context& ctx, Run* run) {
  fs::path zipPath = run->outputDir.parent_path() / "service-result.zip";
  {
    auto out = File::openWrite(zipPath, true);
    if (!out) return std::unexpected(out.error());
    int64_t written = 0;
    HttpRequest get;
    get.url = run->statusURL + "/result";
    // The service builds the whole zip before it answers (mineru/cli/fast_api.py:618-660).
    get.responseHeaderTimeout = resultHeaderTimeout;
    bool isZip = false;
    int status = 0;
    get.onHeaders = [&](const HttpResponseHead& head) {
      status = head.status;
      isZip = head.header("Content-Type").find("application/zip") != std::string::npos;
      return status == 200 && isZip;
    };
    get.onBody = [&](std::string_view chunk) -> Result<bool> {
      if (written + static_cast<int64_t>(chunk.size()) > kResultDownloadLimit) {
        return fail("the result zip is larger than " + std::to_string(kResultDownloadLimit) + " bytes");
      }
      if (auto ok = out->writeAt(chunk.data(), chunk.size(), written); !ok) return std::unexpected(ok.error());
      written += static_cast<int64_t>(chunk.size());
      return true;
    };
    auto answer = http_->send(ctx, std::move(get));
    Status closed = out->close();
    if (!answer) {
      if (ctx.done()) return std::unexpected(answer.error());
      return std::unexpected(run->serviceFailure(Error::wrap("download MinerU result", answer.error())));
    }
    if (status != 200) {
      return std::unexpected(run->serviceFailure(Error("download MinerU result: HTTP " + std::to_string(status))));
    }
    if (!isZip) return fail("download MinerU result: the service did not answer with a zip");
    if (!closed) return std::unexpected(closed.error());
  }
  Status unpacked = unpackResultZip(ctx, zipPath, run->outputDir);
  std::error_code ec;
  fs::remove(zipPath, ec);
  if (!unpacked) return failWrap("unpack MinerU result", unpacked.error());
  return {};
}

}  // namespace inkfold
