// Proxies from the environment: HTTP_PROXY for http URLs and HTTPS_PROXY for https URLs, each in
// both letter cases with the lower-case name first, NO_PROXY for hosts reached directly, and
// loopback addresses never proxied. A small recording proxy on 127.0.0.1 notes each request line.
#include <gtest/gtest.h>

// First: on Windows the socket header must come before anything that brings in windows.h.
#include "testkit/sockets.hpp"

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/http.hpp"
#include "testkit/env_guard.hpp"
#include "testkit/test_server.hpp"

namespace inkfold {
namespace {

using namespace std::chrono_literals;
using testkit::closeSocket;
using testkit::kNoSignalFlag;
using testkit::kNoSocket;
using testkit::kShutdownBoth;
using testkit::pollSocket;
using testkit::SocketHandle;

// Accepts connections one at a time, records the first line of each request head and answers
// itself: 200 with "{}" to a plain request, 403 to a CONNECT tunnel request.
class RecordingProxy {
 public:
  // The socket, bind, listen and port lookup come before the thread starts, so serve() never sees
  // an unset listener and url() is valid as soon as construction ends.
  RecordingProxy() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero initialisation leaves sin_port at 0, which asks the system for a free port, so two
    // proxies can run side by side; getsockname then reads the chosen port back into addr.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("recording proxy: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: the flag ends the loop, the join waits for it, and only then is the
  // listener closed, so serve() never polls a closed descriptor. An idle loop notices the flag
  // within about 50 ms, while a connection with an unfinished head can hold it for up to 5 s.
  ~RecordingProxy() {
    stop_ = true;
    thread_.join();
    closeSocket(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> lines() {
    // Returns a copy taken under the lock, because the serving thread may append while a test
    // reads.
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  void serve() {
    while (!stop_) {
      // The short timeout brings the loop back to stop_ regularly; a blocking accept would leave
      // the destructor's join hanging.
      if (pollSocket(listener_, POLLIN, 50) <= 0) continue;
      SocketHandle c = ::accept(listener_, nullptr, nullptr);
      if (c == kNoSocket) continue;
      std::string head;
      char buf[4096];
      const auto giveUp = std::chrono::steady_clock::now() + 5s;
      // A head can arrive in several pieces, so reading goes on until the blank line that ends it,
      // with a deadline for a client that never sends one.
      while (head.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < giveUp) {
        if (pollSocket(c, POLLIN, 50) <= 0) continue;
        auto n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      // If the peer closes early there may be no line break; find then gives npos and substr keeps
      // all that came. Even a connection that sends nothing is recorded, as an empty line, so
      // unwanted contact still shows in the counts.
      std::string line = head.substr(0, head.find("\r\n"));
      {
        // The line is stored before the answer is sent, so a client that has its response can
        // check lines() without waiting.
        std::lock_guard lock(mu_);
        lines_.push_back(line);
      }
      // Refusing the tunnel means the https cases need no TLS server: the CONNECT line alone shows
      // which proxy was chosen.
      std::string answer = line.starts_with("CONNECT ")
                               ? "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                               : "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                                 "Connection: close\r\n\r\n{}";
      ::send(c, answer.data(), static_cast<int>(answer.size()), kNoSignalFlag);
      ::shutdown(c, kShutdownBoth);
      closeSocket(c);
    }
  }

  SocketHandle listener_ = kNoSocket;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> lines_;
  // Declared last, so the mutex, flag and list that the thread uses are constructed before it.
  std::thread thread_;
};

// All of these are unset before a test sets its own, so settings of the shell that runs the tests
// cannot change a result.
constexpr const char* kProxyVariables[] = {"http_proxy",  "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                           "no_proxy",    "NO_PROXY",   "all_proxy",   "ALL_PROXY"};

TEST(ProxyTest, EnvironmentVariablesChooseTheProxyAndLoopbackIsNeverProxied) {
  RecordingProxy first;   // the proxy each case expects
  RecordingProxy second;  // a proxy that must not be used
  testkit::TestServer server;
  server.setFallback([](const testkit::RecordedRequest&) { return testkit::Reply::json(200, "{}"); });
  const std::string port = std::to_string(server.port());
  // The host is not a loopback name, so the proxy rules apply to it, yet the port is the test
  // server's, so a direct request can be told from a proxied one.
  const std::string named = "http://coord.example:" + port + "/api/x";

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;  // values "FIRST"/"SECOND" name the proxies
    std::string url;
    std::string proxied;  // the request line the first proxy sees; empty: reached directly
    bool posixOnly = false;
  };
  const Case cases[] = {
      {"lower-case http_proxy", {{"http_proxy", "FIRST"}}, named, "GET " + named + " HTTP/1.1"},
      {"upper-case HTTP_PROXY", {{"HTTP_PROXY", "FIRST"}}, named, "GET " + named + " HTTP/1.1"},
      {"lower case before upper case", {{"http_proxy", "FIRST"}, {"HTTP_PROXY", "SECOND"}}, named,
       "GET " + named + " HTTP/1.1", true},
      {"an empty lower-case value gives way", {{"http_proxy", ""}, {"HTTP_PROXY", "FIRST"}}, named,
       "GET " + named + " HTTP/1.1", true},
      {"upper-case HTTPS_PROXY for https", {{"HTTPS_PROXY", "FIRST"}, {"HTTP_PROXY", "SECOND"}},
       "https://coord.example:" + port + "/api/x", "CONNECT coord.example:" + port + " HTTP/1.1"},
      {"lower-case https_proxy for https", {{"https_proxy", "FIRST"}},
       "https://coord.example:" + port + "/api/x", "CONNECT coord.example:" + port + " HTTP/1.1"},
      {"an https proxy is not for http", {{"HTTPS_PROXY", "SECOND"}}, named, ""},
      {"ALL_PROXY is not one of ours", {{"ALL_PROXY", "SECOND"}, {"all_proxy", "SECOND"}}, named, ""},
      {"NO_PROXY names the host", {{"HTTP_PROXY", "SECOND"}, {"NO_PROXY", "coord.example"}}, named, ""},
      {"no_proxy names the domain", {{"HTTP_PROXY", "SECOND"}, {"no_proxy", "other.test, .example"}}, named, ""},
      {"NO_PROXY names another host", {{"HTTP_PROXY", "FIRST"}, {"NO_PROXY", "other.example"}}, named,
       "GET " + named + " HTTP/1.1"},
      {"NO_PROXY star", {{"HTTP_PROXY", "SECOND"}, {"NO_PROXY", "other.test,*"}}, named, ""},
      {"127.0.0.1 is never proxied", {{"HTTP_PROXY", "SECOND"}, {"http_proxy", "SECOND"}},
       "http://127.0.0.1:" + port + "/api/x", ""},
      {"localhost is never proxied", {{"HTTP_PROXY", "SECOND"}}, "http://localhost:" + port + "/api/x", ""},
  };
  for (const auto& c : cases) {
#ifdef _WIN32
    if (c.posixOnly) continue;  // one variable of either case on Windows
#endif
    SCOPED_TRACE(c.name);
    testkit::EnvGuard env;
    for (const char* v : kProxyVariables) env.unset(v);
    for (const auto& [name, value] : c.env) {
      // Any value other than the two markers is passed on as it stands, including the empty string
      // and the NO_PROXY lists.
      env.set(name, value == "FIRST" ? first.url() : value == "SECOND" ? second.url() : value);
    }
    // The proxies and the server live through all cases and their records pile up, so each case
    // compares against the counts from before its own request.
    const size_t firstBefore = first.lines().size();
    const size_t serverBefore = server.requests().size();
    HttpSettings settings;
    settings.responseHeaderTimeout = 10s;
    // Pins the made-up host name to this machine, so the direct cases arrive at the test server
    // without a DNS lookup.
    settings.fixedAddresses = {"coord.example:" + port + ":127.0.0.1"};
    HttpTransport transport(settings);  // reads the environment when made
    HttpRequest req;
    req.url = c.url;
    auto resp = transport.send(Context::background(), std::move(req));
    auto lines = first.lines();
    if (c.proxied.empty()) {
      ASSERT_TRUE(resp) << resp.error().message();
      EXPECT_EQ(resp->status, 200);
      EXPECT_EQ(lines.size(), firstBefore);
      ASSERT_EQ(server.requests().size(), serverBefore + 1);
      EXPECT_EQ(server.requests().back().target, "/api/x");
    } else {
      // The response is not checked here, because a refused CONNECT brings no usable one; the
      // request line is the evidence. The proxy forwards nothing, so the server's count must stay
      // the same.
      ASSERT_EQ(lines.size(), firstBefore + 1);
      EXPECT_EQ(lines.back(), c.proxied);
      EXPECT_EQ(server.requests().size(), serverBefore);
    }
  }
  // One check after the loop covers every case, since this proxy's list is never cleared.
  EXPECT_TRUE(second.lines().empty());
}

TEST(ProxyTest, IPv6LoopbackIsNeverProxied) {
  RecordingProxy proxy;
  testkit::EnvGuard env;
  for (const char* v : kProxyVariables) env.unset(v);
  env.set("HTTP_PROXY", proxy.url());
  HttpTransport transport;
  HttpRequest req;
  req.url = "http://[::1]:9/api/x";  // nothing listens there: the direct attempt fails
  (void)transport.send(Context::background(), std::move(req));
  EXPECT_TRUE(proxy.lines().empty());
}

}  // namespace
}  // namespace inkfold
