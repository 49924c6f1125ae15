// The dashboard's routes and its server, over real loopback connections.
#include "dashboard/dashboard.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "dashboard/dashboard_server.hpp"
#include "testkit/raw_http.hpp"

namespace inkfold {
namespace {

using namespace std::chrono_literals;
using testkit::RawConnection;

// The response header is compared with this text in full, so a change in the order or spacing of
// the directives fails the page test as well. The two adjacent literals join into one string,
// which needs the space after the last semicolon of the first.
constexpr std::string_view kCsp =
    "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; connect-src 'self'; "
    "base-uri 'none'; frame-ancestors 'none'";

// Snapshot sources that record their calls in order.
struct Sources {
  // Guards `calls`, which the server's threads append to while the test thread may be reading it.
  std::mutex mu;
  std::vector<std::string> calls;
  // The tests set `runtime` and `history` before they start the server and leave them alone
  // afterwards, because they assign them without taking `mu`.
  Json runtime = Json::object();
  Json history = Json::object();
  // Atomic because a test flips it while the server is running and its threads read it.
  std::atomic<bool> failHistory{false};

  // Both lambdas capture `this`, so a Sources object must outlive every server built from its
  // handler. The tests get this by declaring `sources` before `server`, since locals are destroyed
  // in reverse order.
  DashboardHandler handler() {
    return DashboardHandler(
        [this] {
          std::lock_guard lock(mu);
          calls.push_back("runtime");
          return runtime;
        },
        [this] {
          std::lock_guard lock(mu);
          calls.push_back("history");
          // The throw comes after the call is recorded, so a failed history call still counts in
          // `calls`. The lock guard releases the mutex as the exception leaves.
          if (failHistory) throw std::runtime_error("history unavailable");
          // History is handed over as finished JSON text, while the runtime source returns a Json
          // value.
          return std::make_shared<const std::string>(dumpJson(history));
        });
  }
  size_t callCount() {
    std::lock_guard lock(mu);
    return calls.size();
  }
};

// Starts a server on a port picked by the system, so tests never compete for a fixed one; they
// read the number back through `port()`. A port set by the caller is overwritten. Returns null
// after recording a failure, which is why callers follow with ASSERT_TRUE before using the
// pointer.
std::unique_ptr<DashboardServer> startServer(const DashboardHandler& handler, DashboardServerOptions options = {}) {
  options.port = 0;
  auto server = DashboardServer::start(handler, std::move(options));
  // The streamed message is evaluated only when the expectation fails, so `error()` is not called
  // on a successful result.
  EXPECT_TRUE(server.has_value()) << server.error().message();
  return server ? std::move(*server) : nullptr;
}

std::string request(const std::string& method, const std::string& path, int port, const std::string& extra = "") {
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra + "\r\n";
}

// The snapshot path has to match exactly: with a trailing slash, or cut down to "/api", it gets
// the page. A query string does not change the route.
TEST(DashboardRoutesTest, PageForEveryPathButTheSnapshot) {
  Sources sources;
  auto server = startServer(sources.handler());
  ASSERT_TRUE(server);
  struct Case {
    std::string method, path;
  } cases[] = {{"GET", "/"},        {"GET", "/index.html"},       {"GET", "/api/snapshot/"},
               {"GET", "/api"},     {"GET", "/?x=1"},             {"HEAD", "/"},
               {"HEAD", "/a/b/c"}};
  // All cases share one connection, so a wrong body length in one answer would upset the reading
  // of the next.
  RawConnection conn(server->port());
  ASSERT_TRUE(conn.connected());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // The last argument marks a HEAD exchange. Its answer announces the page's full length but
    // sends no body, so a reader trusting Content-Length would wait for bytes that never come.
    auto res = conn.roundTrip(request(c.method, c.path, server->port()), c.method == "HEAD");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->headers.count("content-type"), 1u);
    EXPECT_EQ(res->header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(res->header("cache-control"), "no-store");
    EXPECT_EQ(res->headers.count("content-security-policy"), 1u);
    EXPECT_EQ(res->header("content-security-policy"), kCsp);
    EXPECT_EQ(res->header("content-length"), std::to_string(k_embedded_page_html.size()));
    if (c.method == "GET") {
      EXPECT_EQ(res->body, k_embedded_page_html);
    }
  }
  // A HEAD answer carries no body: the next answer on the connection starts right after it.
  EXPECT_EQ(sources.callCount(), 0u);
}

TEST(DashboardRoutesTest, SnapshotDocumentOrderEscapesAndLineFeed) {
  Sources sources;
  sources.runtime = Json{{"node_name", "<b>A&B</b>"}, {"active_tasks", 2}};
  sources.history = Json{{"total_completed", 3}, {"recent", nullptr}};
  auto server = startServer(sources.handler());
  ASSERT_TRUE(server);
  RawConnection conn(server->port());
  auto res = conn.roundTrip(request("GET", "/api/snapshot?t=1", server->port()));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->header("content-type"), "application/json");
  EXPECT_EQ(res->header("cache-control"), "no-store");
  EXPECT_EQ(res->headers.count("content-security-policy"), 0u);
  EXPECT_EQ(res->body,
            "{\"history\":{\"total_completed\":3,\"recent\":null},"
            "\"runtime\":{\"node_name\":\"\\u003cb\\u003eA\\u0026B\\u003c/b\\u003e\",\"active_tasks\":2}}\n");
  // Compared before the HEAD request below, so the list holds only the calls made for the one GET.
  EXPECT_EQ(sources.calls, (std::vector<std::string>{"runtime", "history"}));

  auto head = conn.roundTrip(request("HEAD", "/api/snapshot", server->port()), true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("content-length"), std::to_string(res->body.size()));
}

// Both requests use the same connection: a throwing source must cost one 500 answer, not the
// connection or the server.
TEST(DashboardRoutesTest, FailingSourceGives500AndTheServerGoesOn) {
  Sources sources;
  auto server = startServer(sources.handler());
  ASSERT_TRUE(server);
  RawConnection conn(server->port());
  sources.failHistory = true;
  auto bad = conn.roundTrip(request("GET", "/api/snapshot", server->port()));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 500);
  sources.failHistory = false;
  auto good = conn.roundTrip(request("GET", "/api/snapshot", server->port()));
  ASSERT_TRUE(good);
  EXPECT_EQ(good->status, 200);
}

// The method is judged before the path, so an unknown path such as "/elsewhere" gets 405 too.
TEST(DashboardRoutesTest, OtherMethodsGet405WithoutTouchingTheSources) {
  Sources sources;
  auto server = startServer(sources.handler());
  ASSERT_TRUE(server);
  struct Case {
    std::string method, path, extra;
  } cases[] = {{"POST", "/", ""},
               {"POST", "/api/snapshot", ""},
               {"PUT", "/elsewhere", ""},
               {"DELETE", "/api/snapshot", ""},
               {"PATCH", "/", ""},
               {"OPTIONS", "/api/snapshot", ""},
               {"POST", "/api/snapshot", "Content-Length: 5\r\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.extra);
    // A new connection for each case, since the case with a body ends with the server closing it.
    RawConnection conn(server->port());
    std::string req = request(c.method, c.path, server->port(), c.extra);
    // "GET /" is exactly the 5 bytes that the Content-Length line announces.
    if (!c.extra.empty()) req += "GET /";  // a body that looks like a request
    auto res = conn.roundTrip(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 405);
    EXPECT_EQ(res->header("allow"), "GET, HEAD");
    EXPECT_EQ(res->headers.count("content-security-policy"), 0u);
    if (!c.extra.empty()) {
      // The unread body must not be taken for a next request.
      EXPECT_EQ(res->header("connection"), "close");
      EXPECT_TRUE(conn.closedWithin(2s));
    }
  }
  EXPECT_EQ(sources.callCount(), 0u);
}

TEST(DashboardRoutesTest, OnlyTheLoopbackListenerNameIsAnswered) {
  Sources sources;
  auto server = startServer(sources.handler());
  ASSERT_TRUE(server);
  const std::string port = std::to_string(server->port());
  struct Case {
    std::string hostLines;
    int status;
  } cases[] = {
      {"Host: 127.0.0.1:" + port + "\r\n", 200},
      {"Host: localhost:" + port + "\r\n", 200},
      {"Host: LocalHost:" + port + "\r\n", 200},
      {"Host: attacker.example:" + port + "\r\n", 403},
      {"Host: attacker.example\r\n", 403},
      {"Host: localhost\r\n", 403},
      {"Host: 127.0.0.1\r\n", 403},
      {"Host: 127.0.0.1:1" + port + "\r\n", 403},
      {"Host: 127.0.0.2:" + port + "\r\n", 403},
      {"Host: localhost." + port + "\r\n", 403},
      {"", 403},
      {"Host: 127.0.0.1:" + port + "\r\nHost: attacker.example\r\n", 403},
  };
  // Three rows expect 200, and each asks for the snapshot once; with two source calls per snapshot
  // that makes 6. The refused rows must add none.
  for (const auto& c : cases) {
    for (std::string path : {"/", "/api/snapshot"}) {
      SCOPED_TRACE(c.hostLines + path);
      RawConnection conn(server->port());
      // Written out by hand because `request` would add a valid Host line of its own.
      auto res = conn.roundTrip("GET " + path + " HTTP/1.1\r\n" + c.hostLines + "\r\n");
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, c.status);
      if (c.status == 403) {
        EXPECT_EQ(res->body.find("INKFOLD"), std::string::npos);
      }
    }
  }
  // Two accepted names times one snapshot each, two calls per snapshot.
  EXPECT_EQ(sources.callCount(), 3u * 2u);
}

TEST(DashboardServerTest, SlowHeadersAreCutAtTheHeaderDeadline) {
  Sources sources;
  DashboardServerOptions options;
  // At one byte per 50 ms, only about six bytes are out when this limit expires.
  options.readHeaderTimeout = 300ms;
  auto server = startServer(sources.handler(), options);
  ASSERT_TRUE(server);
  RawConnection conn(server->port());
  ASSERT_TRUE(conn.connected());
  // One byte every 50 ms: each read is quick, only the whole header is late. The server must
  // cut the connection long before the 60 bytes (3 s) are out.
  const std::string req = request("GET", "/api/snapshot", server->port(), "X-Padding: aaaaaaaaaaaaaaaaaaaaaa\r\n");
  // The loop sends at most 60 bytes, so this guarantees that the head is never completed and a
  // close can't come from an answered request.
  ASSERT_GT(req.size(), 60u);
  bool cut = false;
  for (size_t i = 0; i < 60 && !cut; ++i) {
    if (!conn.send(req.substr(i, 1))) cut = true;
    // Also sets the pace: while the connection stays open, this waits out the 50 ms before the
    // next byte.
    if (!cut && conn.closedWithin(50ms)) cut = true;
  }
  EXPECT_TRUE(cut);
  EXPECT_EQ(sources.callCount(), 0u);
  // A silent new connection is held no longer than the header deadline either.
  RawConnection silent(server->port());
  EXPECT_TRUE(silent.closedWithin(3s));
}

TEST(DashboardServerTest, IdleKeepAliveConnectionIsClosedAfterTheIdleLimit) {
  Sources sources;
  DashboardServerOptions options;
  options.idleTimeout = 200ms;
  auto server = startServer(sources.handler(), options);
  ASSERT_TRUE(server);
  RawConnection conn(server->port());
  auto res = conn.roundTrip(request("GET", "/api/snapshot", server->port()));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The 3 s allowance is far above the 200 ms set here but well below the default 30 s idle limit,
  // so passing shows that the option took effect.
  EXPECT_TRUE(conn.closedWithin(3s));
}

// Six clients with 150 requests each must give 900 good answers and exactly 1800 source calls, so
// no request may be dropped, and each one reads both sources afresh.
TEST(DashboardServerTest, FloodOfSnapshotRequests) {
  Sources sources;
  sources.history = Json{{"total_completed", 1}};
  auto server = startServer(sources.handler());
  ASSERT_TRUE(server);
  constexpr int kClients = 6;
  constexpr int kRequests = 150;
  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    // `i` is captured by value because the loop changes it while the threads run. The rest is
    // captured by reference, which holds because all threads are joined before those locals go
    // away.
    clients.emplace_back([&, i] {
      httplib::Client client("127.0.0.1", server->port());
      client.set_keep_alive(i % 2 == 0);  // half reuse one connection, half open one per request
      client.set_read_timeout(5, 0);
      for (int n = 0; n < kRequests; ++n) {
        auto res = client.Get("/api/snapshot");
        // A failed request is merely not counted, and the total checked after the joins then falls
        // short of 900.
        if (!res || res->status != 200) continue;
        auto doc = parseJson(res->body);
        if (doc && (*doc)["history"]["total_completed"] == 1) ++ok;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok.load(), kClients * kRequests);
  EXPECT_EQ(sources.callCount(), 2u * kClients * kRequests);
}

TEST(DashboardServerTest, ConnectionThreadsAreBoundedAndMadeAgainAfterTheyEnd) {
  Sources sources;
  DashboardServerOptions options;
  options.connectionThreads = 2;
  options.threadLinger = 50ms;
  auto server = startServer(sources.handler(), options);
  ASSERT_TRUE(server);
  const int port = server->port();
  // The second round runs after every thread has ended for want of work: the limit must count
  // only the threads that still exist.
  for (const char* round : {"first threads", "after the threads ended"}) {
    SCOPED_TRACE(round);
    {
      // Held by pointer so that it can be closed in the middle of the scope, while `second` stays
      // open.
      auto first = std::make_unique<RawConnection>(port);
      RawConnection second(port);
      // The two full exchanges make sure that both threads are taken before the third connection
      // arrives.
      ASSERT_TRUE(first->roundTrip(request("GET", "/", port)));
      ASSERT_TRUE(second.roundTrip(request("GET", "/", port)));
      // Both threads serve open keep-alive connections, so a third connection waits for one.
      RawConnection third(port);
      ASSERT_TRUE(third.send(request("GET", "/api/snapshot", port)));
      // Running out of time here leaves the request pending; the later read on the same connection
      // collects its answer once closing `first` frees a thread.
      EXPECT_FALSE(third.readResponse(false, 300ms).has_value());
      first.reset();
      auto res = third.readResponse();
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 200);
      auto again = second.roundTrip(request("GET", "/api/snapshot", port));
      ASSERT_TRUE(again);
      EXPECT_EQ(again->status, 200);
    }
    // Every connection is closed: each thread ends once `threadLinger` passes without work.
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_TRUE(server->shutdown(Clock::now() + 2s).has_value());
}

TEST(DashboardServerTest, ShutdownClosesIdleKeepAliveConnectionsAtOnce) {
  Sources sources;
  std::promise<Status> served;
  DashboardServerOptions options;  // the real 30 s idle limit
  // `served` is declared before the server, so it outlives the callback that refers to it. A
  // promise accepts one value only, so the callback has to run once even though shutdown is called
  // twice.
  options.onServeEnd = [&](const Status& s) { served.set_value(s); };
  auto server = startServer(sources.handler(), options);
  ASSERT_TRUE(server);
  RawConnection idle(server->port());
  auto res = idle.roundTrip(request("GET", "/", server->port()));
  ASSERT_TRUE(res);
  RawConnection fresh(server->port());  // connected, nothing sent yet
  ASSERT_TRUE(fresh.connected());
  std::this_thread::sleep_for(50ms);    // let the server take both connections up

  // Within the 3 s deadline, not after the 30 s idle limit.
  auto status = server->shutdown(Clock::now() + 3s);
  EXPECT_TRUE(status.has_value()) << status.error().message();
  EXPECT_TRUE(idle.closedWithin(1s));
  EXPECT_TRUE(fresh.closedWithin(1s));
  auto result = served.get_future();
  // Waits with a limit before `get`, so a callback that never runs fails the test instead of
  // hanging it.
  ASSERT_EQ(result.wait_for(1s), std::future_status::ready);
  EXPECT_TRUE(result.get().has_value());
  // The listener is gone.
  RawConnection late(server->port());
  // Either outcome is accepted: the connect is refused, or it succeeds but no answer comes.
  EXPECT_FALSE(late.connected() && late.roundTrip(request("GET", "/", server->port())).has_value());
  EXPECT_TRUE(server->shutdown(Clock::now() + 1s).has_value());  // again: nothing left to do
}

// The runtime source blocks until the test releases it, which holds a request in progress while
// shutdown runs. Released after 100 ms against a 3 s deadline, the client still gets its 200; left
// blocked past a 100 ms deadline, shutdown reports the deadline error and the connection is
// closed.
TEST(DashboardServerTest, ShutdownLetsARequestInProgressFinishOrCutsItAtTheDeadline) {
  for (bool releaseInTime : {true, false}) {
    SCOPED_TRACE(releaseInTime ? "finishes" : "cut at deadline");
    // Made anew in each round, because a promise can be set only once.
    std::promise<void> entered, release;
    auto releaseFuture = release.get_future().share();
    DashboardHandler handler(
        [&] {
          entered.set_value();
          releaseFuture.wait();
          return Json::object();
        },
        [] { return std::make_shared<const std::string>("{}"); });
    auto server = startServer(handler);
    ASSERT_TRUE(server);
    RawConnection conn(server->port());
    ASSERT_TRUE(conn.send(request("GET", "/api/snapshot", server->port())));
    // Shutdown must not start until the request is inside the source; earlier, it might find a
    // connection with nothing in progress.
    entered.get_future().wait();

    std::thread releaser;
    if (releaseInTime) {
      // The release needs its own thread because `shutdown` blocks this one until the request is
      // done.
      releaser = std::thread([&] {
        std::this_thread::sleep_for(100ms);
        release.set_value();
      });
      auto status = server->shutdown(Clock::now() + 3s);
      EXPECT_TRUE(status.has_value());
      auto res = conn.readResponse();
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 200);
      EXPECT_TRUE(conn.closedWithin(1s));
      releaser.join();
    } else {
      auto status = server->shutdown(Clock::now() + 100ms);
      ASSERT_FALSE(status.has_value());
      EXPECT_TRUE(status.error().is(errDeadlineExceeded()));
      EXPECT_TRUE(conn.closedWithin(1s));
      // Must come before `server.reset()`, whose join would otherwise wait forever for the thread
      // blocked in the source.
      release.set_value();
    }
    server.reset();  // joins every thread
  }
}

TEST(DashboardServerTest, PortInUseIsTheBindError) {
  Sources sources;
  auto first = startServer(sources.handler());
  ASSERT_TRUE(first);
  DashboardServerOptions options;
  options.port = first->port();
  // Calls `start` directly, since `startServer` would replace the occupied port with 0.
  auto second = DashboardServer::start(sources.handler(), options);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(),
            "listen tcp 127.0.0.1:" + std::to_string(first->port()) + ": bind: address already in use");
  // The first server still answers alone.
  RawConnection conn(first->port());
  auto res = conn.roundTrip(request("GET", "/", first->port()));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

}  // namespace
}  // namespace inkfold

namespace inkfold {
namespace {

// Calls the handler without a server. An empty engine function leaves the "engine" member out
// altogether rather than writing null; a given one puts it ahead of history and runtime, with the
// same HTML escapes in its text.
TEST(DashboardEngineTest, SnapshotCarriesTheEngineReadinessFirstWhenGiven) {
  auto runtime = [] { return Json{{"node_name", "n"}}; };
  auto history = [] { return std::make_shared<const std::string>(R"({"today":{}})"); };
  struct Case {
    const char* name;
    std::function<Json()> engine;
    std::string want;
  };
  const Case cases[] = {
      {"without a source", nullptr, "{\"history\":{\"today\":{}},\"runtime\":{\"node_name\":\"n\"}}\n"},
      {"preparing", [] { return Json{{"state", "preparing"}, {"message", ""}}; },
       "{\"engine\":{\"state\":\"preparing\",\"message\":\"\"},\"history\":{\"today\":{}},\"runtime\":{\"node_name\":"
       "\"n\"}}\n"},
      {"unhealthy with its reason, escaped for HTML",
       [] { return Json{{"state", "unhealthy"}, {"message", "<CUDA out of memory>"}}; },
       "{\"engine\":{\"state\":\"unhealthy\",\"message\":\"\\u003cCUDA out of memory\\u003e\"},\"history\":{\"today\":"
       "{}},\"runtime\":{\"node_name\":\"n\"}}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DashboardHandler handler(runtime, history, c.engine);
    EXPECT_EQ(handler.snapshotDocument(), c.want);
    // Parses a second, freshly built document, which shows that the joined parts form valid JSON
    // and that the handler can be asked repeatedly.
    EXPECT_TRUE(Json::parse(handler.snapshotDocument()).is_object());
  }
}

}  // namespace
}  // namespace inkfold
