// The FaultProxy itself: each action does to the bytes what it says, per connection in plan
// order, and stop() is prompt with stalled and idle connections open.
#include "testkit/fault_proxy.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "testkit/sockets.hpp"
#include "testkit/test_server.hpp"

namespace inkfold::testkit {
namespace {

using namespace std::chrono_literals;
using Kind = FaultAction::Kind;

// Sends `request` on a new connection and collects what comes back until the proxy closes the
// connection or `limit` passes; `closed` says which.
struct Exchange {
  std::string received;
  // Set when a read returns zero or less, so an orderly close and a reset both count. It stays
  // false on a time-out, a failed poll or a failed connect.
  bool closed = false;
};
Exchange exchange(int port, const std::string& request, std::chrono::milliseconds limit = 3s) {
  Exchange out;
  SocketHandle s = connectLoopback(port);
  if (s == kNoSocket) return out;
  (void)sendSome(s, request.data(), request.size(), kNoSignalFlag);
  // A single deadline covers the whole exchange. Each pass polls only for the time left, so an
  // answer that trickles in cannot stretch the wait beyond `limit`.
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (pollSocket(s, POLLIN, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    long n = recvSome(s, buf, sizeof buf);
    if (n <= 0) {
      out.closed = true;
      break;
    }
    out.received.append(buf, static_cast<size_t>(n));
  }
  closeSocket(s);
  return out;
}

// "Connection: close" asks the server to end the connection after its answer. exchange() reads
// until the end, so a connection kept alive would run into `limit` and leave `closed` false.
const std::string kGet = "GET /doc HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

TEST(FaultProxyTest, EachActionShapesTheBytesOfItsConnection) {
  TestServer server;
  const std::string body(10000, 'b');
  server.route("GET", "/doc", [&](const RecordedRequest&) { return Reply::text(200, body); });
  server.route("POST", "/upload", [&](const RecordedRequest&) { return Reply::text(200, "stored"); });
  FaultProxy proxy(server.port());

  struct Case {
    const char* name;
    FaultAction action;
    std::string request;
    size_t answerBytes;  // what reaches the client
    bool serverSeesRequest;
  };
  // The head is 83 bytes long and the body 5000. A cut after 2100 request bytes therefore lets
  // 2017 body bytes through, and the server never gets a complete request to record.
  const std::string post = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5000\r\nConnection: close\r\n\r\n" +
                           std::string(5000, 'u');
  std::vector<Case> cases = {
      {"pass", FaultAction::pass(), kGet, 0, true},
      {"late first byte", FaultAction::delayFirstByte(50ms), kGet, 0, true},
      {"answer cut", FaultAction::cutAfter(1234), kGet, 1234, true},
      {"request cut mid-body", FaultAction::cutAfter(100 + 2000, FaultAction::Stream::kRequest), post, 0, false},
      {"garbage", FaultAction::answerGarbage("NOT HTTP\x01\x02"), kGet, 10, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // Forgets the requests of earlier cases, so the count checked below is 0 or 1 for this case
    // alone.
    server.clearRequests();
    proxy.plan(c.action);
    auto got = exchange(proxy.port(), c.request);
    EXPECT_TRUE(got.closed);
    // The proxy keeps the entries of all earlier cases, so case i needs i + 1 ended connections
    // and reads entry i. A failure here ends the test before at(i) could throw.
    ASSERT_TRUE(proxy.waitForClosed(i + 1));
    auto rec = proxy.connections().at(i);
    EXPECT_EQ(rec.kind, c.action.kind);
    EXPECT_EQ(rec.request.substr(0, 5), c.request.substr(0, 5));
    EXPECT_EQ(server.requests().size(), c.serverSeesRequest ? 1u : 0u);
    switch (c.action.kind) {
      case Kind::kPass:
      case Kind::kDelayFirstByte:
        EXPECT_TRUE(got.received.starts_with("HTTP/1.1 200"));
        EXPECT_TRUE(got.received.ends_with(body));
        // answerBytes counts the whole stream, status line and headers included, not just the
        // 10000 body bytes.
        EXPECT_EQ(rec.answerBytes, got.received.size());
        break;
      case Kind::kCut:
        EXPECT_TRUE(rec.faultApplied);
        EXPECT_EQ(got.received.size(), c.answerBytes);
        if (c.action.stream == FaultAction::Stream::kRequest) {
          EXPECT_EQ(rec.requestBytes, 2100u);
        }
        break;
      case Kind::kGarbage:
        EXPECT_EQ(got.received, "NOT HTTP\x01\x02");
        EXPECT_EQ(rec.request, kGet);
        break;
      // No row of the table stalls, because a stalled connection would not close by itself as the
      // loop expects. The next test covers stalls.
      case Kind::kStall:
        break;
    }
  }
}

TEST(FaultProxyTest, StallsHoldUntilReleasedAndStopIsPrompt) {
  TestServer server;
  server.route("GET", "/doc", [](const RecordedRequest&) { return Reply::text(200, std::string(10000, 'b')); });
  FaultProxy proxy(server.port());
  // The connections below run in plan order: `none` takes the stall at 0 bytes, `some` the one at
  // 500. Only the answer is held, so both requests still reach the server.
  proxy.plan(FaultAction::stallAfter(0));
  proxy.plan(FaultAction::stallAfter(500));

  // Nothing of the answer, then 500 bytes of it: neither connection ends by itself.
  auto none = exchange(proxy.port(), kGet, 300ms);
  EXPECT_FALSE(none.closed);
  EXPECT_TRUE(none.received.empty());
  std::thread released([&] {
    auto some = exchange(proxy.port(), kGet, 10s);
    EXPECT_TRUE(some.closed);
    EXPECT_EQ(some.received.size(), 500u);
  });
  // The first request was already counted, so the second proves that the other connection is open.
  // release() ends only the stalls of connections open at that moment; called too early, it would
  // leave `some` waiting for its 10 s limit.
  ASSERT_TRUE(server.waitForRequests(2));
  proxy.release();
  released.join();
  // stop() closes a stalled connection at once.
  proxy.setDefault(FaultAction::stallAfter(0));
  std::thread stalled([&] {
    auto got = exchange(proxy.port(), kGet, 10s);
    EXPECT_TRUE(got.closed);
    EXPECT_TRUE(got.received.empty());
  });
  ASSERT_TRUE(server.waitForRequests(3));
  proxy.stop();
  stalled.join();
  EXPECT_EQ(proxy.connections().size(), 3u);
}

TEST(FaultProxyTest, DropAllClosesOpenConnections) {
  TestServer server;
  // The proxy passes everything here and the server withholds its answer, so the client's
  // connection ends early only through dropAll().
  server.route("GET", "/doc", [](const RecordedRequest&) {
    Reply r = Reply::text(200, "x");
    r.stallHeaders = true;
    return r;
  });
  FaultProxy proxy(server.port());
  std::thread waiting([&] {
    auto got = exchange(proxy.port(), kGet, 10s);
    EXPECT_TRUE(got.closed);
    EXPECT_TRUE(got.received.empty());
  });
  ASSERT_TRUE(server.waitForRequests(1));
  proxy.dropAll();
  waiting.join();
  EXPECT_TRUE(proxy.waitForClosed(1));
  server.release();
}

}  // namespace
}  // namespace inkfold::testkit
