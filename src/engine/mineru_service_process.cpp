// The managed MinerU service: `mineru-api` started on 127.0.0.1 and a free port, watched, restarted
// with back-off when it dies, stopped after keep_warm without work and at shutdown; its output
// goes to a size-bounded log file, and its last lines into the errors that its end causes.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <system_error>

#include "base/duration.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "engine/mineru.hpp"
#include "engine/mineru_api.hpp"
#include "engine/mineru_service.hpp"
#include "platform/process.hpp"

namespace inkfold {

namespace {

// What is kept of the service's latest output for the error its end causes.
constexpr size_t kTailKeep = 16 * 1024;
// lastLines() stops at whichever of these two bounds it meets first, so 20 short lines or 2000
// bytes of long ones end up in an error text.
constexpr size_t kLastLinesBytes = 2000;
constexpr size_t kLastLinesCount = 20;

}  // namespace

// An answer that is not a JSON object, or has no "status" text, still returns a status: HttpStatus
// is filled in and Healthy stays false. Callers must check Healthy, not just that the Result holds
// a value.
Result<MinerUServiceStatus> queryMinerUServiceHealth(const Context& ctx, HttpTransport& http, const std::string& baseURL,
                                                     std::chrono::milliseconds timeout) {
  auto [limited, cancel] = Context::withTimeout(ctx, timeout);
  HttpRequest request;
  request.url = minerUServiceURL(baseURL, "/health");
  request.bodyLimit = kMinerUAnswerLimit;
  auto response = http.send(limited, std::move(request));
  cancel();
  if (!response) return failWrap("MinerU API health check failed", response.error());
  MinerUServiceStatus status;
  status.HttpStatus = response->status;
  auto payload = parseJson(toValidUtf8(response->body));
  if (payload && payload->is_object()) {
    if (auto it = payload->find("version"); it != payload->end() && it->is_string()) {
      status.Version = std::string(trimSpace(it->get<std::string>()));
    }
    if (auto it = payload->find("max_concurrent_requests"); it != payload->end() && it->is_number_integer()) {
      // The JSON library stores non-negative integers as unsigned, so the range is checked before
      // the cast to int64_t. An answer of 3 is kept as 3; 0, -1 or a number above INT64_MAX leaves
      // the field empty.
      if (it->is_number_unsigned() ? it->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX) : it->get<int64_t>() > 0) {
        int64_t n = it->is_number_unsigned() ? static_cast<int64_t>(it->get<uint64_t>()) : it->get<int64_t>();
        if (n > 0) status.MaxConcurrentRequests = n;
      }
    }
    auto st = payload->find("status");
    status.Healthy = response->status >= 200 && response->status <= 299 && st != payload->end() && st->is_string() &&
                     st->get<std::string>() == "healthy";
  }
  return status;
}

// A transport failure counts as "no" here, unlike in queryMinerUServiceHealth, and the body is not
// looked at: a 2xx answer is enough.
bool isMinerU4Service(const Context& ctx, HttpTransport& http, const std::string& baseURL,
                      std::chrono::milliseconds timeout) {
  auto [limited, cancel] = Context::withTimeout(ctx, timeout);
  HttpRequest request;
  request.url = minerUServiceURL(baseURL, "/v1/health");
  request.bodyLimit = kMinerUAnswerLimit;
  request.responseHeaderTimeout = timeout;
  auto response = http.send(limited, std::move(request));
  cancel();
  return response && response->status >= 200 && response->status <= 299;
}

Result<int> freeLoopbackPort() {
#ifdef _WIN32
  WSADATA data;
  // Winsock counts successful startups, so each path after this one has to call WSACleanup once.
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return fail("find a free port: WSAStartup failed");
  SOCKET sock = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (sock == INVALID_SOCKET) {
    WSACleanup();
    return fail("find a free port: socket: error " + std::to_string(WSAGetLastError()));
  }
#else
  int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return fail("find a free port: socket: " + std::error_code(errno, std::generic_category()).message());
#endif
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the system to choose; getsockname then writes the chosen port back into addr,
  // which is why addr can still be read after the socket is closed.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  bool ok = ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
#ifdef _WIN32
  int err = ok ? 0 : WSAGetLastError();
  ::closesocket(sock);
  WSACleanup();
  if (!ok) return fail("find a free port: bind: error " + std::to_string(err));
#else
  // The error is read before the close, which may overwrite errno.
  int err = ok ? 0 : errno;
  ::close(sock);
  if (!ok) return fail("find a free port: bind: " + std::error_code(err, std::generic_category()).message());
#endif
  // The port is stored in network byte order: without ntohs, port 8000 (0x1F40) would read as
  // 16415 (0x401F) on a little-endian machine.
  return static_cast<int>(ntohs(addr.sin_port));
}

Result<std::filesystem::path> findMinerUServiceProgram(const EngineConfig& config) {
  std::string configured(trimSpace(config.ServiceCommand));
  if (!configured.empty()) {
    // A configured command that cannot be found is an error at once; there is no fallback to
    // another installation, which could hide a mistyped setting.
    auto found = lookPath(configured);
    if (!found) return failWrap("mineru-api executable not found", found.error());
    return found;
  }
  std::string cli(trimSpace(config.Command));
  if (cli.empty()) cli = "mineru";
  // pip installs both programs into the same folder; the one beside the configured mineru is the
  // one of the same installation.
  if (auto mineru = lookPath(cli); mineru) {
    auto beside = lookPath(pathToUtf8(mineru->parent_path() / "mineru-api"));
    if (beside) return beside;
  }
  auto found = lookPath("mineru-api");
  if (!found) return failWrap("mineru-api executable not found", found.error());
  return found;
}

// One started service process.
struct MinerUService::Instance {
  // Taken from the service's counter at each start; lost() compares it to tell this process from a
  // later one.
  uint64_t generation = 0;
  std::string url;
  Context ctx = Context::background();
  CancelFunc cancel;
  std::thread runner;
  Clock::time_point startedAt;
  // Set by the first acquire() that gets a healthy answer and not cleared afterwards, so later
  // calls skip the health request.
  bool healthy = false;
  // Set under mu_ by the runner thread when the process ends, or by startLocked() when no port was
  // found. exitStatus has a meaning only once this is true.
  bool exited = false;
  bool stopRequested = false;  // an end the agent asked for: no restart
  std::string stopReason;
  Status exitStatus;
};

MinerUService::MinerUService(MinerUServiceOptions options, std::shared_ptr<HttpTransport> http, Logger* logger)
    : options_(std::move(options)), http_(std::move(http)), logger_(logger), logPath_(options_.logFile) {
  // The keeper thread starts last, when the members it reads are ready. It starts no process by
  // itself until a death has asked for a restart; the first start comes from acquire().
  keeper_ = std::thread([this] { keep(); });
}

// keep() returns only after the last instance has been reaped, so the join also waits for the
// process to end. Use and Watch objects hold a plain pointer to this service and must be gone
// before it is.
MinerUService::~MinerUService() {
  shutdown();
  if (keeper_.joinable()) keeper_.join();
}

void MinerUService::notifyAll() { cv_.notify_all(); }

// Only marks the instance and cancels its context; the runner thread then ends the process and the
// keeper reaps it. The stopRequested check keeps the reason of a stop already under way.
void MinerUService::shutdown() {
  std::lock_guard lock(mu_);
  shutdown_ = true;
  if (current_ && !current_->stopRequested) {
    current_->stopRequested = true;
    current_->stopReason = "agent shutdown";
    current_->cancel();
  }
  cv_.notify_all();
}

bool MinerUService::stopUnused(std::string_view reason) {
  std::lock_guard lock(mu_);
  // busy_ also counts callers still waiting in acquire() and health checks, so these too prevent
  // the stop.
  if (busy_ > 0) return false;
  // Drops a pending restart as well. The next acquire() then starts the service at once, since it
  // waits out a back-off only while restartWanted_ is set. True is returned even when nothing was
  // running.
  restartWanted_ = false;
  if (current_ && !current_->stopRequested) {
    current_->stopRequested = true;
    current_->stopReason = std::string(reason);
    current_->cancel();
  }
  cv_.notify_all();
  return true;
}

bool MinerUService::running() {
  std::lock_guard lock(mu_);
  return current_ != nullptr && !current_->exited && !current_->stopRequested;
}

bool MinerUService::wanted() {
  std::lock_guard lock(mu_);
  // During a back-off there is no current instance, so running() is false while this is still
  // true.
  return (current_ != nullptr && !current_->exited && !current_->stopRequested) || restartWanted_;
}

std::optional<MinerUServiceStatus> MinerUService::lastStatus() {
  std::lock_guard lock(mu_);
  return lastStatus_;
}

uint64_t MinerUService::starts() {
  std::lock_guard lock(mu_);
  return starts_;
}

// Three outcomes: nothing while that generation still runs, its own exit status when it has ended
// but is not yet reaped, and the stored lastExit_ once the keeper has cleared it away.
std::optional<std::string> MinerUService::lost(uint64_t generation, std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  // A refused connection can come before the process's end is seen: give it a moment.
  cv_.wait_for(lock, wait, [&] { return !current_ || current_->generation != generation || current_->exited; });
  if (current_ && current_->generation == generation && !current_->exited) return std::nullopt;
  if (current_ && current_->generation == generation) {
    return (current_->exitStatus ? std::string("exit status 0") : current_->exitStatus.error().message()) + lastLines();
  }
  return lastExit_.empty() ? std::string("the service was replaced") : lastExit_;
}

// The service's output: into the log file (rotated at the limit) and into the tail kept for errors.
void MinerUService::record(std::string_view bytes) {
  {
    // Watchers run under watchMu_, so ~Watch waits for a call in progress. A watcher must
    // therefore not end its own Watch, and as startLocked() calls record() with mu_ held, it must
    // not call methods that lock mu_ either.
    std::lock_guard watching(watchMu_);
    for (const auto& [id, watcher] : watchers_) watcher(bytes, watchers_.size() == 1);
  }
  std::lock_guard lock(logMu_);
  tail_.append(bytes);
  // Trimming waits until the tail exceeds 32 KiB and then cuts it to the newest 16 KiB, so the
  // bytes are not shifted on every small piece of output.
  if (tail_.size() > 2 * kTailKeep) tail_.erase(0, tail_.size() - kTailKeep);
  if (logPath_.empty()) return;
  while (!bytes.empty()) {
    if (!log_) {
      auto opened = File::openWrite(logPath_, true);
      if (!opened) return;  // no log is no reason to stop the service
      log_.emplace(std::move(*opened));
      logOffset_ = 0;
    }
    // A piece may span two files. With a limit of 4194304 and an offset of 4194300, 10 bytes are
    // split: 4 fill the old file, it is rotated, and the loop writes the other 6 at offset 0 of a
    // new one.
    int64_t room = std::max<int64_t>(options_.logLimit - logOffset_, 0);
    size_t n = static_cast<size_t>(std::min<int64_t>(room, static_cast<int64_t>(bytes.size())));
    if (n > 0) {
      if (!log_->writeAt(bytes.data(), n, logOffset_)) return;
      logOffset_ += static_cast<int64_t>(n);
      bytes.remove_prefix(n);
    }
    if (logOffset_ >= options_.logLimit) {
      // One older file is kept; the one before it goes.
      (void)log_->close();
      log_.reset();
      std::error_code ec;
      std::filesystem::path older = logPath_;
      older += ".1";
      std::filesystem::rename(logPath_, older, ec);
    }
  }
}

// The last lines of the service's output as a terminal shows them (a redrawn bar only in its
// last version), for error texts: ": " and the lines, or nothing.
std::string MinerUService::lastLines() {
  std::string tail;
  {
    std::lock_guard lock(logMu_);
    tail = tail_;
  }
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < tail.size()) {
    size_t end = tail.find('\n', start);
    if (end == std::string::npos) end = tail.size();
    std::string_view line(tail.data() + start, end - start);
    // One trailing carriage return belongs to a "\r\n" ending and goes first; what follows the
    // last remaining one is what the terminal shows. "10%\r50%\r" becomes "50%".
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto cr = line.rfind('\r'); cr != std::string_view::npos) line.remove_prefix(cr + 1);
    if (!trimSpace(line).empty()) lines.emplace_back(line);
    start = end + 1;
  }
  std::string out;
  // Walks from the newest line backwards and puts each in front, so the result reads in the
  // original order. If the newest line alone is too long, its last 2000 bytes are kept.
  for (size_t i = lines.size(); i > 0 && lines.size() - i < kLastLinesCount; --i) {
    const std::string& line = lines[i - 1];
    if (out.size() + line.size() + 1 > kLastLinesBytes) {
      if (out.empty()) out = line.substr(line.size() - std::min(line.size(), kLastLinesBytes));
      break;
    }
    out = out.empty() ? line : line + "\n" + out;
  }
  // The tail and a long line are cut at byte positions, possibly inside a UTF-8 character, so the
  // text is repaired before it goes into an error.
  out = toValidUtf8(out);
  return out.empty() ? "" : ": " + out;
}

MinerUService::Watch MinerUService::watchOutput(OutputWatcher watcher) {
  std::lock_guard lock(watchMu_);
  uint64_t id = ++nextWatch_;
  watchers_.emplace(id, std::move(watcher));
  return Watch(this, id);
}

MinerUService::Watch::~Watch() {
  if (owner_ == nullptr) return;
  std::lock_guard lock(owner_->watchMu_);
  owner_->watchers_.erase(id_);
}

// Empties the folder (what an earlier service left there), keeping the folder itself.
static void emptyFolder(const std::filesystem::path& folder, Logger* logger) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // A separate error code, so that one entry that cannot be removed is logged and the loop goes
    // on. A folder that does not exist sets ec, and the loop does not run.
    std::error_code removeError;
    std::filesystem::remove_all(it->path(), removeError);
    if (removeError && logger != nullptr) {
      logger->warn("cannot remove what the MinerU service left", {{"path", pathToUtf8(it->path())}, {"error", removeError.message()}});
    }
  }
}

// Call with mu_ held and current_ null. That the previous instance has been reaped is what makes
// it right to empty the output folder here. A missing port does not stop the function early: it
// yields an instance that has already exited, so callers handle it like a process that died.
void MinerUService::startLocked() {
  auto inst = std::make_shared<Instance>();
  inst->generation = ++generation_;
  ++starts_;
  inst->startedAt = Clock::now();
  auto port = freeLoopbackPort();
  std::tie(inst->ctx, inst->cancel) = Context::withCancel(Context::background());
  ProcessLaunch launch;
  launch.program = options_.program;
  launch.env = options_.env;
  launch.interruptGrace = options_.interruptGrace;
  launch.outputGrace = std::chrono::milliseconds(1000);
  launch.lowPriority = options_.lowPriority;
  // Replaces the env set above. Without a configured env, currentEnvironment() is the base, so the
  // GPU setting is added to a full environment.
  if (options_.gpus) launch.env = withGpuMemory(options_.env.value_or(currentEnvironment()), options_.gpus->gpus());
  launch.workingDir = options_.workingDir;
  launch.stdinPipe = options_.stdinPipe;
  if (!options_.emptiedAtStart.empty()) emptyFolder(options_.emptiedAtStart, logger_);
  if (port) {
    inst->url = "http://127.0.0.1:" + std::to_string(*port);
    launch.args = {"--host", "127.0.0.1", "--port", std::to_string(*port)};
    launch.args.insert(launch.args.end(), options_.args.begin(), options_.args.end());
  }
  {
    // Cleared so that an error quotes this start only. The lock has its own scope because record()
    // below takes logMu_ itself.
    std::lock_guard lock(logMu_);
    tail_.clear();
  }
  record("---- inkfold: starting " + pathToUtf8(options_.program) + (port ? " on " + inst->url : "") + " ----\n");
  if (logger_ != nullptr) {
    logger_->info("starting MinerU service", {{"program", pathToUtf8(options_.program)}, {"url", inst->url}});
  }
  current_ = inst;
  if (!port) {
    inst->exited = true;
    inst->exitStatus = std::unexpected(port.error());
    return;
  }
  // The process runs on a thread of its own that lives as long as it does (on Linux the child's
  // parent-death signal follows the starting thread).
  inst->runner = std::thread([this, inst, launch = std::move(launch)] {
    Status st = runProcess(inst->ctx, launch, [this](std::string_view bytes) { record(bytes); });
    std::lock_guard lock(mu_);
    inst->exited = true;
    inst->exitStatus = std::move(st);
    cv_.notify_all();
  });
}

void MinerUService::keep() {
  std::unique_lock lock(mu_);
  while (true) {
    const auto now = Clock::now();
    if (current_ && current_->exited) {
      auto inst = current_;
      lock.unlock();
      // current_ stays set while mu_ is released for the join, so acquire() cannot start a second
      // process meanwhile. An instance that got no port has no thread to join.
      if (inst->runner.joinable()) inst->runner.join();
      lock.lock();
      std::string how = (inst->exitStatus ? std::string("exit status 0") : inst->exitStatus.error().message()) + lastLines();
      lastExit_ = how;
      if (current_ == inst) current_.reset();
      // Only ends nobody asked for count as deaths and lead to a restart; an idle stop,
      // stopUnused() or a missed start deadline does not.
      if (!inst->stopRequested && !shutdown_) {
        // A service that lived long has earned a fresh back-off.
        if (Clock::now() - inst->startedAt >= options_.restartBackoffMax) deathsInARow_ = 0;
        ++deathsInARow_;
        auto backoff = options_.restartBackoffFirst;
        // With the default 1 s and 60 s, deaths in a row wait 1, 2, 4, 8, 16 and 32 s; the seventh
        // doubles to 64 s and is cut to 60 s below.
        for (int i = 1; i < deathsInARow_ && backoff < options_.restartBackoffMax; ++i) backoff *= 2;
        backoff = std::min(backoff, options_.restartBackoffMax);
        restartWanted_ = true;
        nextStart_ = Clock::now() + backoff;
        if (logger_ != nullptr) {
          logger_->warn("MinerU service exited",
                        {{"error", how}, {"restart_in", formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(backoff))}});
        }
      } else if (logger_ != nullptr) {
        logger_->info("MinerU service stopped", {{"reason", inst->stopReason}});
      }
      cv_.notify_all();
      continue;
    }
    if (shutdown_ && !current_) return;
    // Uses not meant for work leave lastUsed_ alone. With keepWarm at 10 minutes and the last work
    // ending at 12:00, a health check at 12:09 does not move the stop from 12:10.
    const bool idle = busy_ == 0 && now >= lastUsed_ + options_.keepWarm;
    if (current_ && !current_->stopRequested && idle) {
      current_->stopRequested = true;
      current_->stopReason = "no work for " + formatDuration(options_.keepWarm);
      current_->cancel();
      continue;
    }
    if (!current_ && restartWanted_) {
      if (shutdown_ || idle) {
        restartWanted_ = false;
        continue;
      }
      if (now >= nextStart_) {
        restartWanted_ = false;
        startLocked();
        continue;
      }
    }
    std::optional<Clock::time_point> wake;
    // No time is set while the service is in use or being stopped: release(), the runner thread
    // and the other state changes notify cv_, and the loop then works everything out anew.
    if (current_ && !current_->stopRequested && busy_ == 0) wake = lastUsed_ + options_.keepWarm;
    if (!current_ && restartWanted_) wake = wake ? std::min(*wake, nextStart_) : nextStart_;
    if (wake) {
      cv_.wait_until(lock, *wake);
    } else {
      cv_.wait(lock);
    }
  }
}

MinerUService::Use::Use(Use&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      work_(other.work_),
      url_(std::move(other.url_)),
      generation_(other.generation_),
      status_(std::move(other.status_)) {}

MinerUService::Use::~Use() {
  if (owner_ != nullptr) owner_->release(work_);
}

void MinerUService::release(bool work) {
  std::lock_guard lock(mu_);
  --busy_;
  if (work) lastUsed_ = Clock::now();
  cv_.notify_all();
}

Result<MinerUService::Use> MinerUService::acquire(const Context& ctx, bool work) {
  std::unique_lock lock(mu_);
  // Counted before any wait, so the service is not stopped for idleness under a waiting caller. On
  // success the returned Use takes over this count; each failure must leave through failWith, with
  // mu_ held, to give it back.
  ++busy_;
  auto failWith = [&](Error e) -> Result<Use> {
    --busy_;
    if (work) lastUsed_ = Clock::now();
    cv_.notify_all();
    return std::unexpected(std::move(e));
  };
  auto wakeOnEnd = ctx.onDone([this] {
    // Taking mu_ before notifying closes the gap between a waiter's ctx.done() check and its wait;
    // otherwise the wake-up could fall in between and be missed.
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  while (true) {
    if (ctx.done()) return failWith(*ctx.err());
    if (shutdown_) return failWith(Error("MinerU service is stopping"));
    if (!current_ || current_->stopRequested) {
      if (current_) {  // an instance on its way out: wait for the keeper to reap it
        cv_.wait(lock);
        continue;
      }
      if (restartWanted_ && Clock::now() < nextStart_) {
        cv_.wait_until(lock, nextStart_);
        continue;
      }
      // Cleared because this call does the start now. Left set, it could make the keeper start the
      // service again after a later stop that was asked for.
      restartWanted_ = false;
      startLocked();
    }
    auto inst = current_;
    if (inst->healthy) {
      if (work) lastUsed_ = Clock::now();
      return Use(this, work, inst->url, inst->generation, lastStatus_.value_or(MinerUServiceStatus{}));
    }
    if (inst->exited) {
      std::string how = (inst->exitStatus ? std::string("exit status 0") : inst->exitStatus.error().message()) + lastLines();
      return failWith(Error("MinerU service exited before it became healthy: " + how));
    }
    // Counted from the start of the process, not from this call: with a limit of 5 minutes, a
    // caller that arrives 4 minutes in waits at most about one more.
    const auto deadline = inst->startedAt + options_.startTimeout;
    if (Clock::now() >= deadline) {
      inst->stopRequested = true;
      inst->stopReason = "not healthy in time";
      inst->cancel();
      cv_.notify_all();
      return failWith(Error("MinerU service did not become healthy within " + formatDuration(options_.startTimeout) +
                            lastLines()));
    }
    // The request runs without mu_, so other callers, the runner and shutdown() can go on. The
    // local inst keeps the instance alive even if the keeper drops it meanwhile.
    lock.unlock();
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The request gets no more than what is left of the start time: with 300 ms left it is 300 ms,
    // not healthTimeout. The lower bound of 1 ms covers a rest that rounds down to zero.
    auto status = queryMinerUServiceHealth(ctx, *http_, inst->url,
                                           std::max(std::chrono::milliseconds(1), std::min(options_.healthTimeout, remaining)));
    lock.lock();
    // The instance may have exited or been told to stop during the request, so a healthy answer
    // counts only if neither has happened. The next pass of the loop then returns the Use.
    if (status && status->Healthy && !inst->exited && !inst->stopRequested) {
      inst->healthy = true;
      lastStatus_ = *status;
      if (logger_ != nullptr) {
        logger_->info("MinerU service ready", {{"url", inst->url}, {"version", status->Version}});
      }
      continue;
    }
    cv_.wait_for(lock, options_.healthEvery, [&] { return ctx.done() || inst->exited || shutdown_; });
  }
}

}  // namespace inkfold
