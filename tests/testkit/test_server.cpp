// TestServer on cpp-httplib. The connection loop is our own (cpp-httplib's waits out its
// keep-alive time-out on idle connections when stopping), so stop() can close every connection
// at once and the server can count the connections it accepted.
#include "testkit/test_server.hpp"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>

#include "testkit/sockets.hpp"

namespace inkfold::testkit {

namespace {

using Clock = std::chrono::steady_clock;

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A socket as cpp-httplib's Stream, with a small read buffer (the request parser reads lines
// byte by byte).
class SocketStream final : public httplib::Stream {
 public:
  explicit SocketStream(socket_t sock) : sock_(sock) {
#ifdef _WIN32
    DWORD sendTimeoutMs = 10'000;
    setsockopt(sock_, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&sendTimeoutMs), sizeof sendTimeoutMs);
#endif
  }

  bool is_readable() const override { return begin_ < end_ || waitFor(POLLIN); }
#ifdef _WIN32
  bool is_writable() const override { return true; }  // see write()
#else
  bool is_writable() const override { return waitFor(POLLOUT); }
#endif

  ssize_t read(char* ptr, size_t size) override {
    if (begin_ == end_) {
      if (!waitFor(POLLIN)) return -1;
      ssize_t n = ::recv(sock_, buffer_, static_cast<int>(sizeof buffer_), 0);
      if (n <= 0) return n;
      begin_ = 0;
      end_ = static_cast<size_t>(n);
    }
    size_t n = std::min(size, end_ - begin_);
    std::memcpy(ptr, buffer_ + begin_, n);
    begin_ += n;
    if (!headComplete_) {
      head_.append(ptr, n);
      headComplete_ = head_.find("\r\n\r\n") != std::string::npos;
    }
    return static_cast<ssize_t>(n);
  }

  // The request head exactly as received (cpp-httplib drops headers with empty values).
  const std::string& rawHead() const { return head_; }
  void startRequest() {
    head_.clear();
    headComplete_ = false;
  }

  ssize_t write(const char* ptr, size_t size) override {
#ifndef _WIN32
    if (!waitFor(POLLOUT)) return -1;
#endif
    // (Under Wine a poll for writability can miss that room came free; the Windows socket is
    // bounded by its send time-out instead.)
    return ::send(sock_, ptr, static_cast<int>(size), kNoSignalFlag);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address(ip, port, true);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(ip, port, false); }
  socket_t socket() const override { return sock_; }

  bool buffered() const { return begin_ < end_; }

 private:
  // Bounded so a silent client cannot pin a worker; stop() wakes it at once by shutting the
  // socket down.
  // Polled in short slices: under Wine one long poll can miss data that arrives meanwhile, and
  // a new poll sees what is there.
  bool waitFor(short events) const {
    for (int waited = 0; waited < 10'000; waited += 20) {
      int ready = pollSocket(sock_, events, 20);
      if (ready != 0) return ready > 0;
    }
    return false;
  }
  void address(std::string& ip, int& port, bool peer) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    auto* a = reinterpret_cast<sockaddr*>(&addr);
    if ((peer ? getpeername(sock_, a, &len) : getsockname(sock_, a, &len)) != 0 || addr.ss_family != AF_INET) return;
    auto* in = reinterpret_cast<sockaddr_in*>(&addr);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    ip = text;
    port = ntohs(in->sin_port);
  }

  socket_t sock_;
  std::string head_;
  bool headComplete_ = false;
  char buffer_[16 * 1024];
  size_t begin_ = 0;
  size_t end_ = 0;
};

// The stream of the connection the current worker thread serves.
thread_local SocketStream* tCurrentStream = nullptr;

// Header lines of a raw request head, in order.
std::vector<std::pair<std::string, std::string>> parseHead(const std::string& head) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos) {
    pos += 2;
    size_t end = head.find("\r\n", pos);
    if (end == std::string::npos || end == pos) break;
    std::string_view line(head.data() + pos, end - pos);
    if (auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      out.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    pos = end;
  }
  return out;
}

}  // namespace

bool RecordedRequest::hasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return equalsIgnoreCase(h.first, name); });
}

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalsIgnoreCase(k, name)) return v;
  }
  return {};
}

Reply Reply::json(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Reply Reply::empty(int status) {
  Reply r;
  r.status = status;
  r.contentType.clear();
  return r;
}

Reply Reply::text(int status, std::string body, std::string contentType) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.contentType = std::move(contentType);
  return r;
}

Reply Reply::apiError(int status, std::string_view code, std::string_view message) {
  nlohmann::ordered_json j;
  j["error"]["code"] = code;
  j["error"]["message"] = message;
  return json(status, j.dump());
}

struct TestServer::Impl : httplib::Server {
  mutable std::mutex mu;
  mutable std::condition_variable cv;  // a request arrived, or release()/stop()
  std::map<std::pair<std::string, std::string>, std::deque<Reply>> queues;
  // httplib::Server has a Handler of its own, hence the qualified names.
  std::map<std::pair<std::string, std::string>, TestServer::Handler> handlers;
  TestServer::Handler fallback;
  std::vector<RecordedRequest> recorded;
  std::set<socket_t> openSockets;
  size_t accepted = 0;
  bool stopping = false;
  uint64_t releases = 0;
  std::thread listener;

  // Waits until release(), stop() or `until`; true when the server is stopping.
  bool waitReleased(std::optional<Clock::time_point> until) {
    std::unique_lock lock(mu);
    const uint64_t seen = releases;
    auto done = [&] { return stopping || releases != seen; };
    if (until) {
      cv.wait_until(lock, *until, done);
    } else {
      cv.wait(lock, done);
    }
    return stopping;
  }

  bool isStopping() {
    std::lock_guard lock(mu);
    return stopping;
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    r.target = req.target;
    if (auto q = req.target.find('?'); q != std::string::npos) r.query = req.target.substr(q + 1);
    r.headers = parseHead(tCurrentStream != nullptr ? tCurrentStream->rawHead() : std::string());
    // Fake servers decide about ranges themselves; cpp-httplib would cut the body to the range.
    const_cast<httplib::Request&>(req).ranges.clear();
    r.body = req.body;
    r.connection = req.remote_port;

    TestServer::Handler handler;
    std::optional<Reply> canned;
    {
      std::lock_guard lock(mu);
      recorded.push_back(r);
      auto key = std::make_pair(r.method, r.path);
      if (auto q = queues.find(key); q != queues.end() && !q->second.empty()) {
        canned = std::move(q->second.front());
        q->second.pop_front();
      } else if (auto h = handlers.find(key); h != handlers.end()) {
        handler = h->second;
      } else {
        handler = fallback;
      }
    }
    cv.notify_all();
    Reply reply = canned ? std::move(*canned)
                  : handler ? handler(r)
                            : Reply::apiError(404, "not_found", "no route for " + r.method + " " + r.path);

    if (reply.delay.count() > 0 && waitReleased(Clock::now() + reply.delay)) return closeNow(res);
    if (reply.stallHeaders && waitReleased(std::nullopt)) return closeNow(res);

    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    std::optional<size_t> cut = reply.dropAfter ? reply.dropAfter : reply.stallBodyAfter;
    if (cut) {
      auto body = std::make_shared<std::string>(std::move(reply.body));
      const bool stall = !reply.dropAfter;
      const size_t prefix = std::min(*cut, body->size());
      res.set_content_provider(body->size(), reply.contentType,
                               [this, body, prefix, stall](size_t, size_t, httplib::DataSink& sink) {
                                 if (prefix > 0) sink.write(body->data(), prefix);
                                 if (stall) waitReleased(std::nullopt);
                                 return false;  // the connection closes with the body unfinished
                               });
      return;
    }
    if (!reply.contentType.empty()) res.set_header("Content-Type", reply.contentType);
    res.body = std::move(reply.body);
  }

  // Answers that cannot be given because the server stops: end the connection.
  static void closeNow(httplib::Response& res) {
    res.status = 503;
    res.set_header("Connection", "close");
  }

  bool process_and_close_socket(socket_t sock) override {
    {
      std::lock_guard lock(mu);
      ++accepted;
      if (stopping) {
        closeSocket(sock);
        return true;
      }
      openSockets.insert(sock);
    }
    {
      SocketStream strm(sock);
      tCurrentStream = &strm;
      for (;;) {
        if (!strm.buffered()) {
          // Idle keep-alive wait. stop() shuts the socket down, which ends a poll at once on Linux
          // but not under Wine: the wait also looks at the stop flag every few milliseconds.
          int ready = 0;
          for (int waited = 0; ready == 0 && waited < 30'000 && !isStopping(); waited += 20) {
            ready = pollSocket(sock, POLLIN, 20);
          }
          if (ready <= 0) break;
        }
        if (isStopping()) break;
        strm.startRequest();
        bool closed = false;
        if (!process_request(strm, false, closed, nullptr) || closed) break;
      }
    }
    tCurrentStream = nullptr;
    {
      std::lock_guard lock(mu);
      openSockets.erase(sock);
    }
    ::shutdown(sock, kShutdownBoth);
    closeSocket(sock);
    return true;
  }
};

TestServer::TestServer() : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.set_keep_alive_max_count(SIZE_MAX / 2);
  s.set_tcp_nodelay(true);
  s.new_task_queue = [] { return new httplib::ThreadPool(32); };
  auto dispatch = [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); };
  s.Get(".*", dispatch);
  s.Post(".*", dispatch);
  s.Put(".*", dispatch);
  s.Patch(".*", dispatch);
  s.Delete(".*", dispatch);
  s.Options(".*", dispatch);
  port_ = s.bind_to_any_port("127.0.0.1");
  s.listener = std::thread([&s] { s.listen_after_bind(); });
  // stop() only works on a running server; connections made meanwhile wait in the backlog.
  for (auto give_up = Clock::now() + std::chrono::seconds(5); !s.is_running() && Clock::now() < give_up;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TestServer::~TestServer() { stop(); }

std::string TestServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void TestServer::route(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handlers[{std::move(method), std::move(path)}] = std::move(handler);
}

void TestServer::enqueue(std::string method, std::string path, Reply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->queues[{std::move(method), std::move(path)}].push_back(std::move(reply));
}

void TestServer::setFallback(Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->fallback = std::move(handler);
}

std::vector<RecordedRequest> TestServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->recorded;
}

std::vector<RecordedRequest> TestServer::requestsTo(std::string_view method, std::string_view path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : requests()) {
    if (r.method == method && r.path == path) out.push_back(std::move(r));
  }
  return out;
}

void TestServer::clearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->recorded.clear();
}

size_t TestServer::connectionsAccepted() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

bool TestServer::waitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->recorded.size() >= n; });
}

void TestServer::release() {
  {
    std::lock_guard lock(impl_->mu);
    ++impl_->releases;
  }
  impl_->cv.notify_all();
}

void TestServer::stop() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.stopping && !s.listener.joinable()) return;
    s.stopping = true;
    for (socket_t sock : s.openSockets) ::shutdown(sock, kShutdownBoth);
  }
  s.cv.notify_all();
  s.httplib::Server::stop();
  if (s.listener.joinable()) s.listener.join();
}

}  // namespace inkfold::testkit
