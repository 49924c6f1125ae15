// Node API client against a local server: 1,000 sequential calls through APIClient next to the
// curl command line driving the same server in one process, with the TCP connections each used;
// how soon a cancelled request returns; and the record encoder and decoder.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "testkit/test_server.hpp"

namespace inkfold {
namespace {

using testkit::Reply;
using testkit::TestServer;
using Seconds = std::chrono::duration<double>;

// Shared by both clients so their rows compare like for like. The label in runCurl spells the
// number out as text, so change the two together.
constexpr int kCalls = 1000;
const char* kPath = "/api/v1/assignments/as-1/renew";
const char* kBody = R"({"lease_token":"lt","fencing_token":7})";
// Its "cancel_requested":false is what lets runClient count a renewal as successful.
const char* kAnswer = R"({"assignment":{"id":"as-1","status":"running","fencing_token":7},"cancel_requested":false})";

// One line of the throughput table. `calls` holds the successful calls, not the attempted ones, so
// a client that fails some shows a lower rate.
struct Row {
  std::string client;
  int calls = 0;
  size_t connections = 0;
  double seconds = 0;
};

Row runClient(TestServer& server) {
  APIClient client(server.url(), std::make_shared<HttpTransport>());
  client.SetNodeToken("node-token");
  // The server's counter keeps running across both clients, so each run reports the difference
  // from its own start.
  const size_t before = server.connectionsAccepted();
  const auto start = Clock::now();
  int ok = 0;
  for (int i = 0; i < kCalls; ++i) {
    if (auto r = client.Renew(Context::background(), "as-1", "lt", 7); r && !r->CancelRequested) ++ok;
  }
  const double seconds = Seconds(Clock::now() - start).count();
  return {"APIClient (libcurl multi, one transfer thread)", ok, server.connectionsAccepted() - before, seconds};
}

// Writes one curl config file that names the same URL kCalls times, then runs a single curl
// process over it, so process start is paid once and connections can be reused between calls.
Row runCurl(TestServer& server) {
  const std::string config = "/tmp/inkfold_api_bench_" + std::to_string(server.port()) + ".curl";
  {
    // The inner scope closes the stream, which flushes the config to disk before curl reads it.
    // The body sits inside a quoted config value, so {"lease_token" is written as
    // {\"lease_token\".
    std::string data;  // quotes escaped for the config syntax
    for (const char* p = kBody; *p != '\0'; ++p) data += (*p == '"') ? std::string("\\\"") : std::string(1, *p);
    std::ofstream out(config);
    out << "silent\nshow-error\nrequest = \"POST\"\n"
        << "header = \"Content-Type: application/json\"\n"
        << "header = \"Authorization: Bearer node-token\"\n"
        << "user-agent = \"inkfold-agent/1\"\n"
        << "data = \"" << data << "\"\n";
    for (int i = 0; i < kCalls; ++i) out << "url = \"" << server.url() << kPath << "\"\n";
  }
  const size_t before = server.requests().size();
  const size_t connBefore = server.connectionsAccepted();
  const auto start = Clock::now();
  // The measured time covers starting the shell and curl and reading the config as well as the
  // calls.
  const int rc = std::system(("curl -K " + config + " > /dev/null").c_str());
  const double seconds = Seconds(Clock::now() - start).count();
  std::remove(config.c_str());
  // curl's own output is discarded, so the calls are counted from the requests the server
  // recorded. A non-zero exit status makes the whole run count as 0.
  int ok = rc == 0 ? static_cast<int>(server.requests().size() - before) : 0;
  return {"curl -K, 1,000 URLs (one process)", ok, server.connectionsAccepted() - connBefore, seconds};
}

// Milliseconds from cancel() until the call returns, for a request whose answer never comes
// (`midBody` false) or whose body stops after its first bytes.
std::vector<double> cancelLatencies(TestServer& server, bool midBody, int rounds) {
  // One transport serves all the rounds, so later rounds run on a transport that has already had
  // requests cancelled.
  auto transport = std::make_shared<HttpTransport>();
  std::vector<double> out;
  for (int i = 0; i < rounds; ++i) {
    Reply reply = Reply::text(200, std::string(100000, 'x'));
    if (midBody) {
      reply.stallBodyAfter = 1000;
    } else {
      reply.stallHeaders = true;
    }
    // Each round gets a path of its own, so it meets only the reply queued for it: round 3 with
    // `midBody` true asks for /stall/1/3.
    const std::string path = "/stall/" + std::to_string(midBody) + "/" + std::to_string(i);
    server.enqueue("GET", path, reply);
    auto [ctx, cancel] = Context::withCancel(Context::background());
    std::promise<void> started;
    // onBody can run more than once per request, and a second set_value on the same promise would
    // throw.
    bool signalled = false;
    HttpRequest req;
    req.url = server.url() + path;
    req.onBody = [&](std::string_view) -> Result<bool> {
      if (!signalled) {
        signalled = true;
        started.set_value();
      }
      return true;
    };
    // Read before the call is launched. Taken afterwards, it could already include this request,
    // and the wait below would then expect one more that never comes.
    const size_t seen = server.requests().size();
    auto call = std::async(std::launch::async, [&, c = ctx] { return transport->send(c, req); });
    // Cancelling must hit a request known to be in flight: either its first body bytes have
    // reached onBody, or the server has seen it and is holding back the headers.
    if (midBody) {
      started.get_future().wait();
    } else {
      server.waitForRequests(seen + 1);
    }
    // The clock starts just before cancel() and stops once get() returns, so waking the waiting
    // thread is part of the latency.
    const auto t0 = Clock::now();
    cancel();
    auto r = call.get();
    out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    // A wrong outcome is only reported; its time stays in the list.
    if (r || !r.error().is(errCanceled())) std::fprintf(stderr, "unexpected result in round %d\n", i);
  }
  server.release();
  return out;
}

void printTables() {
  TestServer server;
  server.route("POST", kPath, [](const testkit::RecordedRequest&) { return Reply::json(200, kAnswer); });

  // Elements of a braced list are evaluated left to right, so the runs never overlap, and rows[0]
  // is APIClient and rows[1] curl, as the ratio below relies on.
  std::vector<Row> rows = {runClient(server), runCurl(server)};
  std::printf("\n%d sequential small API calls (POST %s) to a local server\n\n", kCalls, kPath);
  std::printf("| %-48s | %5s | %11s | %7s | %8s |\n", "client", "calls", "connections", "seconds", "calls/s");
  std::printf("|%s|%s|%s|%s|%s|\n", std::string(50, '-').c_str(), std::string(7, '-').c_str(),
              std::string(13, '-').c_str(), std::string(9, '-').c_str(), std::string(10, '-').c_str());
  for (const auto& r : rows) {
    std::printf("| %-48s | %5d | %11zu | %7.3f | %8.0f |\n", r.client.c_str(), r.calls, r.connections, r.seconds,
                r.calls / r.seconds);
  }
  // Above 1 means APIClient was faster: 1,000 calls in 0.1 s against 1,000 in 0.2 s is 10,000 /
  // 5,000 = 2.00.
  const double ratio = (rows[0].calls / rows[0].seconds) / (rows[1].calls / rows[1].seconds);
  std::printf("\nratio APIClient / curl (calls per second): %.2f\n", ratio);

  for (bool midBody : {false, true}) {
    // Sorting puts the maximum last and the median in the middle; with 20 rounds lat[10] is the
    // upper of the two middle values.
    auto lat = cancelLatencies(server, midBody, 20);
    std::sort(lat.begin(), lat.end());
    std::printf("cancel latency %-28s median %.2f ms, max %.2f ms (20 rounds)\n",
                midBody ? "mid-body:" : "while waiting for headers:", lat[lat.size() / 2], lat.back());
  }
  std::printf("\n");
}

// The record is built once outside the loop, so only encodeRecord is timed. Its values are given
// by position and must follow the member order of HeartbeatRequest.
void BM_EncodeHeartbeat(benchmark::State& state) {
  HeartbeatRequest hb{2, std::vector<std::string>{"a1", "a2"}, "healthy", "healthy",
                      RawJson{R"({"name":"mineru","version":"2.1.0","suggested_slots":2,"capabilities":[]})"},
                      std::vector<Capability>{{"parse", "mineru", "2.1.0", {"pdf", "png"}, {"markdown"}, {}}},
                      RawJson{R"({"mineru":"2.1.0"})"}, "1.1.0", 1, RawJson{R"({"active_assignments":2})"}, ""};
  for (auto _ : state) benchmark::DoNotOptimize(encodeRecord(hb));
}
BENCHMARK(BM_EncodeHeartbeat);

// The adjacent raw strings join into one JSON text, prepared before timing starts.
void BM_DecodeClaim(benchmark::State& state) {
  const std::string body =
      R"({"assignment_id":"as-1","task_id":"t-1","attempt":1,"lease_token":"lt","fencing_token":9,)"
      R"("lease_expires_at":1700000000,"input":{"download_url":"https://s/in.pdf?X-Amz-Signature=abc",)"
      R"("filename":"in.pdf","content_type":"application/pdf","size":1048576,"sha256":"ab"},)"
      R"("task_spec":{"task_type":"parse","request_config":{"lang":"ch","formula":true},)"
      R"("result_formats":["markdown","content_list","zip"]},"output_uploads":[]})";
  for (auto _ : state) benchmark::DoNotOptimize(decodeRecord<ClaimResponse>(body));
}
BENCHMARK(BM_DecodeClaim);

}  // namespace
}  // namespace inkfold

int main(int argc, char** argv) {
  // Runs before the benchmark flags are read, so the tables are printed whatever filter is given.
  inkfold::printTables();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
