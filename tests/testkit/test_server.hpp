// TestServer: a real HTTP server on 127.0.0.1 (ephemeral port) for tests and benchmarks. It
// records every request and answers from a per-test script; coordinator and object-store fakes
// are built on it. It uses POSIX sockets and no GoogleTest (benchmarks link it too).
//
//   testkit::TestServer server;
//   server.enqueue("POST", "/api/v1/nodes/n1/assignments/claim", testkit::Reply::empty(204));
//   server.route("POST", "/api/v1/nodes/n1/heartbeat", [](const testkit::RecordedRequest& r) {
//     return testkit::Reply::json(200, R"({"id":"n1"})");
//   });
//   ... client calls server.url() + path ...
//   EXPECT_EQ(server.requests().at(0).header("Authorization"), "Bearer t");
//
// Answers are looked up per method and exact path: first the queue of canned answers of that
// route (consumed in order), then its handler, then the fallback (404 with an error body).
// Misbehaving answers for time-out and cancellation tests: `stallHeaders` (no answer until
// release() or stop()), `delay`, `dropAfter` (announce the whole body, send a prefix, close the
// connection) and `stallBodyAfter` (send a prefix, then hang). stop() is prompt in every case:
// it releases stalled answers and closes every connection, idle keep-alive ones included.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace inkfold::testkit {

struct RecordedRequest {
  std::string method;
  std::string path;    // without the query, percent-decoded by the parser
  std::string target;  // the request target exactly as on the request line (what a strict router sees)
  std::string query;   // the raw text after "?", or empty
  std::vector<std::pair<std::string, std::string>> headers;  // exactly as sent, in order, empty values kept
  std::string body;    // raw bytes
  int connection = 0;  // the client's port: equal for requests on the same TCP connection

  bool hasHeader(std::string_view name) const;
  std::string header(std::string_view name) const;  // first value, or empty
};

struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";  // empty: no Content-Type header
  std::vector<std::pair<std::string, std::string>> headers;

  std::chrono::milliseconds delay{0};   // wait this long before answering (cut short by release()/stop())
  bool stallHeaders = false;            // never answer until release() or stop()
  std::optional<size_t> dropAfter;      // send only this many body bytes, then close
  std::optional<size_t> stallBodyAfter; // send this many body bytes, then hang until release()/stop()

  static Reply json(int status, std::string body);
  static Reply empty(int status);  // no body, no Content-Type
  static Reply text(int status, std::string body, std::string contentType = "text/plain");
  // {"error":{"code":code,"message":message}}
  static Reply apiError(int status, std::string_view code, std::string_view message);
};

class TestServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  TestServer();   // listening when constructed
  ~TestServer();  // stop()
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:<port>"

  void route(std::string method, std::string path, Handler handler);
  void enqueue(std::string method, std::string path, Reply reply);
  void setFallback(Handler handler);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requestsTo(std::string_view method, std::string_view path) const;
  void clearRequests();
  // TCP connections accepted since start.
  size_t connectionsAccepted() const;
  // Waits until at least `n` requests have arrived (their heads and bodies read); false on time-out.
  bool waitForRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Lets stalled answers go on (a stalled head gets its answer, a stalled body is cut off).
  void release();
  // Closes the listener and every connection; stalled answers end at once. Idempotent.
  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace inkfold::testkit
