// APIClient against a real local server: every endpoint's request, answer decoding and its
// limits, error answers, the shared pool, time-outs and cancellation.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "api/client.hpp"
#include "testkit/http_date.hpp"
#include "testkit/test_server.hpp"

namespace inkfold {
namespace {

using testkit::Reply;
using testkit::TestServer;
using namespace std::chrono_literals;

// Builds a new HttpTransport on each call, so every caller gets a separate connection pool. Only
// the wait for response headers is set; the other HttpSettings keep their defaults. Tests that
// need a quick failure pass a short limit, such as 150ms, and the fixture passes 10s so that a
// slow machine does not trip it.
std::shared_ptr<HttpTransport> transportWithHeaderLimit(std::chrono::milliseconds limit) {
  HttpSettings s;
  s.responseHeaderTimeout = limit;
  return std::make_shared<HttpTransport>(s);
}

// Member order matters here: the client's initialiser reads `server` and `transport`, so both must
// be declared before it. Destruction runs in reverse, so the client and the transport go while the
// server is still there. GoogleTest builds a new fixture for each test, so queued replies and
// recorded requests do not carry over.
class ClientTest : public ::testing::Test {
 protected:
  TestServer server;
  // Each test has its own pool, so connection counts are its own.
  std::shared_ptr<HttpTransport> transport = transportWithHeaderLimit(10s);
  // The base address ends in two slashes on purpose. The tests expect targets such as
  // /coord/api/v1/..., so the client has to drop all trailing slashes before it appends a path.
  APIClient client{server.url() + "/coord//", transport};
  Context ctx = Context::background();

  // This token must appear as "Bearer node-tok" on the node and assignment calls. Registration
  // passes its own join token instead, and plain requests must not carry the token at all.
  void SetUp() override { client.SetNodeToken("node-tok"); }
};

// Runs one table through a single loop: each row queues an answer, makes one typed call, and the
// recorded request is then compared with the row. The answer is checked inside the row's `call`,
// because each endpoint returns a different type.
TEST_F(ClientTest, EveryEndpointSendsItsRecordWithTheRightHeaders) {
  // `path` leaves out the /coord prefix, which the loop adds. `body` is compared as a string, so
  // key order, nulls and left-out fields are all part of what is pinned.
  struct Case {
    const char* name;
    std::string path;
    std::string authorization;
    std::string body;  // empty: none, and no Content-Type
    std::string answer;
    std::function<Status()> call;
  };
  // The empty vector must be sent as [] and the nullopt capabilities as null, so the two kinds of
  // "nothing" stay distinct on the wire. The last field is an empty string and must not appear in
  // the body at all.
  HeartbeatRequest hb{2, std::vector<std::string>{}, "healthy", "healthy", RawJson{"{}"}, std::nullopt,
                      RawJson{"{}"}, "1.1.0", 1, RawJson{"{}"}, ""};
  RegisterNodeRequest reg{"s1", "pc", "auto", 1, std::nullopt, "configuration_required", RawJson{"{}"},
                          "1.1.0", RawJson{"{}"}, 1};
  // Zero values are not treated alike across endpoints. Start and cancelled, called with fencing
  // token 0, send only the lease token, while progress, fail and the multipart calls send
  // "fencing_token":0. Progress in turn leaves out its two trailing zeros and its empty string. A
  // shared serialiser that treated zero one way would break some of these rows.
  Case cases[] = {
      {"register", "/api/v1/nodes/register", "Join join-tok",
       R"({"stable_node_id":"s1","node_name":"pc","capacity_mode":"auto","requested_slots":1,"capabilities":null,)"
       R"("discovery_status":"configuration_required","discovery_report":{},"agent_version":"1.1.0",)"
       R"("engine_versions":{},"protocol_version":1})",
       R"({"node":{"id":"n-1","unknown":1},"node_token":"nt","approved_slots":2,"lease_seconds":90})",
       [&]() -> Status {
         // The join token is an argument of the call and goes out as "Join join-tok", although
         // SetUp has already stored a node token in the client.
         auto r = client.Register(ctx, "join-tok", reg);
         if (!r) return fail(r.error());
         // The node object in this answer also holds a key "unknown"; decoding must pass over it,
         // so that a coordinator may add fields without breaking older agents.
         EXPECT_EQ(r->Node.ID, "n-1");
         EXPECT_EQ(r->NodeToken, "nt");
         EXPECT_EQ(r->ApprovedSlots, 2);
         EXPECT_EQ(r->LeaseSeconds, 90);
         return {};
       }},
      {"heartbeat", "/api/v1/nodes/n-1/heartbeat", "Bearer node-tok",
       R"({"runtime_capacity":2,"active_assignment_ids":[],"engine_health":"healthy","discovery_status":"healthy",)"
       R"("discovery_report":{},"capabilities":null,"engine_versions":{},"agent_version":"1.1.0",)"
       R"("protocol_version":1,"resource_metrics":{}})",
       R"({"id":"n-1","requested_capacity":3,"capacity_limit":2})",
       [&]() -> Status {
         auto r = client.Heartbeat(ctx, "n-1", hb);
         if (!r) return fail(r.error());
         EXPECT_EQ(r->RequestedCapacity, 3);
         EXPECT_EQ(r->CapacityLimit, 2);
         return {};
       }},
      {"claim", "/api/v1/nodes/n-1/assignments/claim", "Bearer node-tok", "",
       R"({"assignment_id":"as-1","lease_token":"lt","fencing_token":4,"input":{"size":3}})",
       [&]() -> Status {
         auto r = client.Claim(ctx, "n-1");
         if (!r) return fail(r.error());
         EXPECT_EQ(r->AssignmentID, "as-1");
         EXPECT_EQ(r->FencingToken, 4);
         EXPECT_EQ(r->Input.Size, 3);
         return {};
       }},
      {"start", "/api/v1/assignments/as-1/start", "Bearer node-tok", R"({"lease_token":"lt"})",
       "not JSON, and never read as such", [&] { return client.Start(ctx, "as-1", "lt", 0); }},
      {"renew", "/api/v1/assignments/as-1/renew", "Bearer node-tok", R"({"lease_token":"lt","fencing_token":4})",
       R"({"assignment":{"id":"as-1","status":"running"},"cancel_requested":true})",
       [&]() -> Status {
         auto r = client.Renew(ctx, "as-1", "lt", 4);
         if (!r) return fail(r.error());
         EXPECT_TRUE(r->CancelRequested);
         EXPECT_EQ(r->Assignment.Status, "running");
         return {};
       }},
      {"progress", "/api/v1/assignments/as-1/progress", "Bearer node-tok",
       R"({"lease_token":"lt","fencing_token":0,"phase":"parsing","percent":10})", "",
       [&] { return client.ReportProgress(ctx, "as-1", ProgressRequest{"lt", 0, "parsing", 10, 0, 0, ""}); }},
      {"output upload urls", "/api/v1/assignments/as-1/output-upload-urls", "Bearer node-tok",
       R"({"lease_token":"lt","fencing_token":4,"output_sha256":{"zip":"ab"}})",
       R"({"output_uploads":[{"type":"zip","filename":"o.zip","method":"PUT","url":"http://s/o"}]})",
       [&]() -> Status {
         auto r = client.RefreshOutputUploads(ctx, "as-1", "lt", 4, {{"zip", "ab"}});
         // The callbacks return a Status, so the ASSERT macros, which return void, cannot be used
         // in them. A failed call is handed back as a Status, and the loop's own ASSERT_TRUE stops
         // the test.
         if (!r) return fail(r.error());
         EXPECT_EQ(r->size(), 1u);
         // The size check above does not stop the callback, so this guard keeps front() from being
         // called on an empty vector.
         if (!r->empty()) {
           EXPECT_EQ(r->front().Request.URL, "http://s/o");
         }
         return {};
       }},
      {"multipart create", "/api/v1/assignments/as-1/output-multipart", "Bearer node-tok",
       R"({"lease_token":"lt","fencing_token":0,"type":"zip","size":40000000,"sha256":"ab"})",
       R"({"upload_id":"u1","object_key":"k","part_size":5242880,"expires_at":9})",
       [&]() -> Status {
         auto r = client.CreateOutputMultipart(ctx, "as-1", "lt", 0, "zip", 40000000, "ab");
         if (!r) return fail(r.error());
         EXPECT_EQ(r->UploadID, "u1");
         // The answer does contain "object_key":"k", yet the field is expected to stay empty: the
         // value is not taken over from the answer, while the three fields around it are.
         EXPECT_EQ(r->ObjectKey, "");
         EXPECT_EQ(r->PartSize, 5242880);
         EXPECT_EQ(r->ExpiresAt, 9);
         return {};
       }},
      {"multipart parts", "/api/v1/assignments/as-1/output-multipart/parts", "Bearer node-tok",
       R"({"lease_token":"lt","fencing_token":0,"type":"zip","upload_id":"u1","part_numbers":[1,2]})",
       R"({"parts":[{"part_number":1,"method":"PUT","url":"http://s/1"},{"part_number":2,"url":"http://s/2"}]})",
       [&]() -> Status {
         auto r = client.OutputMultipartParts(ctx, "as-1", "lt", 0, "zip", "u1", {1, 2});
         if (!r) return fail(r.error());
         EXPECT_EQ(r->size(), 2u);
         // Guards the index below, since the size expectation only records a failure and carries
         // on. The second part's answer has no "method", so this also shows that its URL is
         // decoded without one.
         if (r->size() == 2) {
           EXPECT_EQ((*r)[1].Request.URL, "http://s/2");
         }
         return {};
       }},
      {"multipart complete", "/api/v1/assignments/as-1/output-multipart/complete", "Bearer node-tok",
       R"({"lease_token":"lt","fencing_token":0,"type":"zip","upload_id":"u1","parts":[{"part_number":1,"etag":"e"}]})",
       "{}",
       [&] {
         return client.CompleteOutputMultipart(
             ctx, "as-1", OutputMultipartCompleteRequest{"lt", 0, "zip", "u1", std::vector<CompletedPart>{{1, "e"}}});
       }},
      {"multipart abort", "/api/v1/assignments/as-1/output-multipart/abort", "Bearer node-tok",
       R"({"lease_token":"lt","fencing_token":0,"type":"zip","upload_id":"u1"})", "",
       [&] { return client.AbortOutputMultipart(ctx, "as-1", OutputMultipartAbortRequest{"lt", 0, "zip", "u1"}); }},
      {"complete", "/api/v1/assignments/as-1/complete", "Bearer node-tok",
       R"({"lease_token":"lt","fencing_token":0,"artifacts":[],"engine_metadata":null})", "",
       [&] {
         // An empty artifact list is sent as [] and absent engine metadata as null; neither key
         // may be dropped from the body.
         return client.Complete(ctx, "as-1", CompleteRequest{"lt", 0, std::vector<Artifact>{}, std::nullopt});
       }},
      {"fail", "/api/v1/assignments/as-1/fail", "Bearer node-tok",
       R"({"lease_token":"lt","fencing_token":0,"error_code":"engine_failed","error":"boom","retryable":true})", "",
       [&] { return client.Fail(ctx, "as-1", FailRequest{"lt", 0, "engine_failed", "boom", true}); }},
      {"cancelled", "/api/v1/assignments/as-1/cancelled", "Bearer node-tok", R"({"lease_token":"lt"})", "",
       [&] { return client.Cancelled(ctx, "as-1", "lt", 0); }},
  };
  // Pins the number of rows, so an endpoint dropped from the table is noticed. Whoever adds a row
  // must raise this number too.
  ASSERT_EQ(std::size(cases), 14u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests of earlier rows are forgotten here; otherwise the count of exactly one below would
    // fail from the second row on.
    server.clearRequests();
    server.enqueue("POST", "/coord" + c.path, Reply::text(200, c.answer, "application/json"));
    auto st = c.call();
    ASSERT_TRUE(st) << st.error().message();
    auto got = server.requests();
    // Exactly one request per call: a hidden retry or an extra probe would show up here. It is an
    // ASSERT because got[0] is read next.
    ASSERT_EQ(got.size(), 1u);
    const auto& r = got[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/coord" + c.path);
    EXPECT_EQ(r.header("User-Agent"), "inkfold-agent/1");
    EXPECT_EQ(r.header("Authorization"), c.authorization);
    EXPECT_EQ(r.body, c.body);
    if (c.body.empty()) {
      EXPECT_FALSE(r.hasHeader("Content-Type"));
      // A POST without a body must still state a length of 0 and must not claim a content type.
      EXPECT_EQ(r.header("Content-Length"), "0");
    } else {
      EXPECT_EQ(r.header("Content-Type"), "application/json");
    }
    // Bodies go out with a known length, not in chunks.
    EXPECT_FALSE(r.hasHeader("Transfer-Encoding"));
  }
}

// Ids are inserted byte for byte; the request target a strict router sees is exactly the path
// the client built. Ids that a URL path cannot carry are refused before anything is sent.
TEST_F(ClientTest, IdsReachTheRouterByteExactOrAreRefused) {
  // The ids change the path from row to row, so a fallback answers whatever arrives instead of a
  // reply queued under one fixed path.
  server.setFallback([](const testkit::RecordedRequest&) { return Reply::json(200, "{}"); });
  // Three outcomes are covered. Dots, slashes, semicolons and percent signs pass unchanged, so
  // "a%2Fb" is not escaped a second time and ".." is not resolved. A space and non-ASCII bytes are
  // percent-encoded: the three bytes e6 96 87 become %E6%96%87. Characters that would end the path
  // (# and ?) and control characters are refused. The NUL row gives its length of 3 explicitly,
  // since a plain literal would stop after "a".
  struct Case {
    std::string id;
    std::string target;  // empty: refused
  } cases[] = {
      {"..", "/coord/api/v1/assignments/../start"},
      {".", "/coord/api/v1/assignments/./start"},
      {"a b", "/coord/api/v1/assignments/a%20b/start"},
      {"a/b", "/coord/api/v1/assignments/a/b/start"},
      {"a%2Fb", "/coord/api/v1/assignments/a%2Fb/start"},
      {"50%", "/coord/api/v1/assignments/50%/start"},
      {"a;b=c,d", "/coord/api/v1/assignments/a;b=c,d/start"},
      {"\xe6\x96\x87", "/coord/api/v1/assignments/%E6%96%87/start"},
      {"a#b", ""},
      {"a?b", ""},
      {"#", ""},
      {"a\tb", ""},
      {"a\r\nX-Injected: 1", ""},
      {"a\x7f", ""},
      {std::string("a\0b", 3), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    server.clearRequests();
    auto st = client.Start(ctx, c.id, "lease", 1);
    auto reqs = server.requests();
    if (c.target.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), "unsafe assignment id");
      // The refusal must come before any traffic; an error raised after sending would still have
      // reached the router with a wrong path.
      EXPECT_TRUE(reqs.empty());
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_EQ(reqs.size(), 1u);
    // Compares the target as sent, not a decoded path, because decoding would hide the difference
    // between "a b" and "a%20b".
    EXPECT_EQ(reqs[0].target, c.target);
  }
  // Every assignment endpoint and the node endpoints follow the same rule.
  server.clearRequests();
  EXPECT_EQ(client.Fail(ctx, "a?b", FailRequest{}).error().message(), "unsafe assignment id");
  EXPECT_EQ(client.Renew(ctx, "x#", "lease", 1).error().message(), "unsafe assignment id");
  // Node ids are refused with their own wording, so a log tells which kind of id was bad.
  EXPECT_EQ(client.Claim(ctx, "n#1").error().message(), "unsafe node id");
  EXPECT_TRUE(server.requests().empty());
  ASSERT_TRUE(client.Cancelled(ctx, "..", "lease", 1));
  ASSERT_TRUE(client.Heartbeat(ctx, "n 1", HeartbeatRequest{}));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/coord/api/v1/assignments/../cancelled");
  EXPECT_EQ(reqs[1].target, "/coord/api/v1/nodes/n%201/heartbeat");
}

// The same 204 status has two meanings: for a claim it is the error "no work available", for renew
// and heartbeat it is success with a default-constructed result. A common 204 rule for all calls
// would break one side.
TEST_F(ClientTest, NoContentMeansNoWorkOnlyForTheClaim) {
  server.enqueue("POST", "/coord/api/v1/nodes/n/assignments/claim", Reply::empty(204));
  auto claim = client.Claim(ctx, "n");
  ASSERT_FALSE(claim);
  EXPECT_TRUE(claim.error().is(errNoWorkAvailable()));
  // A polling loop may add context to the error and must still recognise it, so the match has to
  // work through a wrap.
  EXPECT_TRUE(Error::wrap("poll", claim.error()).is(errNoWorkAvailable()));
  EXPECT_EQ(claim.error().message(), "no work available");

  server.enqueue("POST", "/coord/api/v1/assignments/a/renew", Reply::empty(204));
  auto renew = client.Renew(ctx, "a", "lt", 1);
  ASSERT_TRUE(renew) << renew.error().message();
  EXPECT_EQ(*renew, RenewResult{});

  server.enqueue("POST", "/coord/api/v1/nodes/n/heartbeat", Reply::empty(204));
  auto hb = client.Heartbeat(ctx, "n", HeartbeatRequest{});
  ASSERT_TRUE(hb) << hb.error().message();
  EXPECT_EQ(*hb, ComputeNode{});
}

// Pins how an error answer is classified: the code in the JSON error object decides, not the HTTP
// status. A 409 with the code "forbidden" is an authentication failure, whereas a bare 401 without
// an object is only "API returned HTTP 401". The status text is the fallback when no usable code
// can be read.
TEST_F(ClientTest, ErrorAnswersBecomeErrors) {
  // An error object that ends exactly at byte `total`, behind blanks.
  auto padded = [](size_t total) {
    // JSON allows leading blanks, so they move the object without changing it. The object is 42
    // bytes long; for a total of 65536 it follows 65494 blanks and its last brace is byte 65536.
    // With one blank more that brace lies beyond the 64 KiB that are read, the object no longer
    // parses, and the status text is used.
    const std::string object = R"({"error":{"code":"assignment_superseded"}})";
    return std::string(total - object.size(), ' ') + object;
  };
  struct Case {
    const char* name;
    Reply reply;
    std::string want;
    // Points to the shared error value that the result must match, or is null when it must match
    // neither of the two.
    const Error* distinguished;
  } cases[] = {
      {"forbidden with a conflict status", Reply::apiError(409, "forbidden", "whatever"), "agent authentication failed",
       &errAgentAuthFailed()},
      {"unauthorized", Reply::apiError(401, "unauthorized", ""), "agent authentication failed", &errAgentAuthFailed()},
      {"superseded", Reply::apiError(409, "assignment_superseded", "lease lost"), "assignment superseded",
       &errAssignmentSuperseded()},
      {"other code", Reply::apiError(400, "invalid_lease", "lease token mismatch"),
       "API invalid_lease: lease token mismatch", nullptr},
      {"other code, empty message", Reply::apiError(422, "invalid", ""), "API invalid: ", nullptr},
      {"codes are case-sensitive", Reply::apiError(403, "FORBIDDEN", "no"), "API FORBIDDEN: no", nullptr},
      {"not JSON", Reply::text(500, "Internal Server Error"), "API returned HTTP 500", nullptr},
      {"401 without an error object", Reply::empty(401), "API returned HTTP 401", nullptr},
      {"code of the wrong type", Reply::json(400, R"({"error":{"code":5,"message":"m"}})"), "API returned HTTP 400",
       nullptr},
      {"error object cut off at 64 KiB", Reply::json(409, padded(64 * 1024 + 1)), "API returned HTTP 409", nullptr},
      {"error object ending at 64 KiB", Reply::json(409, padded(64 * 1024)), "assignment superseded",
       &errAssignmentSuperseded()},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.enqueue("POST", "/coord/api/v1/assignments/a/renew", c.reply);
    auto r = client.Renew(ctx, "a", "lt", 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    if (c.distinguished != nullptr) {
      // Two layers of wrapping, so the match is shown to follow the whole chain and not just the
      // first cause.
      EXPECT_TRUE(Error::wrap("renew lease", Error::wrap("x", r.error())).is(*c.distinguished));
    } else {
      EXPECT_FALSE(r.error().is(errAgentAuthFailed()) || r.error().is(errAssignmentSuperseded()));
    }
  }
}

// A failed call tells the caller how it failed (status, the coordinator's Retry-After, or no
// answer at all) without changing the error's text.
TEST_F(ClientTest, FailuresCarryTheirStatusAndRetryAfter) {
  // 125 seconds ahead, but the row accepts 119 to 126. An HTTP date holds whole seconds, and time
  // passes between making the date here and reading it in the client, so an exact match would fail
  // now and then.
  const std::string date = testkit::httpDate(std::chrono::system_clock::now() + 125s);
  // Takes the reply by value and returns it with the header added, so it can be used inline in the
  // table.
  auto with = [](Reply r, std::string retryAfter) {
    r.headers.emplace_back("Retry-After", std::move(retryAfter));
    return r;
  };
  struct Case {
    const char* name;
    Reply reply;
    std::string want;
    int status;
    // Both bounds left empty mean that no Retry-After may be reported. That holds for the
    // unreadable "soon" and also for a 500, where a perfectly readable "7" is ignored.
    std::optional<std::chrono::seconds> least, most;  // bounds of the Retry-After taken
  } cases[] = {
      {"503 with seconds", with(Reply::text(503, "busy"), "7"), "API returned HTTP 503", 503, 7s, 7s},
      {"429 with a date", with(Reply::apiError(429, "rate_limited", "slow down"), date),
       "API rate_limited: slow down", 429, 119s, 126s},
      {"503 with an unreadable value", with(Reply::text(503, "busy"), "soon"), "API returned HTTP 503", 503, {}, {}},
      {"500 ignores Retry-After", with(Reply::text(500, "oops"), "7"), "API returned HTTP 500", 500, {}, {}},
      {"404 without one", Reply::apiError(404, "not_found", "no route"), "API not_found: no route", 404, {}, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.enqueue("POST", "/coord/api/v1/nodes/n/assignments/claim", c.reply);
    auto r = client.Claim(ctx, "n");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    const auto* failure = Error::wrap("claim", r.error()).as<APIFailure>();
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->Status, c.status);
    // Checked for presence first, and fatally, so the dereferences below only run when there is a
    // value.
    ASSERT_EQ(failure->RetryAfter.has_value(), c.least.has_value());
    if (c.least) {
      EXPECT_GE(*failure->RetryAfter, *c.least);
      EXPECT_LE(*failure->RetryAfter, *c.most);
    }
  }
  // The distinguished errors stay the very same values.
  server.enqueue("POST", "/coord/api/v1/nodes/n/assignments/claim",
                 with(Reply::apiError(503, "unauthorized", "x"), "7"));
  auto auth = client.Claim(ctx, "n");
  ASSERT_FALSE(auth);
  // Compared with ==, not is(): the result has to be the shared value itself, even though this
  // answer has a 503 status and a Retry-After that could have been attached.
  EXPECT_TRUE(auth.error() == errAgentAuthFailed());
  // No answer at all: status 0, and the transport's text and cause as they were.
  TestServer gone;
  // The address is read while the server still runs; after stop() the same address serves as one
  // where nobody answers.
  const std::string url = gone.url();
  gone.stop();
  APIClient offline(url, transportWithHeaderLimit(2s));
  auto refused = offline.Claim(ctx, "n");
  ASSERT_FALSE(refused);
  // Only the start of the text is fixed. What follows comes from the failed connection and may
  // differ between systems.
  EXPECT_TRUE(refused.error().message().starts_with("Post \"" + url + "/api/v1/nodes/n/assignments/claim\": "));
  ASSERT_NE(refused.error().as<APIFailure>(), nullptr);
  EXPECT_EQ(refused.error().as<APIFailure>()->Status, 0);
  ASSERT_TRUE(refused.error().unwrap().has_value());
  // The failure record must add no words of its own: its text and that of its cause are identical.
  EXPECT_EQ(refused.error().unwrap()->message(), refused.error().message());
}

// Checks the size limit from both sides together with malformed answers. All failures must be
// reported as decoding errors, whether the body was too long, empty or of the wrong shape.
TEST_F(ClientTest, SuccessAnswersAreDecodedWithinFourMebibytes) {
  // {"assignment":{"id":"xxxx..."},"cancel_requested":true} padded to an exact size.
  auto sized = [](size_t total) {
    // The fixed parts take 21 and 27 bytes, so a total of 4194304 is filled with 4194256 x's. The
    // flag sits at the very end, so it can only be read if the whole body was taken in.
    const std::string head = R"({"assignment":{"id":")", tail = R"("},"cancel_requested":true})";
    return head + std::string(total - head.size() - tail.size(), 'x') + tail;
  };
  // Bytes after a complete JSON value are tolerated, so "and then some" still succeeds. The row
  // with 100000 open brackets must come back as an ordinary error rather than exhaust the stack.
  struct Case {
    const char* name;
    std::string body;
    bool ok;
  } cases[] = {
      {"exactly 4 MiB", sized(4 * 1024 * 1024), true},
      {"one byte over 4 MiB", sized(4 * 1024 * 1024 + 1), false},
      {"5 MiB", sized(5 * 1024 * 1024), false},
      {"value followed by other bytes", R"({"cancel_requested":true} and then some)", true},
      {"empty", "", false},
      {"not JSON", "<html></html>", false},
      {"wrong type", R"({"cancel_requested":"yes"})", false},
      {"nested too deep", R"({"assignment":)" + std::string(100000, '[') + "}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.enqueue("POST", "/coord/api/v1/assignments/a/renew", Reply::json(200, c.body));
    auto r = client.Renew(ctx, "a", "lt", 1);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_TRUE(r->CancelRequested);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message().starts_with("decode API response: ")) << r.error().message();
    }
  }
}

TEST_F(ClientTest, SequentialCallsShareOneConnection) {
  // Uses route() where other tests enqueue a single reply, because each of these endpoints is
  // called ten times.
  server.route("POST", "/coord/api/v1/assignments/a/renew",
               [](const testkit::RecordedRequest&) { return Reply::json(200, R"({"cancel_requested":false})"); });
  // HTTP/1.1 can reuse a connection only once the previous answer has been read to its end. A
  // client that ignored this long body without draining it would need a new connection for the
  // next call.
  server.route("POST", "/coord/api/v1/assignments/a/progress",
               [](const testkit::RecordedRequest&) { return Reply::text(200, std::string(100000, 'p')); });
  server.route("POST", "/coord/api/v1/assignments/a/start",
               [](const testkit::RecordedRequest&) { return Reply::apiError(400, "bad", "request"); });
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(client.Renew(ctx, "a", "lt", 1));
    ASSERT_TRUE(client.ReportProgress(ctx, "a", ProgressRequest{}));  // a long answer, read and dropped
    ASSERT_FALSE(client.Start(ctx, "a", "lt", 1));                     // error answers keep the connection too
  }
  auto got = server.requests();
  // Ten rounds of three calls. The count shows that all of them reached the server, so the single
  // connection below is not the result of missing calls.
  ASSERT_EQ(got.size(), 30u);
  EXPECT_EQ(server.connectionsAccepted(), 1u);
  for (const auto& r : got) EXPECT_EQ(r.connection, got[0].connection);
}

// Six threads use one client at once. The server returns the length of the body it received as the
// assignment id, which lets each caller check that it got the answer to its own request and not a
// neighbour's.
TEST_F(ClientTest, ConcurrentCallersShareThePool) {
  server.route("POST", "/coord/api/v1/assignments/a/renew", [](const testkit::RecordedRequest& r) {
    return Reply::json(200, R"({"assignment":{"id":")" + std::to_string(r.body.size()) + R"("}})");
  });
  std::vector<std::future<int>> workers;
  for (int w = 0; w < 6; ++w) {
    // The worker number is captured by value because the loop changes it while the threads run.
    // The client and context are shared by reference and outlive the workers, whose futures are
    // collected below.
    workers.push_back(std::async(std::launch::async, [&, w] {
      int ok = 0;
      for (int i = 0; i < 20; ++i) {
        // Worker 0 sends one letter and worker 5 sends six, giving bodies of 19 to 24 bytes. The
        // lengths differ per worker, so a mixed-up answer is counted as a miss.
        std::string lease(static_cast<size_t>(w + 1), 'l');
        auto r = client.Renew(ctx, "a", lease, 0);
        // {"lease_token":"<lease>"} is 18 bytes plus the lease.
        if (r && r->Assignment.ID == std::to_string(18 + lease.size())) ++ok;
      }
      return ok;
    }));
  }
  for (auto& f : workers) EXPECT_EQ(f.get(), 20);
  // An upper bound, not an exact number: six callers never need more than six connections, but may
  // get by with fewer if their calls do not overlap.
  EXPECT_LE(server.connectionsAccepted(), 6u);
}

TEST_F(ClientTest, CancellingAbortsWhileWaitingForTheAnswer) {
  Reply stalled = Reply::json(200, "{}");
  stalled.stallHeaders = true;
  server.enqueue("POST", "/coord/api/v1/nodes/n/assignments/claim", stalled);
  auto [callCtx, cancel] = Context::withCancel(ctx);
  // The context is copied into the task. The call runs on another thread so that this one is free
  // to cancel it.
  auto claim = std::async(std::launch::async, [&, c = callCtx] { return client.Claim(c, "n"); });
  // Waits until the server has the request, so the cancellation hits the wait for the answer and
  // not the connecting or sending before it.
  ASSERT_TRUE(server.waitForRequests(1));
  auto started = Clock::now();
  cancel();
  auto r = claim.get();
  // The delay is recorded in the test report but not asserted, so a loaded machine cannot fail the
  // test on timing.
  RecordProperty("cancel_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errCanceled()));
  EXPECT_EQ(r.error().message(),
            "Post \"" + server.url() + "/coord/api/v1/nodes/n/assignments/claim\": context canceled");
}

// Needs its own transport, as the fixture's 10s limit would make the test wait that long. The
// error must be recognisable as the header time-out, distinct from a cancellation.
TEST_F(ClientTest, AServerThatNeverAnswersHitsTheHeaderLimit) {
  APIClient quick(server.url(), transportWithHeaderLimit(150ms));
  Reply stalled = Reply::json(200, "{}");
  stalled.stallHeaders = true;
  server.enqueue("POST", "/api/v1/nodes/n/heartbeat", stalled);
  auto r = quick.Heartbeat(ctx, "n", HeartbeatRequest{});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errResponseHeaderTimeout()));
  EXPECT_EQ(r.error().message(),
            "Post \"" + server.url() + "/api/v1/nodes/n/heartbeat\": timeout awaiting response headers");
}

TEST_F(ClientTest, ADroppedConnectionMidBodyNamesTheRequest) {
  Reply cut = Reply::json(200, R"({"assignment":{"id":")" + std::string(5000, 'x') + R"("}})");
  // The connection is cut after 100 bytes, far short of the 5024-byte body.
  cut.dropAfter = 100;
  server.enqueue("POST", "/coord/api/v1/assignments/a/renew", cut);
  auto r = client.Renew(ctx, "a", "lt", 1);
  ASSERT_FALSE(r);
  const std::string prefix = "Post \"" + server.url() + "/coord/api/v1/assignments/a/renew\": ";
  EXPECT_TRUE(r.error().message().starts_with(prefix)) << r.error().message();
  EXPECT_GT(r.error().message().size(), prefix.size());
  // Half an answer is a transport failure. Reporting it as a decoding error would blame the
  // coordinator's JSON for a broken connection.
  EXPECT_EQ(r.error().message().find("decode API response"), std::string::npos);
}

TEST_F(ClientTest, UnreachableAndUnusableAddressesFail) {
  TestServer gone;
  const std::string url = gone.url();
  gone.stop();
  APIClient offline(url + "/", transport);
  auto r = offline.Claim(ctx, "n");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Post \"" + url + "/api/v1/nodes/n/assignments/claim\": "))
      << r.error().message();

  // Constructing a client with an unusable address does not fail; the error only appears with the
  // first call.
  APIClient broken("::not a url::", transport);
  auto b = broken.Claim(ctx, "n");
  ASSERT_FALSE(b);
  // A bad address must not look like an idle queue, or a polling agent would wait quietly instead
  // of reporting it.
  EXPECT_FALSE(b.error().is(errNoWorkAvailable()));
}

// Requests to other addresses, such as a presigned upload, go through the same client but must not
// receive the node token that SetUp stored.
TEST_F(ClientTest, PlainRequestsCarryNoCredential) {
  server.route("PUT", "/bucket/part", [](const testkit::RecordedRequest& r) {
    Reply reply = Reply::empty(200);
    // The tag is the number of bytes received, so the response itself proves that all 70000
    // arrived.
    reply.headers.emplace_back("ETag", "\"" + std::to_string(r.body.size()) + "\"");
    return reply;
  });
  HttpRequest put;
  put.method = "PUT";
  put.url = server.url() + "/bucket/part?X-Amz-Signature=abc";
  // Two special cases: a header with an empty value must still be sent, since leaving out a signed
  // header can invalidate a signature, and a caller's User-Agent must give way to the agent's own.
  put.headers = {{"x-amz-meta-empty", ""}, {"User-Agent", "someone-else"}};
  put.body = HttpBody::fromString(std::string(70000, 'b'));
  auto r = client.doRequest(ctx, std::move(put));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  // The server wrote "ETag" and the lookup uses "etag": header names are matched without regard to
  // case.
  EXPECT_EQ(r->header("etag"), "\"70000\"");
  auto got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].query, "X-Amz-Signature=abc");
  EXPECT_EQ(got[0].header("User-Agent"), "inkfold-agent/1");
  EXPECT_FALSE(got[0].hasHeader("Authorization"));
  EXPECT_FALSE(got[0].hasHeader("Content-Type"));
  // Presence is tested apart from the value, because the expected value is the empty string.
  EXPECT_TRUE(got[0].hasHeader("x-amz-meta-empty"));
  EXPECT_EQ(got[0].header("x-amz-meta-empty"), "");
  EXPECT_EQ(got[0].header("Content-Length"), "70000");
  EXPECT_EQ(got[0].body.size(), 70000u);
}

}  // namespace
}  // namespace inkfold
