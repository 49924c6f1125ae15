// The local dashboard's HTTP server over cpp-httplib. The library's own connection loop waits out
// the whole keep-alive time of an idle connection before its stop() can finish, and limits each
// read rather than the whole header; so this server runs its own loop per connection: it knows
// every open connection, closes idle ones at shutdown and bounds the header by one deadline.
#include "dashboard/dashboard_server.hpp"

#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <optional>

#include "platform/socket_io.hpp"

namespace inkfold {

namespace {

using sockets::closeSocket;
using sockets::cutSocket;
using sockets::exclusiveAddress;
using sockets::interrupted;
using sockets::pollOne;
using sockets::recvSome;
using sockets::sendSome;
using sockets::wouldBlock;

int millisUntil(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

void addressOf(const sockaddr_storage& addr, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof(text));
    port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof(text));
    port = ntohs(a->sin6_port);
  }
  ip = text;
}

// One accepted connection as the library's stream, with a deadline for reads and blocking writes
// that end when the socket is cut.
class ConnectionStream final : public httplib::Stream {
 public:
  explicit ConnectionStream(socket_t sock) : sock_(sock) {}

  void setReadDeadline(std::optional<Clock::time_point> deadline) { readDeadline_ = deadline; }

  // True when data (or the peer's close) is there before `deadline`.
  bool waitReadable(std::optional<Clock::time_point> deadline) const {
    if (begin_ < end_) return true;
    while (true) {
      int r = pollOne(sock_, sockets::kReadable, deadline ? millisUntil(*deadline) : -1);
      if (r > 0) return true;
      if (r == 0) return false;
      if (!interrupted()) return false;
    }
  }

  bool is_readable() const override { return waitReadable(readDeadline_); }
  bool is_writable() const override { return true; }

  ssize_t read(char* ptr, size_t size) override {
    if (begin_ == end_) {
      if (!waitReadable(readDeadline_)) return -1;
      ssize_t n;
      do {
        n = recvSome(sock_, buffer_, sizeof(buffer_));
      } while (n < 0 && interrupted());
      if (n <= 0) return n;
      begin_ = 0;
      end_ = static_cast<size_t>(n);
    }
    size_t n = std::min(size, end_ - begin_);
    std::memcpy(ptr, buffer_ + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    while (true) {
      int r = pollOne(sock_, sockets::kWritable, -1);
      if (r < 0 && interrupted()) continue;
      if (r <= 0 || (r & sockets::kBroken) != 0) return -1;
      ssize_t n = sendSome(sock_, ptr, size);
      if (n >= 0) return n;
      if (!interrupted() && !wouldBlock()) return -1;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    if (getpeername(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) addressOf(addr, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    if (getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) addressOf(addr, ip, port);
  }
  socket_t socket() const override { return sock_; }

 private:
  socket_t sock_;
  std::optional<Clock::time_point> readDeadline_;
  char buffer_[4096];
  size_t begin_ = 0;
  size_t end_ = 0;
};

bool requestHasBody(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding")) return true;
  const std::string length = req.get_header_value("Content-Length");
  return !length.empty() && length.find_first_not_of('0') != std::string::npos;
}

// The connection threads: made when a connection arrives and no thread is free, at most `limit`
// at once (further connections wait for one), and ended after `linger` without work. The
// library's own pool keeps all of its threads waiting for as long as the server runs, and an
// idle agent needs none.
class OnDemandThreads final : public httplib::TaskQueue {
 public:
  OnDemandThreads(size_t limit, std::chrono::milliseconds linger) : limit_(std::max<size_t>(1, limit)), linger_(linger) {}
  OnDemandThreads(const OnDemandThreads&) = delete;
  OnDemandThreads& operator=(const OnDemandThreads&) = delete;
  ~OnDemandThreads() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::list<std::thread> ended;
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(fn));
      if (idle_ >= jobs_.size()) {
        cv_.notify_one();
      } else if (threads_.size() < limit_) {
        auto self = threads_.emplace(threads_.end());
        *self = std::thread([this, self] { work(self); });
      }
      ended.swap(ended_);
    }
    for (auto& t : ended) t.join();
  }

  // Runs the jobs still queued, then joins every thread.
  void shutdown() override {
    std::list<std::thread> all;
    {
      std::lock_guard lock(mu_);
      shutdown_ = true;
      all.splice(all.end(), threads_);
      all.splice(all.end(), ended_);
    }
    cv_.notify_all();
    for (auto& t : all) {
      if (t.joinable()) t.join();
    }
  }

 private:
  void work(std::list<std::thread>::iterator self) {
    std::unique_lock lock(mu_);
    while (true) {
      ++idle_;
      cv_.wait_for(lock, linger_, [&] { return !jobs_.empty() || shutdown_; });
      --idle_;
      if (jobs_.empty()) {
        // Shut down, or nothing to do for `linger`: the next enqueue joins this thread.
        if (!shutdown_) ended_.splice(ended_.end(), threads_, self);
        return;
      }
      auto fn = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      fn();
      fn = nullptr;  // what the job holds goes before the lock is taken again
      lock.lock();
    }
  }

  const size_t limit_;
  const std::chrono::milliseconds linger_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::list<std::thread> threads_;  // running or waiting for work
  std::list<std::thread> ended_;    // returned, not yet joined
  size_t idle_ = 0;
  bool shutdown_ = false;
};

}  // namespace

class DashboardServer::Impl : public httplib::Server {
 public:
  explicit Impl(const DashboardServerOptions& options)
      : readHeaderTimeout_(options.readHeaderTimeout), idleTimeout_(options.idleTimeout) {
    new_task_queue = [limit = options.connectionThreads, linger = options.threadLinger] {
      return new OnDemandThreads(limit, linger);
    };
    set_socket_options(exclusiveAddress);
    // Only shown in the Keep-Alive answer header; the idle limit itself is kept below.
    set_keep_alive_timeout(std::max<time_t>(1, std::chrono::ceil<std::chrono::seconds>(idleTimeout_).count()));
    set_keep_alive_max_count(kRequestsPerConnection);
    if (options.onRequest) set_logger(options.onRequest);
  }

  // Stops accepting, and closes every connection that has no request in progress.
  void beginShutdown() {
    socket_t listener = svr_sock_.exchange(INVALID_SOCKET);
    if (listener != INVALID_SOCKET) {
      cutSocket(listener);
      closeSocket(listener);
    }
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& [sock, busy] : connections_) {
      if (!busy) cutSocket(sock);
    }
  }

  // Cuts every remaining connection; their threads then end at once.
  void cutAll() {
    std::lock_guard lock(mu_);
    for (auto& [sock, busy] : connections_) cutSocket(sock);
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    bool ret = false;
    if (enter(sock)) {
      ret = serve(sock);
      leave(sock);
    }
    cutSocket(sock);
    closeSocket(sock);
    return ret;
  }

  bool serve(socket_t sock) {
    // Headers and body go out in two writes, which Nagle's algorithm would otherwise hold back
    // for the peer's delayed acknowledgement.
    int yes = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&yes), sizeof(yes));
    ConnectionStream stream(sock);
    // The first request's header time counts from the connection's start, later ones from
    // their first byte, after an idle wait.
    auto wait = readHeaderTimeout_;
    bool ret = false;
    for (size_t served = 1;; ++served) {
      auto waitStart = Clock::now();
      if (!waitForRequest(stream, waitStart + wait)) break;
      if (!setBusy(sock, true)) break;
      stream.setReadDeadline(wait == readHeaderTimeout_ ? waitStart + wait : Clock::now() + readHeaderTimeout_);
      bool connectionClosed = false;
      bool bodyLeftUnread = false;
      const bool last = served == kRequestsPerConnection || isStopping();
      ret = process_request(stream, last, connectionClosed, [&](httplib::Request& req) {
        stream.setReadDeadline(std::nullopt);
        // The dashboard reads no request body, so what follows the headers cannot be told
        // apart from a next request: answer this one and close.
        if (requestHasBody(req)) {
          bodyLeftUnread = true;
          req.headers.erase("Connection");
          req.set_header("Connection", "close");
        }
      });
      if (!ret || connectionClosed || bodyLeftUnread || last) break;
      if (!setBusy(sock, false)) break;
      wait = idleTimeout_;
    }
    return ret;
  }

  // Shutdown cuts an idle connection's socket, which ends its wait at once where the platform's
  // poll wakes for that; elsewhere the wait also looks at the stop flag every 200 ms.
  bool waitForRequest(const ConnectionStream& stream, Clock::time_point deadline) {
    if (sockets::kCutWakesPoll) return stream.waitReadable(deadline);
    constexpr auto kSlice = std::chrono::milliseconds(200);
    for (;;) {
      if (stream.waitReadable(std::min(deadline, Clock::now() + kSlice))) return true;
      if (Clock::now() >= deadline || isStopping()) return false;
    }
  }

  bool enter(socket_t sock) {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    connections_[sock] = false;
    return true;
  }
  void leave(socket_t sock) {
    std::lock_guard lock(mu_);
    connections_.erase(sock);
  }
  // False once shutdown has begun: the connection is then closed instead of served further.
  bool setBusy(socket_t sock, bool busy) {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    connections_[sock] = busy;
    return true;
  }
  bool isStopping() {
    std::lock_guard lock(mu_);
    return stopping_;
  }

  // A browser tab polling every 5 seconds reconnects about every 8 minutes.
  static constexpr size_t kRequestsPerConnection = 100;
  const std::chrono::milliseconds readHeaderTimeout_;
  const std::chrono::milliseconds idleTimeout_;
  std::mutex mu_;
  bool stopping_ = false;
  std::map<socket_t, bool> connections_;  // socket → request in progress
};

Result<std::unique_ptr<DashboardServer>> DashboardServer::start(const DashboardHandler& handler,
                                                                DashboardServerOptions options) {
  std::unique_ptr<DashboardServer> server(new DashboardServer());
  server->impl_ = std::make_unique<Impl>(options);
  const std::string address = options.host + ":" + std::to_string(options.port);
  int port = options.port;
  sockets::clearError();
  bool bound = false;
  if (port == 0) {
    port = server->impl_->bind_to_any_port(options.host);
    bound = port > 0;
  } else {
    bound = server->impl_->bind_to_port(options.host, port);
  }
  if (!bound) {
    std::string reason = sockets::bindFailure();
    return fail("listen tcp " + address + ": bind: " + reason);
  }
  server->port_ = port;
  handler.install(*server->impl_, port);

  DashboardServer* self = server.get();
  server->thread_ = std::thread([self, onServeEnd = std::move(options.onServeEnd)] {
    bool ok = self->impl_->listen_after_bind();
    Status status;
    {
      std::lock_guard lock(self->mu_);
      // The library reports a failed accept as false; the listener closed by shutdown is no error.
      if (!ok && !self->shuttingDown_) status = fail("local dashboard: accept failed");
    }
    if (onServeEnd) onServeEnd(status);
    std::lock_guard lock(self->mu_);
    self->served_ = true;
    self->cv_.notify_all();
  });
  return server;
}

Status DashboardServer::shutdown(Clock::time_point deadline) {
  {
    std::lock_guard lock(mu_);
    shuttingDown_ = true;
  }
  impl_->beginShutdown();
  std::unique_lock lock(mu_);
  if (!cv_.wait_until(lock, deadline, [this] { return served_; })) {
    lock.unlock();
    impl_->cutAll();
    return fail(errDeadlineExceeded());
  }
  return {};
}

DashboardServer::~DashboardServer() {
  if (!thread_.joinable()) return;  // never served (the bind failed)
  (void)shutdown(Clock::now() + std::chrono::seconds(3));
  thread_.join();
}

}  // namespace inkfold
