// Response bodies whose sink pauses the transfer until another thread has drained it.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "net/http.hpp"
#include "testkit/test_server.hpp"

namespace inkfold {
namespace {

using testkit::Reply;
using testkit::TestServer;

// Drives the HTTP transport against a local server with sinks that pause the transfer. A paused
// transfer stands still until its gate is resumed from another thread, and then the refused chunk
// is offered again. BoundedSink shares its buffer and flags between the transfer and a draining
// thread under one mutex. The other tests cancel a paused transfer, fail after a resume, and leave
// the gate out.
std::string bytesOf(size_t n) {
  std::mt19937 gen(1);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// A sink with a small bounded buffer: it pauses whenever a chunk does not fit; the drainer empties
// the buffer each time the sink has paused and then resumes the transfer.
struct BoundedSink {
  explicit BoundedSink(size_t capacity) : capacity(capacity) {}

  // A chunk answered with kPause is not stored, so it must be offered again in full.
  Result<BodyFlow> take(std::string_view chunk) {
    std::lock_guard lock(mu);
    // With a capacity of 65536, 60000 bytes held and a chunk of 16384, the sum of 76384 causes a
    // pause. An empty buffer accepts a chunk of any size; otherwise one larger than the capacity
    // would pause forever.
    if (buffer.size() + chunk.size() > capacity && !buffer.empty()) {
      ++pauses;
      paused = true;
      cv.notify_all();
      return BodyFlow::kPause;
    }
    buffer.append(chunk);
    return BodyFlow::kMore;
  }

  // Drains after each pause until `finished`.
  void drainLoop() {
    for (;;) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return paused || finished; });
      received += buffer;
      buffer.clear();
      // Checked after the buffer is moved out, so the last bytes are kept.
      if (finished) return;
      // Cleared before the resume; clearing it later could wipe out the next pause and leave both
      // sides waiting.
      paused = false;
      // The resumed transfer calls take(), which needs this mutex.
      lock.unlock();
      if (resumeAllowed) gate->resume();
    }
  }

  // The end of a body usually fits the buffer and causes no pause, so this call is what lets the
  // drainer collect it and return.
  void finish() {
    std::lock_guard lock(mu);
    finished = true;
    cv.notify_all();
  }

  const size_t capacity;
  std::shared_ptr<HttpBodyGate> gate = std::make_shared<HttpBodyGate>();
  bool resumeAllowed = true;
  std::mutex mu;
  std::condition_variable cv;
  std::string buffer;
  std::string received;
  int pauses = 0;
  bool paused = false;
  bool finished = false;
};

TEST(HttpPause, PausedBodyArrivesWholeAfterResumes) {
  TestServer server;
  // 3 MiB is 48 times the sink's 64 KiB.
  const std::string body = bytesOf(3 << 20);
  server.enqueue("GET", "/big", Reply::text(200, body, "application/octet-stream"));
  HttpTransport transport;
  BoundedSink sink(64 * 1024);

  HttpRequest req;
  req.url = server.url() + "/big";
  req.bodyGate = sink.gate;
  req.onBodyFlow = [&](std::string_view chunk) { return sink.take(chunk); };
  std::thread drainer([&] { sink.drainLoop(); });
  auto r = transport.send(Context::background(), std::move(req));
  // Must come before the join, or the drainer would wait forever. Both precede the assertions,
  // because an early return with an unjoined thread would end the program.
  sink.finish();
  drainer.join();

  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_GT(sink.pauses, 1);
  // Compared as a bool so that a failure prints two sizes and not megabytes of binary data.
  EXPECT_TRUE(sink.received == body) << "received " << sink.received.size() << " of " << body.size();
}

TEST(HttpPause, CancellationEndsAPausedTransfer) {
  TestServer server;
  server.enqueue("GET", "/big", Reply::text(200, bytesOf(4 << 20), "application/octet-stream"));
  HttpTransport transport;
  BoundedSink sink(16 * 1024);
  sink.resumeAllowed = false;  // the transfer stays paused until cancelled

  auto [ctx, cancel] = Context::withCancel(Context::background());
  HttpRequest req;
  req.url = server.url() + "/big";
  req.bodyGate = sink.gate;
  req.onBodyFlow = [&](std::string_view chunk) { return sink.take(chunk); };
  auto done = std::async(std::launch::async, [&, c = ctx] { return transport.send(c, std::move(req)); });
  {
    std::unique_lock lock(sink.mu);
    // Cancelling only after the pause is seen makes sure a transfer standing still is what gets
    // cancelled. No drainer runs here, so the flag stays set.
    ASSERT_TRUE(sink.cv.wait_for(lock, std::chrono::seconds(10), [&] { return sink.paused; }));
  }
  cancel();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto r = done.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errCanceled())) << r.error().message();
}

TEST(HttpPause, SinkErrorAfterResumeEndsTheTransfer) {
  TestServer server;
  server.enqueue("GET", "/big", Reply::text(200, bytesOf(2 << 20), "application/octet-stream"));
  HttpTransport transport;
  auto gate = std::make_shared<HttpBodyGate>();
  const Error diskFull("write /work/x.part: No space left on device");
  std::atomic<int> calls{0};
  // Declared outside the callback, so the thread is joined at the end of the test and not inside
  // the callback.
  std::jthread resumer;

  HttpRequest req;
  req.url = server.url() + "/big";
  req.bodyGate = gate;
  // First chunk: pause and resume at once from another thread; the chunk offered again fails.
  req.onBodyFlow = [&](std::string_view) -> Result<BodyFlow> {
    if (calls++ == 0) {
      // The resume may run before kPause has been returned, so the gate must not lose an early
      // one.
      resumer = std::jthread([gate] { gate->resume(); });
      return BodyFlow::kPause;
    }
    return std::unexpected(diskFull);
  };
  auto r = transport.send(Context::background(), std::move(req));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == diskFull);
  // One call paused and one failed; nothing is offered after the error.
  EXPECT_EQ(calls.load(), 2);
}

TEST(HttpPause, PausingSinkNeedsAGate) {
  HttpTransport transport;
  HttpRequest req;
  req.url = "http://127.0.0.1:9/x";
  // This sink never asks for a pause; setting onBodyFlow without a gate is enough to be refused.
  req.onBodyFlow = [](std::string_view) -> Result<BodyFlow> { return BodyFlow::kMore; };
  auto r = transport.send(Context::background(), std::move(req));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("body gate"), std::string::npos);
}

}  // namespace
}  // namespace inkfold
