// The libcurl transport against a real local server: streamed bodies both ways, ranges,
// redirects, the response-header limit, cancellation, and errors that name the request.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "net/http.hpp"
#include "testkit/test_server.hpp"

namespace inkfold {
namespace {

using testkit::RecordedRequest;
using testkit::Reply;
using testkit::TestServer;
using namespace std::chrono_literals;

class HttpTest : public ::testing::Test {
 protected:
  static std::shared_ptr<HttpTransport> make(std::chrono::milliseconds headerLimit) {
    HttpSettings s;
    s.responseHeaderTimeout = headerLimit;
    return std::make_shared<HttpTransport>(s);
  }
  TestServer server;
  std::shared_ptr<HttpTransport> http = make(10s);
  Context ctx = Context::background();

  HttpRequest get(std::string path) {
    HttpRequest r;
    r.url = server.url() + path;
    return r;
  }
};

TEST(HttpUrlTest, ErrorTextsHideSignaturesAndPasswords) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://store/b/k?X-Amz-Signature=secret&X-Amz-Credential=c", "https://store/b/k?REDACTED"},
      {"http://user:pa55@host:8080/p", "http://user:xxxxx@host:8080/p"},
      {"http://user@host/p#frag", "http://user@host/p"},
      {"http://127.0.0.1:9/api/v1/nodes/register", "http://127.0.0.1:9/api/v1/nodes/register"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactUrl(c.url), c.want) << c.url;
  EXPECT_EQ(rangeFrom(1048576), "bytes=1048576-");
}

TEST_F(HttpTest, StreamsARangedDownloadToTheSink) {
  const std::string object(3 * 1024 * 1024, 'o');
  server.route("GET", "/in.pdf", [&](const RecordedRequest& r) {
    Reply reply = Reply::text(206, object.substr(1048576), "application/pdf");
    if (r.header("Range") != "bytes=1048576-") reply.status = 416;
    return reply;
  });
  HttpRequest req = get("/in.pdf");
  req.headers.emplace_back("Range", rangeFrom(1048576));
  size_t received = 0, chunks = 0;
  int statusSeenFirst = 0;
  req.onHeaders = [&](const HttpResponseHead& head) {
    statusSeenFirst = head.status;
    return true;
  };
  req.onBody = [&](std::string_view chunk) -> Result<bool> {
    EXPECT_EQ(statusSeenFirst, 206);  // the head comes before any byte of the body
    received += chunk.size();
    ++chunks;
    return true;
  };
  auto r = http->send(ctx, std::move(req));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 206);
  EXPECT_EQ(r->header("content-type"), "application/pdf");
  EXPECT_EQ(received, object.size() - 1048576);
  EXPECT_GT(chunks, 1u);
  EXPECT_TRUE(r->body.empty());
}

TEST_F(HttpTest, CallersDecideHowMuchBodyToRead) {
  server.route("GET", "/big", [](const RecordedRequest&) { return Reply::text(200, std::string(1 << 20, 'b')); });
  server.route("GET", "/missing", [](const RecordedRequest&) { return Reply::text(404, std::string(1 << 20, 'm')); });

  HttpRequest capped = get("/big");
  capped.bodyLimit = 1000;
  auto a = http->send(ctx, std::move(capped));
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->body.size(), 1000u);
  EXPECT_TRUE(a->bodyTruncated);

  HttpRequest skipped = get("/missing");
  skipped.onHeaders = [](const HttpResponseHead& head) { return head.status < 300; };
  auto b = http->send(ctx, std::move(skipped));
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->status, 404);
  EXPECT_TRUE(b->bodySkipped);
  EXPECT_TRUE(b->body.empty());

  size_t seen = 0;
  HttpRequest stopped = get("/big");
  stopped.onBody = [&](std::string_view chunk) -> Result<bool> {
    seen += chunk.size();
    return seen < 5000;
  };
  auto c = http->send(ctx, std::move(stopped));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE(c->bodyTruncated);
  EXPECT_LT(seen, size_t{1} << 20);

  const Error diskFull("write report.pdf.part: no space left on device");
  HttpRequest failing = get("/big");
  failing.onBody = [&](std::string_view) -> Result<bool> { return fail(diskFull); };
  auto d = http->send(ctx, std::move(failing));
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().is(diskFull));
}

TEST_F(HttpTest, RequestBodiesStreamWithTheirLength) {
  server.route("PUT", "/part", [](const RecordedRequest& r) { return Reply::text(200, std::to_string(r.body.size())); });
  const int64_t length = 300 * 1024 + 7;
  int64_t given = 0;
  HttpBody body = HttpBody::fromReader(length, [&](char* buffer, size_t size) -> Result<size_t> {
    size_t n = std::min<size_t>(size, static_cast<size_t>(length - given));
    std::fill_n(buffer, n, static_cast<char>('a' + given % 26));
    given += static_cast<int64_t>(n);
    return n;
  });
  HttpRequest put = get("/part");
  put.method = "PUT";
  put.headers.emplace_back("Content-Type", "");
  put.body = std::move(body);
  auto r = http->send(ctx, std::move(put));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, std::to_string(length));
  auto got = server.requests().at(0);
  EXPECT_EQ(got.header("Content-Length"), std::to_string(length));
  EXPECT_FALSE(got.hasHeader("Transfer-Encoding"));
  EXPECT_FALSE(got.hasHeader("Expect"));
  EXPECT_TRUE(got.hasHeader("Content-Type"));
  EXPECT_EQ(got.header("Content-Type"), "");

  // A body source that fails, or ends early, stops the request with that error.
  const Error unreadable("read output.zip: input/output error");
  HttpRequest broken = get("/part");
  broken.method = "PUT";
  broken.body = HttpBody::fromReader(10, [&](char*, size_t) -> Result<size_t> { return fail(unreadable); });
  auto b = http->send(ctx, std::move(broken));
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().is(unreadable));

  HttpRequest shortBody = get("/part");
  shortBody.method = "PUT";
  shortBody.body = HttpBody::fromReader(10, [](char*, size_t) -> Result<size_t> { return size_t{0}; });
  auto s = http->send(ctx, std::move(shortBody));
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("request body ended after 0 of 10 bytes"), std::string::npos);
}

TEST_F(HttpTest, FollowsAtMostTenRedirects) {
  server.setFallback([](const RecordedRequest& r) {
    int n = std::stoi(r.path.substr(std::string("/hop/").size()));
    if (n == 0) return Reply::text(200, "arrived");
    Reply hop = Reply::empty(302);
    hop.headers.emplace_back("Location", "/hop/" + std::to_string(n - 1));
    return hop;
  });
  auto ten = http->send(ctx, get("/hop/10"));
  ASSERT_TRUE(ten) << ten.error().message();
  EXPECT_EQ(ten->status, 200);
  EXPECT_EQ(ten->body, "arrived");

  auto eleven = http->send(ctx, get("/hop/11"));
  ASSERT_FALSE(eleven);
  EXPECT_TRUE(eleven.error().message().starts_with("Get \"" + server.url() + "/hop/11\": ")) << eleven.error().message();
}

TEST_F(HttpTest, HeaderLimitCoversTheWaitNotTheUploadOrTheBody) {
  auto quick = make(150ms);
  Reply stalled = Reply::text(200, "late");
  stalled.stallHeaders = true;
  server.enqueue("GET", "/stall", stalled);
  auto a = quick->send(ctx, get("/stall"));
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().is(errResponseHeaderTimeout()));

  // An upload slower than the limit is fine: the limit starts once the body is sent. (A limit
  // of its own, with room for a slow sanitizer build to answer once the body is in.)
  auto roomy = make(1s);
  server.route("PUT", "/slow-upload", [](const RecordedRequest& r) { return Reply::text(200, r.body); });
  int pieces = 0;
  HttpRequest put = get("/slow-upload");
  put.method = "PUT";
  put.body = HttpBody::fromReader(3, [&](char* buffer, size_t) -> Result<size_t> {
    std::this_thread::sleep_for(450ms);
    buffer[0] = static_cast<char>('0' + pieces++);
    return size_t{1};
  });
  auto b = roomy->send(ctx, std::move(put));
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->body, "012");

  // A body that stalls after the head is limited only by the caller's context.
  Reply slowBody = Reply::text(200, std::string(1000, 's'));
  slowBody.stallBodyAfter = 10;
  server.enqueue("GET", "/slow-body", slowBody);
  auto [limited, cancel] = Context::withTimeout(ctx, 500ms);
  auto c = quick->send(limited, get("/slow-body"));
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(errDeadlineExceeded())) << c.error().message();
  EXPECT_FALSE(c.error().is(errResponseHeaderTimeout()));
}

TEST_F(HttpTest, CancellingMidBodyAbortsAtOnce) {
  Reply slowBody = Reply::text(200, std::string(100000, 's'));
  slowBody.stallBodyAfter = 5000;
  server.enqueue("GET", "/file", slowBody);
  auto [callCtx, cancel] = Context::withCancel(ctx);
  std::promise<void> firstBytes;
  size_t received = 0;
  HttpRequest req = get("/file");
  req.onBody = [&](std::string_view chunk) -> Result<bool> {
    if (received == 0) firstBytes.set_value();
    received += chunk.size();
    return true;
  };
  auto call = std::async(std::launch::async, [&, c = callCtx] { return http->send(c, std::move(req)); });
  firstBytes.get_future().wait();
  cancel();
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errCanceled()));
  EXPECT_EQ(r.error().message(), "Get \"" + server.url() + "/file\": context canceled");
  EXPECT_GT(received, 0u);
  EXPECT_LT(received, 100000u);

  // The transport keeps working for everyone else.
  server.route("GET", "/ok", [](const RecordedRequest&) { return Reply::text(200, "fine"); });
  auto after = http->send(ctx, get("/ok"));
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->body, "fine");
}

TEST_F(HttpTest, AnEndedContextSendsNothing) {
  auto [ended, cancel] = Context::withCancel(ctx);
  cancel();
  auto r = http->send(ended, get("/never"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errCanceled()));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpTest, DroppedConnectionsAndBadRequestsAreErrors) {
  Reply cut = Reply::text(200, std::string(10000, 'c'));
  cut.dropAfter = 1000;
  server.enqueue("GET", "/cut", cut);
  auto a = http->send(ctx, get("/cut?sig=secret"));
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().message().starts_with("Get \"" + server.url() + "/cut?REDACTED\": ")) << a.error().message();
  EXPECT_EQ(a.error().message().find("secret"), std::string::npos);

  HttpRequest injected = get("/x");
  injected.headers.emplace_back("X-Evil", "a\r\nInjected: yes");
  auto b = http->send(ctx, std::move(injected));
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().message().find("invalid header field value for \"X-Evil\""), std::string::npos);

  HttpRequest ftp;
  ftp.url = "ftp://127.0.0.1/file";
  EXPECT_FALSE(http->send(ctx, std::move(ftp)));
  EXPECT_TRUE(server.requests().size() == 1u);  // only /cut reached the server
}

TEST(TestServerTest, StopsPromptlyWithIdleAndStalledConnections) {
  auto server = std::make_unique<TestServer>();
  server->route("GET", "/a", [](const RecordedRequest&) { return Reply::text(200, "a"); });
  Reply stalled = Reply::text(200, "never");
  stalled.stallHeaders = true;
  server->enqueue("GET", "/stall", stalled);
  // Two pools, so the stalled request cannot take the idle connection.
  auto idlePool = std::make_shared<HttpTransport>();
  auto stalledPool = std::make_shared<HttpTransport>();
  HttpRequest a;
  a.url = server->url() + "/a";
  ASSERT_TRUE(idlePool->send(Context::background(), a));  // leaves an idle keep-alive connection
  HttpRequest s;
  s.url = server->url() + "/stall";
  auto pending = std::async(std::launch::async, [&] { return stalledPool->send(Context::background(), s); });
  ASSERT_TRUE(server->waitForRequests(2));
  server->stop();  // returns although one connection idles and one answer is stalled
  auto r = pending.get();
  EXPECT_FALSE(r.has_value() && r->status == 200);
  EXPECT_EQ(server->connectionsAccepted(), 2u);
}

}  // namespace
}  // namespace inkfold
