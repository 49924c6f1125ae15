// The local dashboard's HTTP server: a loopback listener with header and idle time-outs and a
// shutdown that keeps its deadline even while browsers hold idle keep-alive connections open.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.hpp"
#include "base/error.hpp"
#include "dashboard/dashboard.hpp"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace inkfold {

struct DashboardServerOptions {
  std::string host = std::string(kDashboardHost);
  int port = kDashboardPort;  // 0: any free port (tests)
  // Time allowed for a request's line and headers to arrive, counted from its first byte.
  std::chrono::milliseconds readHeaderTimeout{5000};
  // An open connection with no request in progress is closed after this long.
  std::chrono::milliseconds idleTimeout{30000};
  // Connections are served by threads of their own, made when needed; at most this many at once
  // (a further connection waits for one to close), each ending after `threadLinger` without one.
  // A browser opens up to six connections to one host, so this leaves room for a few tabs and
  // scripts before a connection has to wait for another's 100 requests.
  size_t connectionThreads = 32;
  std::chrono::milliseconds threadLinger{10000};
  // Called once when serving ends: no error after `shutdown`, otherwise the error that ended it.
  // Runs on the server thread and must not block.
  std::function<void(const Status&)> onServeEnd;
  // Called after every answered request (an access log); runs on a connection thread.
  std::function<void(const httplib::Request&, const httplib::Response&)> onRequest;
};

class DashboardServer {
 public:
  // Binds the listener (the bind error is returned as is, e.g. "listen tcp 127.0.0.1:18089:
  // bind: address already in use") and starts serving `handler` on a thread of its own.
  static Result<std::unique_ptr<DashboardServer>> start(const DashboardHandler& handler,
                                                        DashboardServerOptions options = {});

  DashboardServer(const DashboardServer&) = delete;
  DashboardServer& operator=(const DashboardServer&) = delete;
  // Shuts down with a 3-second deadline when `shutdown` was not called, and joins every thread.
  ~DashboardServer();

  // The bound port (the real one when options.port was 0).
  int port() const { return port_; }

  // Stops listening, closes idle connections at once and lets requests in progress finish.
  // At `deadline` the remaining connections are cut and "context deadline exceeded" is
  // returned. Safe to call more than once.
  Status shutdown(Clock::time_point deadline);

  class Impl;

 private:
  DashboardServer() = default;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool served_ = false;
  bool shuttingDown_ = false;
};

}  // namespace inkfold
