// FaultProxy: one listener thread and one thread per connection, each waiting in poll() on its two
// sockets and on the proxy's stop and release pipes, so every wait ends at stop() and at the
// connection's time limit.
#include "testkit/fault_proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <set>
#include <stdexcept>

namespace inkfold::testkit {

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kCaptureLimit = 64 * 1024;

int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000)) + 1;
}

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

}  // namespace

struct FaultProxy::Impl {
  int targetPort = 0;
  int listenFd = -1;
  int stopPipe[2] = {-1, -1};     // written once by stop(): wakes every wait for good
  int releasePipe[2] = {-1, -1};  // written once by release(): ends every stall
  std::chrono::milliseconds connectionLimit{30'000};

  mutable std::mutex mu;
  mutable std::condition_variable cv;  // a connection ended
  std::deque<FaultAction> planned;
  FaultAction fallback;
  std::vector<ProxiedConnection> records;
  size_t closed = 0;
  std::set<int> openFds;
  bool stopping = false;
  std::thread listener;
  std::vector<std::thread> workers;

  void track(int fd) {
    std::lock_guard lock(mu);
    openFds.insert(fd);
  }
  void closeFd(int& fd) {
    if (fd < 0) return;
    {
      std::lock_guard lock(mu);
      openFds.erase(fd);
    }
    ::close(fd);
    fd = -1;
  }

  // Sends all of `data`, waiting at most until `deadline` or stop().
  bool sendAll(int fd, const char* data, size_t size, Clock::time_point deadline) {
    while (size > 0) {
      ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        data += n;
        size -= static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
      pollfd p[2] = {{fd, POLLOUT, 0}, {stopPipe[0], POLLIN, 0}};
      if (::poll(p, 2, msLeft(deadline)) <= 0 || (p[1].revents & POLLIN) != 0) return false;
    }
    return true;
  }

  // Waits `d` unless stop() comes first; false when stopping.
  bool pause(std::chrono::milliseconds d) {
    pollfd p{stopPipe[0], POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(d.count())) == 0;
  }

  void serve(size_t index, int client, FaultAction action, bool releasable) {
    ProxiedConnection rec;
    rec.kind = action.kind;
    const auto deadline = Clock::now() + connectionLimit;
    char buf[64 * 1024];

    if (action.kind == FaultAction::Kind::kGarbage) {
      // Read the request head (what the client meant to ask), then answer nonsense.
      while (rec.request.find("\r\n\r\n") == std::string::npos && rec.request.size() < kCaptureLimit) {
        pollfd p[2] = {{client, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
        if (::poll(p, 2, msLeft(deadline)) <= 0 || (p[1].revents & POLLIN) != 0) break;
        ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) break;
        rec.request.append(buf, static_cast<size_t>(n));
        rec.requestBytes += static_cast<size_t>(n);
      }
      if (sendAll(client, action.garbage.data(), action.garbage.size(), deadline)) {
        rec.answerBytes = action.garbage.size();
      }
      finish(index, std::move(rec));
      closeFd(client);
      return;
    }

    int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(targetPort));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (upstream < 0 || ::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (upstream >= 0) ::close(upstream);
      finish(index, std::move(rec));
      closeFd(client);
      return;
    }
    int one = 1;
    ::setsockopt(upstream, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    track(upstream);
    if (stoppingNow()) ::shutdown(upstream, SHUT_RDWR);

    const bool faultOnRequest = action.stream == FaultAction::Stream::kRequest;
    const bool counting = action.kind == FaultAction::Kind::kStall || action.kind == FaultAction::Kind::kCut;
    bool readClient = true, readUpstream = true, stalled = false, firstAnswer = true;
    size_t counted = 0;  // bytes of the faulted stream forwarded so far

    for (;;) {
      pollfd p[4];
      int n = 0;
      int ci = -1, ui = -1;
      if (readClient) p[ci = n++] = {client, POLLIN, 0};
      if (readUpstream) p[ui = n++] = {upstream, POLLIN, 0};
      const int si = n;
      p[n++] = {stopPipe[0], POLLIN, 0};
      // A release ends the stalls of the connections open at that moment, not of later ones.
      int ri = -1;
      if (releasable) p[ri = n++] = {releasePipe[0], POLLIN, 0};
      if (::poll(p, static_cast<nfds_t>(n), msLeft(deadline)) <= 0) break;
      if ((p[si].revents & POLLIN) != 0) break;
      if (stalled && ri >= 0 && (p[ri].revents & POLLIN) != 0) break;

      // One direction at a time: from `from` to `to`, counting when it is the faulted stream.
      auto pump = [&](int from, int to, bool isRequest) -> bool {
        const bool faulted = counting && isRequest == faultOnRequest;
        size_t cap = sizeof buf;
        if (faulted) {
          if (counted >= action.afterBytes) {
            rec.faultApplied = true;
            if (action.kind == FaultAction::Kind::kCut) return false;
            stalled = true;
            (isRequest ? readClient : readUpstream) = false;
            return true;
          }
          cap = std::min(cap, action.afterBytes - counted);
        }
        ssize_t got = ::recv(from, buf, cap, 0);
        if (got <= 0) return false;
        const size_t size = static_cast<size_t>(got);
        if (!isRequest && firstAnswer && action.kind == FaultAction::Kind::kDelayFirstByte) {
          if (!pause(action.delay)) return false;
        }
        if (!isRequest) firstAnswer = false;
        if (!sendAll(to, buf, size, deadline)) return false;
        if (isRequest) {
          rec.requestBytes += size;
          if (rec.request.size() < kCaptureLimit) {
            rec.request.append(buf, std::min(size, kCaptureLimit - rec.request.size()));
          }
        } else {
          rec.answerBytes += size;
        }
        if (faulted) counted += size;
        return true;
      };

      bool alive = true;
      // A stall or cut at zero bytes takes effect before anything of that stream moves.
      if (counting && action.afterBytes == 0 && !rec.faultApplied) {
        bool& reading = faultOnRequest ? readClient : readUpstream;
        if (action.kind == FaultAction::Kind::kStall) {
          rec.faultApplied = true;
          stalled = true;
          reading = false;
        }
      }
      if (ci >= 0 && readClient && (p[ci].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        alive = pump(client, upstream, true);
      }
      if (alive && ui >= 0 && readUpstream && (p[ui].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        alive = pump(upstream, client, false);
      }
      if (!alive) break;
    }
    // The record is final before the client can see the connection end.
    finish(index, std::move(rec));
    closeFd(upstream);
    closeFd(client);
  }

  bool stoppingNow() {
    std::lock_guard lock(mu);
    return stopping;
  }

  // Stores the connection's record; called before its sockets close.
  void finish(size_t index, ProxiedConnection rec) {
    {
      std::lock_guard lock(mu);
      records[index] = std::move(rec);
      ++closed;
    }
    cv.notify_all();
  }

  void listen() {
    for (;;) {
      pollfd p[2] = {{listenFd, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
      int r = ::poll(p, 2, 1000);
      if (r < 0 && errno != EINTR) return;
      if ((p[1].revents & POLLIN) != 0) return;
      if ((p[0].revents & POLLIN) == 0) continue;
      int client = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      int one = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(mu);
      if (stopping) {
        ::close(client);
        return;
      }
      FaultAction action = fallback;
      if (!planned.empty()) {
        action = std::move(planned.front());
        planned.pop_front();
      }
      const size_t index = records.size();
      records.emplace_back();
      records.back().kind = action.kind;
      openFds.insert(client);
      const bool releasable = !readable(releasePipe[0]);
      workers.emplace_back([this, index, client, action, releasable] { serve(index, client, action, releasable); });
    }
  }
};

FaultProxy::FaultProxy(int targetPort) : impl_(std::make_shared<Impl>()) {
  Impl& s = *impl_;
  s.targetPort = targetPort;
  if (::pipe2(s.stopPipe, O_CLOEXEC) != 0 || ::pipe2(s.releasePipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("fault proxy: pipe failed");
  }
  s.listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (s.listenFd < 0 || ::bind(s.listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s.listenFd, 64) != 0 || ::getsockname(s.listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("fault proxy: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  s.listener = std::thread([&s] { s.listen(); });
}

FaultProxy::~FaultProxy() { stop(); }

std::string FaultProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FaultProxy::plan(FaultAction action) {
  std::lock_guard lock(impl_->mu);
  impl_->planned.push_back(std::move(action));
}

void FaultProxy::setDefault(FaultAction action) {
  std::lock_guard lock(impl_->mu);
  impl_->fallback = std::move(action);
}

void FaultProxy::dropAll() {
  std::lock_guard lock(impl_->mu);
  for (int fd : impl_->openFds) ::shutdown(fd, SHUT_RDWR);
}

void FaultProxy::release() {
  // The pipe is never drained: once written it stays readable, and so released.
  if (!readable(impl_->releasePipe[0])) (void)!::write(impl_->releasePipe[1], "r", 1);
}

void FaultProxy::stop() {
  Impl& s = *impl_;
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(s.mu);
    if (s.stopping) return;
    s.stopping = true;
    for (int fd : s.openFds) ::shutdown(fd, SHUT_RDWR);
  }
  (void)!::write(s.stopPipe[1], "s", 1);
  if (s.listener.joinable()) s.listener.join();
  {
    std::lock_guard lock(s.mu);
    workers.swap(s.workers);
  }
  for (auto& w : workers) w.join();
  ::close(s.listenFd);
  for (int fd : {s.stopPipe[0], s.stopPipe[1], s.releasePipe[0], s.releasePipe[1]}) ::close(fd);
}

size_t FaultProxy::connectionsAccepted() const {
  std::lock_guard lock(impl_->mu);
  return impl_->records.size();
}

std::vector<ProxiedConnection> FaultProxy::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->records;
}

bool FaultProxy::waitForClosed(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->closed >= n; });
}

}  // namespace inkfold::testkit
