// FaultProxy: one listener thread and one thread per connection, each waiting in poll() on its two
// sockets and on the proxy's stop and release latches, so every wait ends at stop() and at the
// connection's time limit. POSIX sockets and Winsock alike (testkit/sockets.hpp).
#include "testkit/fault_proxy.hpp"

#ifndef _WIN32
#include <fcntl.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <set>
#include <stdexcept>

#include "testkit/sockets.hpp"

namespace inkfold::testkit {

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kCaptureLimit = 64 * 1024;

int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000)) + 1;
}

bool readable(SocketHandle s) { return pollSocket(s, POLLIN, 0) > 0; }

// Waits until an entry of `p` is ready: > 0 when one is, 0 when `deadline` passed, < 0 on an error
// or once `ended()` says the wait is over. Winsock waits in short slices with `ended()` looked at
// between them: a wait there is not certain to wake when a socket is shut down under it, and
// Wine's socket events may come late (a readiness missed by one slice is seen by the next).
int waitReady(PollEntry* p, size_t n, Clock::time_point deadline, const std::function<bool()>& ended) {
#ifdef _WIN32
  for (;;) {
    const int left = msLeft(deadline);
    const int r = pollSockets(p, n, std::min(left, 50));
    if (r != 0) return r;
    if (left <= 50 && Clock::now() >= deadline) return 0;
    if (ended()) return -1;
  }
#else
  (void)ended;  // poll() wakes at a shutdown and at the latches' write
  return pollSockets(p, n, msLeft(deadline));
#endif
}

// A flag that stays set once set, and that a poll can wait on along with sockets: a pipe on
// POSIX, a connected loopback socket pair on Windows (WSAPoll takes sockets only).
class Latch {
 public:
  void open() {
#ifdef _WIN32
    SocketHandle listener = openTcpSocket();
    sockaddr_in addr = loopbackAddress(0);
    int len = sizeof addr;
    bool ok = listener != kNoSocket && ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              ::listen(listener, 1) == 0 && ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    if (ok) {
      write_ = connectLoopback(ntohs(addr.sin_port));
      read_ = write_ == kNoSocket ? kNoSocket : ::accept(listener, nullptr, nullptr);
      if (read_ != kNoSocket) keepFromChildren(read_);
    }
    if (listener != kNoSocket) closeSocket(listener);
    if (read_ == kNoSocket) throw std::runtime_error("fault proxy: socket pair failed");
#else
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("fault proxy: pipe failed");
    read_ = fds[0];
    write_ = fds[1];
#endif
  }
  SocketHandle handle() const { return read_; }
  bool isSet() const { return readable(read_); }
  // The byte is never read: once written it stays readable, and so set.
  void set() {
#ifdef _WIN32
    (void)::send(write_, "s", 1, 0);
#else
    (void)!::write(write_, "s", 1);
#endif
  }
  void close() {
    for (SocketHandle* s : {&read_, &write_}) {
      if (*s == kNoSocket) continue;
#ifdef _WIN32
      closeSocket(*s);
#else
      ::close(*s);
#endif
      *s = kNoSocket;
    }
  }

 private:
  SocketHandle read_ = kNoSocket;
  SocketHandle write_ = kNoSocket;
};

PollEntry entry(SocketHandle s, short events) {
  PollEntry p{};
  p.fd = s;
  p.events = events;
  return p;
}

}  // namespace

struct FaultProxy::Impl {
  int targetPort = 0;
  SocketHandle listenSocket = kNoSocket;
  Latch stopLatch;     // set once by stop(): wakes every wait for good
  Latch releaseLatch;  // set once by release(): ends every stall
  std::chrono::milliseconds connectionLimit{30'000};

  mutable std::mutex mu;
  mutable std::condition_variable cv;  // a connection ended
  std::deque<FaultAction> planned;
  FaultAction fallback;
  std::vector<ProxiedConnection> records;
  size_t closed = 0;
  std::set<SocketHandle> openSockets;
  bool stopping = false;
  std::atomic<bool> stopped{false};     // stopping, for waits that look between slices
  std::atomic<uint64_t> dropCount{0};  // dropAll() calls so far
  std::thread listener;
  std::vector<std::thread> workers;

  void track(SocketHandle s) {
    std::lock_guard lock(mu);
    openSockets.insert(s);
  }
  void closeSocketOf(SocketHandle& s) {
    if (s == kNoSocket) return;
    {
      std::lock_guard lock(mu);
      openSockets.erase(s);
    }
    closeSocket(s);
    s = kNoSocket;
  }

  // Sends all of `data`, waiting at most until `deadline` or stop().
  bool sendAll(SocketHandle s, const char* data, size_t size, Clock::time_point deadline,
               const std::function<bool()>& ended) {
    while (size > 0) {
      long n = sendSome(s, data, size, kNoSignalFlag | kDontWaitFlag);
      if (n > 0) {
        data += n;
        size -= static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && !lastCallWouldBlock() && !lastCallInterrupted()) return false;
      PollEntry p[2] = {entry(s, POLLOUT), entry(stopLatch.handle(), POLLIN)};
      if (waitReady(p, 2, deadline, ended) <= 0 || (p[1].revents & POLLIN) != 0) return false;
    }
    return true;
  }

  // Waits `d` unless stop() comes first; false when stopping.
  bool pause(std::chrono::milliseconds d) {
    PollEntry p = entry(stopLatch.handle(), POLLIN);
    return waitReady(&p, 1, Clock::now() + d, [this] { return stopped.load(); }) == 0;
  }

  void serve(size_t index, SocketHandle client, FaultAction action, bool releasable, uint64_t drops) {
    ProxiedConnection rec;
    rec.kind = action.kind;
    const auto deadline = Clock::now() + connectionLimit;
    // The end of a wait in slices (Winsock): stop() or a dropAll() after this connection came.
    const std::function<bool()> ended = [this, drops] { return stopped.load() || dropCount.load() != drops; };
    char buf[64 * 1024];

    if (action.kind == FaultAction::Kind::kGarbage) {
      // Read the request head (what the client meant to ask), then answer nonsense.
      while (rec.request.find("\r\n\r\n") == std::string::npos && rec.request.size() < kCaptureLimit) {
        PollEntry p[2] = {entry(client, POLLIN), entry(stopLatch.handle(), POLLIN)};
        if (waitReady(p, 2, deadline, ended) <= 0 || (p[1].revents & POLLIN) != 0) break;
        long n = recvSome(client, buf, sizeof buf);
        if (n < 0 && lastCallWouldBlock()) continue;
        if (n <= 0) break;
        rec.request.append(buf, static_cast<size_t>(n));
        rec.requestBytes += static_cast<size_t>(n);
      }
      if (sendAll(client, action.garbage.data(), action.garbage.size(), deadline, ended)) {
        rec.answerBytes = action.garbage.size();
      }
      finish(index, std::move(rec));
      closeSocketOf(client);
      return;
    }

    SocketHandle upstream = connectLoopback(targetPort);
    if (upstream == kNoSocket) {
      finish(index, std::move(rec));
      closeSocketOf(client);
      return;
    }
    setNoDelay(upstream);
    setNonBlocking(upstream);
    track(upstream);
    if (stoppingNow()) ::shutdown(upstream, kShutdownBoth);

    const bool faultOnRequest = action.stream == FaultAction::Stream::kRequest;
    const bool counting = action.kind == FaultAction::Kind::kStall || action.kind == FaultAction::Kind::kCut;
    bool readClient = true, readUpstream = true, stalled = false, firstAnswer = true;
    size_t counted = 0;  // bytes of the faulted stream forwarded so far

    for (;;) {
      PollEntry p[4];
      size_t n = 0;
      int ci = -1, ui = -1;
      if (readClient) p[ci = static_cast<int>(n++)] = entry(client, POLLIN);
      if (readUpstream) p[ui = static_cast<int>(n++)] = entry(upstream, POLLIN);
      const size_t si = n;
      p[n++] = entry(stopLatch.handle(), POLLIN);
      // A release ends the stalls of the connections open at that moment, not of later ones.
      int ri = -1;
      if (releasable) p[ri = static_cast<int>(n++)] = entry(releaseLatch.handle(), POLLIN);
      if (waitReady(p, n, deadline, ended) <= 0) break;
      if ((p[si].revents & POLLIN) != 0) break;
      if (stalled && ri >= 0 && (p[ri].revents & POLLIN) != 0) break;

      // One direction at a time: from `from` to `to`, counting when it is the faulted stream.
      auto pump = [&](SocketHandle from, SocketHandle to, bool isRequest) -> bool {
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
        long got = recvSome(from, buf, cap);
        if (got < 0 && lastCallWouldBlock()) return true;  // a readiness that came to nothing
        if (got <= 0) return false;
        const size_t size = static_cast<size_t>(got);
        if (!isRequest && firstAnswer && action.kind == FaultAction::Kind::kDelayFirstByte) {
          if (!pause(action.delay)) return false;
        }
        if (!isRequest) firstAnswer = false;
        if (!sendAll(to, buf, size, deadline, ended)) return false;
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
      constexpr short kReady = POLLIN | POLLHUP | POLLERR;
      if (ci >= 0 && readClient && (p[ci].revents & kReady) != 0) alive = pump(client, upstream, true);
      if (alive && ui >= 0 && readUpstream && (p[ui].revents & kReady) != 0) alive = pump(upstream, client, false);
      if (!alive) break;
    }
    // The record is final before the client can see the connection end.
    finish(index, std::move(rec));
    closeSocketOf(upstream);
    closeSocketOf(client);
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
      PollEntry p[2] = {entry(listenSocket, POLLIN), entry(stopLatch.handle(), POLLIN)};
      int r = waitReady(p, 2, Clock::now() + std::chrono::seconds(1), [this] { return stopped.load(); });
      if (r < 0 && (stopped || !lastCallInterrupted())) return;
      if ((p[1].revents & POLLIN) != 0) return;
      if ((p[0].revents & POLLIN) == 0) continue;
#ifdef _WIN32
      SocketHandle client = ::accept(listenSocket, nullptr, nullptr);
      if (client == kNoSocket) continue;
      keepFromChildren(client);
      setNonBlocking(client);
#else
      SocketHandle client = ::accept4(listenSocket, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
#endif
      setNoDelay(client);
      std::lock_guard lock(mu);
      if (stopping) {
        closeSocket(client);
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
      openSockets.insert(client);
      const bool releasable = !releaseLatch.isSet();
      const uint64_t drops = dropCount.load();
      workers.emplace_back(
          [this, index, client, action, releasable, drops] { serve(index, client, action, releasable, drops); });
    }
  }
};

FaultProxy::FaultProxy(int targetPort) : impl_(std::make_shared<Impl>()) {
  Impl& s = *impl_;
  s.targetPort = targetPort;
  s.stopLatch.open();
  s.releaseLatch.open();
  s.listenSocket = openTcpSocket();
  sockaddr_in addr = loopbackAddress(0);
  socklen_t len = sizeof addr;
  if (s.listenSocket == kNoSocket || ::bind(s.listenSocket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s.listenSocket, 64) != 0 ||
      ::getsockname(s.listenSocket, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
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
  ++impl_->dropCount;
  for (SocketHandle s : impl_->openSockets) ::shutdown(s, kShutdownBoth);
}

void FaultProxy::release() {
  if (!impl_->releaseLatch.isSet()) impl_->releaseLatch.set();
}

void FaultProxy::stop() {
  Impl& s = *impl_;
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(s.mu);
    if (s.stopping) return;
    s.stopping = true;
    s.stopped = true;
    for (SocketHandle sock : s.openSockets) ::shutdown(sock, kShutdownBoth);
  }
  s.stopLatch.set();
  if (s.listener.joinable()) s.listener.join();
  {
    std::lock_guard lock(s.mu);
    workers.swap(s.workers);
  }
  for (auto& w : workers) w.join();
  closeSocket(s.listenSocket);
  s.stopLatch.close();
  s.releaseLatch.close();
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
