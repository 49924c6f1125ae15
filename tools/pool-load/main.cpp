// pool-load: a pool of N agents in one process against an in-process coordinator that can fail.
//
// Each agent is the real `Runner` (no dashboard, no tray: the layer the host builds on) with its own
// data folder, registering, heartbeating and claiming through the process's shared HTTP transport.
// The engine is a stand-in whose detection answers at once (no child process per health check).
// The coordinator answers 204 to every claim; it can be switched to answer 503, 503 with
// Retry-After, or to refuse connections (listener closed), and back. The run goes through
// start-up (spread over --start-spread), rest (--idle), an outage (--outage) and recovery
// (--recovery), and prints per second what the coordinator saw and what the process used.
//
//   pool-load --agents 1000 --mode 503 --idle 60 --outage 60 --recovery 90
#include <httplib.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "engine/adapter.hpp"
#include "platform/memory.hpp"
#include "runner/runner.hpp"
#include "state/state.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace inkfold;

namespace {

// Filled in by parseArgs. The four phases run back to back, so with these defaults the outage
// starts at second 75, recovery at second 135 and the run ends at second 225.
struct Options {
  int agents = 1000;
  std::chrono::milliseconds poll{2000};
  int startSpread = 15;  // seconds over which the agents start
  int idle = 60;
  int outage = 60;
  int recovery = 90;
  std::string mode = "503";  // 503 | 503-retry-after | refused
  int retryAfter = 30;       // seconds, for 503-retry-after
  fs::path dir = fs::temp_directory_path() / "inkfold-pool-load";
};

// ---- the coordinator ----

constexpr int kMaxSeconds = 3600;

// One slot per whole second since t0. Server worker threads increment the slots while main reads
// them, hence the atomics. A 503 is counted under its kind of request and again in refusedAnswers,
// so refusedAnswers must not be added to a total.
struct Counters {
  std::array<std::atomic<int>, kMaxSeconds> claims{}, heartbeats{}, other{}, refusedAnswers{};
};

enum class Health { kUp, kFailing };

// The HTTP side of the load. start() and stop() may alternate: the port and the registration
// counter outlive the server object, so url() stays valid for agents across an outage. The
// Counters are held by reference and must outlive this object.
class Coordinator {
 public:
  Coordinator(Counters& counters, Clock::time_point t0) : counters_(counters), t0_(t0) {}

  // Builds a new server with all its routes on each call, since stop() destroys the previous one.
  // Every handler counts before it asks failing(), so requests answered with 503 still show up in
  // the load figures.
  void start() {
    server_ = std::make_unique<httplib::Server>();
    // Keep-alive connections each hold a worker; the agents' pool keeps up to 32 of them.
    server_->new_task_queue = [] { return new httplib::ThreadPool(48); };
    server_->set_keep_alive_max_count(100000);
    // Short, so that stop() (which waits for idle keep-alive connections) is prompt.
    server_->set_keep_alive_timeout(2);
    // The atomic increment gives concurrent registrations distinct ids: the first agent gets node
    // id "n1" and token "t1", the second "n2" and "t2".
    server_->Post(R"(/api/v1/nodes/register)", [this](const httplib::Request&, httplib::Response& res) {
      count(counters_.other);
      if (failing(res)) return;
      int id = ++registered_;
      res.set_content(R"({"node":{"id":"n)" + std::to_string(id) + R"("},"node_token":"t)" + std::to_string(id) +
                          R"(","approved_slots":1,"lease_seconds":90})",
                      "application/json");
    });
    // Echoes the id captured from the path, so a heartbeat to /api/v1/nodes/n7/heartbeat is
    // answered with id "n7". No per-node state is kept here.
    server_->Post(R"(/api/v1/nodes/([^/]+)/heartbeat)", [this](const httplib::Request& req, httplib::Response& res) {
      count(counters_.heartbeats);
      if (failing(res)) return;
      res.set_content(R"({"id":")" + req.matches[1].str() + R"(","requested_capacity":1,"capacity_limit":1})",
                      "application/json");
    });
    server_->Post(R"(/api/v1/nodes/([^/]+)/assignments/claim)", [this](const httplib::Request&, httplib::Response& res) {
      count(counters_.claims);
      if (failing(res)) return;
      res.status = 204;
    });
    // The first start takes a free port chosen by the system. A later start must get the same one,
    // because the agents were configured once with url() and would otherwise keep calling a dead
    // address; failing that, the run is pointless and exits.
    if (port_ == 0) {
      port_ = server_->bind_to_any_port("127.0.0.1");
    } else if (!server_->bind_to_port("127.0.0.1", port_)) {
      std::cerr << "pool-load: cannot listen on port " << port_ << " again\n";
      std::exit(1);
    }
    // listen_after_bind() blocks until the server is stopped, so it needs its own thread. The wait
    // that follows means start() returns only once the server is running.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(1ms);
  }
  // The order matters: stop() makes the listening call return, the join waits for it, and only
  // then is the server it was using destroyed. Resetting the pointer makes a second call do
  // nothing, which the destructor relies on after main's explicit stop.
  void stop() {
    if (!server_) return;
    server_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
  }
  ~Coordinator() { stop(); }

  // The delay is stored before the state, so a handler that sees the switch to kFailing also sees
  // the delay that belongs to it.
  void setHealth(Health h, int retryAfter) {
    retryAfter_ = retryAfter;
    health_ = h;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  // Truncates the elapsed time to whole seconds, so a request 12.7 s after t0 goes into slot 12.
  // Times outside the array are dropped rather than written past its end.
  void count(std::array<std::atomic<int>, kMaxSeconds>& bucket) {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t0_).count();
    if (s >= 0 && s < kMaxSeconds) bucket[s]++;
  }
  // When the coordinator is failing, this writes the complete 503 answer itself and returns true;
  // the handler must then return at once or it would overwrite it. A retryAfter_ of 0 leaves the
  // Retry-After header out.
  bool failing(httplib::Response& res) {
    if (health_ == Health::kUp) return false;
    count(counters_.refusedAnswers);
    res.status = 503;
    if (retryAfter_ > 0) res.set_header("Retry-After", std::to_string(retryAfter_));
    res.set_content(R"({"error":{"code":"unavailable","message":"coordinator unavailable"}})", "application/json");
    return true;
  }

  Counters& counters_;
  Clock::time_point t0_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> registered_{0};
  std::atomic<Health> health_{Health::kUp};
  std::atomic<int> retryAfter_{0};
};

// ---- the agents ----

// Detection answers at once: no MinerU, no child process per health check.
class StandInEngine : public Adapter {
 public:
  // Reports a single slot and a single capability, with no error path, so every agent has
  // something to offer when it claims.
  Result<DetectResult> Detect(const Context&) override {
    DetectResult d;
    d.Name = "mineru";
    d.Version = "stand-in";
    d.SuggestedSlots = 1;
    Capability c;
    c.TaskType = "document_parse";
    c.Engine = "mineru";
    c.EngineVersion = "stand-in";
    d.Capabilities = std::vector<Capability>{c};
    return d;
  }
  Result<ExecutionResult> Execute(const Context&, const ExecuteRequest&) override {
    return fail("the load coordinator hands out no work");
  }
  Status Health(const Context&) override { return {}; }
};

// Counts the agents' log records by message (the log itself goes nowhere), and adds up the
// failed claims that "claim recovered" reports.
class LogTally : public std::streambuf {
 public:
  // Returns a copy made under the lock, so main can walk it while agents are still logging.
  std::map<std::string, int64_t> counts() {
    std::lock_guard lock(mu_);
    return counts_;
  }
  int64_t recoveredFailures() {
    std::lock_guard lock(mu_);
    return recoveredFailures_;
  }

 protected:
  // This buffer sets up no put area, so characters written singly arrive here; they are passed on
  // to xsputn so that both paths share one line assembly. The 0 returned for EOF is simply a value
  // other than EOF, which streams read as success.
  int overflow(int c) override {
    if (c == EOF) return 0;
    char ch = static_cast<char>(c);
    xsputn(&ch, 1);
    return c;
  }
  // A record may arrive in pieces and one write may hold several, so text collects in line_ until
  // a newline completes it. Given {"msg":"a"}, a newline and then {"ms, it counts "a" once and
  // keeps {"ms for the next call.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lock(mu_);
    line_.append(s, static_cast<size_t>(n));
    for (size_t end; (end = line_.find('\n')) != std::string::npos;) {
      auto j = parseJson(std::string_view(line_).substr(0, end));
      // Lines that do not parse, or that have no "msg", are dropped without being counted.
      if (j && j->contains("msg")) {
        counts_[(*j)["msg"].get<std::string>()]++;
        if ((*j)["msg"] == "claim recovered") recoveredFailures_ += j->value("failures", int64_t{0});
      }
      line_.erase(0, end + 1);
    }
    // Reports everything as consumed, including an unfinished line; a smaller number would put the
    // stream into a failed state.
    return n;
  }

 private:
  std::mutex mu_;
  std::string line_;
  std::map<std::string, int64_t> counts_;
  int64_t recoveredFailures_ = 0;
};

// ---- the process ----

struct Sample {
  double rssMiB = 0;
  int threads = 0;
  double cpuSeconds = 0;
};

// The CPU time is cumulative since the process started, so callers subtract two samples. Memory
// and thread count are momentary values and stay 0 if the status file cannot be read.
Sample sampleProcess() {
  Sample s;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The kernel reports kB with padding before the number and a unit after it; stod skips the
    // first and stops at the second. "VmRSS:  204800 kB" becomes 200.0 MiB.
    if (line.rfind("VmRSS:", 0) == 0) s.rssMiB = std::stod(line.substr(6)) / 1024.0;
    if (line.rfind("Threads:", 0) == 0) s.threads = std::stoi(line.substr(8));
  }
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // Adds user and system time. With 1.7 s and 0.6 s, the whole seconds give 1 and the microseconds
  // 1300000 / 1e6 = 1.3, together 2.3 s.
  s.cpuSeconds = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                 static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  return s;
}

// Returns false after printing a message, which main turns into exit code 2. Mode and total length
// are checked after the loop, so the order of the options does not matter.
bool parseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the following argument and moves i past it, so that the loop does not read the value
    // as an option.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "pool-load: " << a << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--agents") o.agents = std::stoi(next());
    else if (a == "--poll-ms") o.poll = std::chrono::milliseconds(std::stoi(next()));
    else if (a == "--start-spread") o.startSpread = std::stoi(next());
    else if (a == "--idle") o.idle = std::stoi(next());
    else if (a == "--outage") o.outage = std::stoi(next());
    else if (a == "--recovery") o.recovery = std::stoi(next());
    else if (a == "--mode") o.mode = next();
    else if (a == "--retry-after") o.retryAfter = std::stoi(next());
    else if (a == "--dir") o.dir = next();
    else {
      std::cerr << "usage: pool-load [--agents N] [--poll-ms MS] [--start-spread S] [--idle S] [--outage S]\n"
                   "                 [--recovery S] [--mode 503|503-retry-after|refused] [--retry-after S] [--dir D]\n";
      return false;
    }
  }
  if (o.mode != "503" && o.mode != "503-retry-after" && o.mode != "refused") {
    std::cerr << "pool-load: unknown mode " << o.mode << "\n";
    return false;
  }
  // main indexes the counters by second without a bounds check, so this limit is what keeps those
  // reads inside the arrays. The four phases may add up to 3594 s at most; the defaults add up to
  // 225.
  if (o.startSpread + o.idle + o.outage + o.recovery + 5 >= kMaxSeconds) {
    std::cerr << "pool-load: run too long\n";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  limitAllocatorArenas();  // as the agent does
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Options o;
  if (!parseArgs(argc, argv, o)) return 2;
  std::error_code ec;
  // The folder is emptied here and removed at the end, so --dir must name one whose contents may
  // be lost. Starting empty keeps state files of an earlier run from being loaded by LoadState
  // below.
  fs::remove_all(o.dir, ec);
  fs::create_directories(o.dir);

  const Sample base = sampleProcess();
  // The common time origin: the coordinator's slots, the agents' start times and the sampling loop
  // all count from here, which lets row b be matched with slot b.
  const auto t0 = Clock::now();
  Counters counters;
  Coordinator coordinator(counters, t0);
  coordinator.start();
  {
    // One request, so that the coordinator's workers exist when it is measured alone.
    httplib::Client probe(coordinator.url());
    (void)probe.Get("/");
  }
  // The baseline subtracted in the summary to tell the agents' memory and threads from the
  // coordinator's.
  const Sample withCoordinator = sampleProcess();

  // Declared before the stream, the logger and the runners that write through it, so that it is
  // destroyed after them.
  LogTally tally;
  std::ostream logStream(&tally);
  Logger logger(logStream);

  std::vector<std::shared_ptr<Runner>> runners;
  for (int i = 0; i < o.agents; ++i) {
    const fs::path home = o.dir / ("agent-" + std::to_string(i));
    fs::create_directories(home);
    Config c;
    c.ServerURL = coordinator.url();
    c.JoinToken = "load-join-token";
    c.NodeName = "load-" + std::to_string(i);
    c.StateFile = pathToUtf8(home / "agent-state.json");
    c.HistoryFile = pathToUtf8(home / "agent-history.json");
    c.WorkDir = pathToUtf8(home / "work");
    c.AllowInsecureHTTP = true;
    c.PollInterval = o.poll;
    c.Engine.Type = "mineru";
    c.Slots.Mode = "auto";
    c.Slots.SuccessesToGrow = 3;
    auto state = LoadState(c.StateFile);
    if (!state) {
      std::cerr << "pool-load: " << state.error().message() << "\n";
      return 1;
    }
    runners.push_back(std::make_shared<Runner>(logger, c, *state, std::make_unique<HistoryStore>(c.HistoryFile),
                                               std::make_unique<APIClient>(c.ServerURL),
                                               std::make_unique<StandInEngine>()));
  }

  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::atomic<int> failedRuns{0};
  // Only the launcher appends to this vector. main must not touch it until launcher.join() has
  // returned.
  std::vector<std::thread> threads;
  threads.reserve(runners.size());
  // Start-up spread evenly over the spread: PCs of a pool do not all boot in the same second.
  std::thread launcher([&, ctx = ctx] {
    for (size_t i = 0; i < runners.size(); ++i) {
      // Agent i is due at t0 + spread * i / count: 1000 agents over 15 s start 15 ms apart, the
      // last at 14.985 s. The times are absolute, so a slow thread start does not push back the
      // later ones.
      auto at = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.startSpread) *
                                                                   (static_cast<double>(i) / runners.size()));
      if (ctx.waitUntil(at)) return;
      threads.emplace_back([&, r = runners[i], ctx] {
        if (auto st = r->Run(ctx); !st) {
          // Every failure is counted, but only the first three are printed, so that a fault common
          // to all agents does not flood the table.
          if (failedRuns++ < 3) std::cerr << "pool-load: agent stopped: " << st.error().message() << "\n";
        }
      });
    }
  });

  const int outageAt = o.startSpread + o.idle;
  const int recoveryAt = outageAt + o.outage;
  const int endAt = recoveryAt + o.recovery;
  std::vector<Sample> samples;
  std::printf("pool-load: %d agents, poll %lld ms, mode %s%s, start spread %d s, rest %d s, outage %d s, recovery %d s\n",
              o.agents, static_cast<long long>(o.poll.count()), o.mode.c_str(),
              o.mode == "503-retry-after" ? (" " + std::to_string(o.retryAfter) + " s").c_str() : "", o.startSpread,
              o.idle, o.outage, o.recovery);
  std::printf("process before the agents: %.1f MiB RSS, %d threads; with the coordinator: %.1f MiB, %d threads\n",
              base.rssMiB, base.threads, withCoordinator.rssMiB, withCoordinator.threads);
  std::printf("%5s %-9s %7s %7s %6s %7s %8s %8s %7s %6s\n", "t", "phase", "claims", "hbeats", "other", "total",
              "answ503", "rss_MiB", "threads", "cpu%");
  Sample last = sampleProcess();
  for (int s = 1; s <= endAt; ++s) {
    // Sleeps to an absolute time, so the work done in the loop does not add up to drift. If
    // stopping the coordinator takes longer than a second, the next sleeps return at once until
    // the loop has caught up.
    std::this_thread::sleep_until(t0 + std::chrono::seconds(s));
    // The switch is made as second outageAt begins, before the row of the second just ended is
    // printed; the first outage row is therefore b == outageAt. With an outage of 0 s, both
    // switches happen in this same pass, failure first.
    if (s == outageAt) {
      if (o.mode == "refused") {
        coordinator.stop();
      } else {
        coordinator.setHealth(Health::kFailing, o.mode == "503-retry-after" ? o.retryAfter : 0);
      }
    }
    if (s == recoveryAt) {
      if (o.mode == "refused") coordinator.start();
      coordinator.setHealth(Health::kUp, 0);
    }
    Sample now = sampleProcess();
    samples.push_back(now);
    const int b = s - 1;  // the second that just ended
    const char* phase = b < o.startSpread ? "start" : b < outageAt ? "rest" : b < recoveryAt ? "outage" : "recovery";
    const int claims = counters.claims[b], hbs = counters.heartbeats[b], other = counters.other[b];
    // The CPU column treats the gap between two samples as one second: 0.25 s of CPU time shows as
    // 25.0, and several busy cores can take it above 100.
    std::printf("%5d %-9s %7d %7d %6d %7d %8d %8.1f %7d %6.1f\n", b, phase, claims, hbs, other, claims + hbs + other,
                counters.refusedAnswers[b].load(), now.rssMiB, now.threads, 100.0 * (now.cpuSeconds - last.cpuSeconds));
    std::fflush(stdout);
    last = now;
  }

  // ---- summary ----
  auto total = [&](int b) { return counters.claims[b] + counters.heartbeats[b] + counters.other[b]; };
  // Averages f over the seconds from `from` up to but not including `to`; an empty range gives 0
  // instead of a division by zero.
  auto mean = [&](int from, int to, auto&& f) {
    double sum = 0;
    for (int b = from; b < to; ++b) sum += f(b);
    return to > from ? sum / (to - from) : 0.0;
  };
  auto most = [&](int from, int to, auto&& f) {
    int m = 0;
    for (int b = from; b < to; ++b) m = std::max(m, static_cast<int>(f(b)));
    return m;
  };
  auto claimsAt = [&](int b) { return counters.claims[b].load(); };
  auto hbsAt = [&](int b) { return counters.heartbeats[b].load(); };
  // Rest: the last part of the rest phase, after every agent's first poll interval.
  const int restFrom = o.startSpread + std::min(10, o.idle / 2);
  // With the defaults restFrom is 15 + min(10, 30) = 25, so the rest figures average seconds 25 to
  // 74.
  const double idleClaims = mean(restFrom, outageAt, claimsAt);
  const double idleTotal = mean(restFrom, outageAt, total);
  // Leaves the first 20 s of the outage out of the mean, so the defaults cover seconds 95 to 134.
  // An outage of 20 s or less leaves an empty range, and its rates print as 0.
  const int outageLate = std::min(outageAt + 20, recoveryAt);
  const double outageClaims = mean(outageLate, recoveryAt, claimsAt);
  const double outageTotal = mean(outageLate, recoveryAt, total);
  const int recoveryPeak = most(recoveryAt, endAt, total);
  const int idlePeak = most(restFrom, outageAt, total);
  double restCpu = 0, restRss = 0, peakRss = 0;
  int restThreads = 0, peakThreads = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    peakRss = std::max(peakRss, samples[i].rssMiB);
    peakThreads = std::max(peakThreads, samples[i].threads);
  }
  // samples[s - 1] was taken at second s, after that second's switch of the coordinator: the rest
  // runs from second restFrom to second outageAt - 1.
  auto sampleAt = [&](int s) { return samples[static_cast<size_t>(s - 1)]; };
  // The first condition keeps sampleAt() from indexing before the first sample, the second keeps
  // the divisor positive. With the defaults, the CPU time between samples 25 and 74 is divided by
  // 49; a rest phase too short for this leaves the figures at 0.
  if (restFrom >= 1 && outageAt - 1 > restFrom) {
    restCpu = (sampleAt(outageAt - 1).cpuSeconds - sampleAt(restFrom).cpuSeconds) / (outageAt - 1 - restFrom);
    restRss = sampleAt(outageAt - 1).rssMiB;
    restThreads = sampleAt(outageAt - 1).threads;
  }
  int firstFull = -1;  // first second of recovery whose claims reach 90% of the rest rate
  for (int b = recoveryAt; b < endAt; ++b) {
    // At a rest rate of 500 claims/s, the first second with 450 or more counts. If none does,
    // firstFull stays -1 and is printed so.
    if (claimsAt(b) >= 0.9 * idleClaims) {
      firstFull = b - recoveryAt;
      break;
    }
  }
  auto tallies = tally.counts();
  std::printf("\nsummary (%d agents, mode %s)\n", o.agents, o.mode.c_str());
  std::printf("  rest:     %.1f claims/s, %.1f heartbeats/s, %.1f requests/s (busiest second %d)\n", idleClaims,
              mean(restFrom, outageAt, hbsAt), idleTotal, idlePeak);
  std::printf("  outage:   after its first 20 s %.1f claims/s = %.3f of the rest claim rate; %.1f requests/s in all\n",
              outageClaims, idleClaims > 0 ? outageClaims / idleClaims : 0.0, outageTotal);
  if (o.mode == "refused") {
    // This figure comes from the "claim recovered" records, so failures of an agent that has not
    // yet logged its recovery are missing from it.
    std::printf("            (refused connections reach no handler; claims the agents tried in the outage: %lld)\n",
                static_cast<long long>(tally.recoveredFailures()));
  }
  std::printf("  recovery: busiest second %d requests = %.2f x the rest rate; claims back to 90%% after %d s\n",
              recoveryPeak, idleTotal > 0 ? recoveryPeak / idleTotal : 0.0, firstFull);
  std::printf("  process:  at rest %.1f MiB RSS, %d threads, %.1f%% of one core (coordinator included); peak %.1f MiB, "
              "%d threads\n",
              restRss, restThreads, 100.0 * restCpu, peakRss, peakThreads);
  // For example, 120 MiB at rest against 20 MiB with the coordinator alone, for 1000 agents, gives
  // 100 MiB in all and 1024 * 100 / 1000 = 102.4 KiB per agent.
  std::printf("  agents:   %.1f MiB RSS and %d threads beyond the coordinator's (%.1f KiB, %.2f threads per agent)\n",
              restRss - withCoordinator.rssMiB, restThreads - withCoordinator.threads,
              1024.0 * (restRss - withCoordinator.rssMiB) / o.agents,
              static_cast<double>(restThreads - withCoordinator.threads) / o.agents);
  std::printf("  agents' log records:");
  for (auto& [msg, n] : tallies) std::printf(" \"%s\" %lld;", msg.c_str(), static_cast<long long>(n));
  std::printf("\n");
  if (failedRuns > 0) std::printf("  agents whose Run failed: %d\n", failedRuns.load());

  // The shutdown order matters: cancel first, so that the joins can finish; the launcher next,
  // because it may still append to `threads`; then the agents, while the coordinator can still
  // answer them. The runners go before the folder that holds their files.
  cancel();
  launcher.join();
  for (auto& t : threads) t.join();
  coordinator.stop();
  runners.clear();
  fs::remove_all(o.dir, ec);
  // Read again after the joins, so an agent whose Run fails during shutdown still makes the exit
  // code 1, though the summary above did not list it.
  return failedRuns > 0 ? 1 : 0;
}
