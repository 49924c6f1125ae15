// FaultProxy: a TCP proxy on 127.0.0.1 in front of a test server that misbehaves on purpose, one
// connection at a time: it passes the bytes through, holds the first byte of the answer back,
// stalls or cuts a stream after a number of bytes, or answers garbage instead of the server.
//
//   testkit::FakeObjectStore store;
//   testkit::FaultProxy proxy(store.server().port());
//   proxy.plan(testkit::FaultAction::cutAfter(4096));  // the first connection loses its answer
//   ... the client talks to proxy.url() ...             // later connections pass
//
// Each accepted connection takes the next action of the plan, or the default action when the
// plan is empty. Every wait is bounded (a connection lives at most 30 s), and stop() (also the destructor) closes every socket and
// joins every thread at once, stalled connections included.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace inkfold::testkit {

struct FaultAction {
  enum class Kind {
    kPass,            // forward both ways
    kDelayFirstByte,  // hold the answer's first byte back for `delay`, then forward
    kStall,           // forward `afterBytes` of the stream, then nothing more until release()/stop()
    kCut,             // forward `afterBytes` of the stream, then close both sides
    kGarbage,         // no server: read the request, answer `garbage`, close
  };
  // The stream a stall or cut counts: the server's answer or the client's request.
  enum class Stream { kAnswer, kRequest };

  Kind kind = Kind::kPass;
  Stream stream = Stream::kAnswer;
  size_t afterBytes = 0;
  std::chrono::milliseconds delay{0};
  std::string garbage;

  static FaultAction pass() { return {}; }
  static FaultAction delayFirstByte(std::chrono::milliseconds delay) {
    FaultAction a;
    a.kind = Kind::kDelayFirstByte;
    a.delay = delay;
    return a;
  }
  static FaultAction stallAfter(size_t bytes, Stream stream = Stream::kAnswer) {
    FaultAction a;
    a.kind = Kind::kStall;
    a.afterBytes = bytes;
    a.stream = stream;
    return a;
  }
  static FaultAction cutAfter(size_t bytes, Stream stream = Stream::kAnswer) {
    FaultAction a;
    a.kind = Kind::kCut;
    a.afterBytes = bytes;
    a.stream = stream;
    return a;
  }
  static FaultAction answerGarbage(std::string bytes) {
    FaultAction a;
    a.kind = Kind::kGarbage;
    a.garbage = std::move(bytes);
    return a;
  }
};

// What one connection saw.
struct ProxiedConnection {
  FaultAction::Kind kind = FaultAction::Kind::kPass;
  size_t requestBytes = 0;  // client to server, forwarded (or read, for garbage)
  size_t answerBytes = 0;   // server to client, forwarded (the garbage, for garbage)
  std::string request;      // the first bytes the client sent (up to 64 KiB)
  bool faultApplied = false;  // a stall or cut took effect (its byte count was reached)
};

class FaultProxy {
 public:
  // Listens on an ephemeral port of 127.0.0.1 and forwards to 127.0.0.1:`targetPort`.
  explicit FaultProxy(int targetPort);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:<port>"

  // Queues an action for the next connection that arrives.
  void plan(FaultAction action);
  // The action of connections that find the plan empty (pass unless set).
  void setDefault(FaultAction action);
  // Closes every open connection now, as a network hiccup would.
  void dropAll();
  // Ends every stall of the connections open now: they are closed. Later connections stall as
  // planned.
  void release();
  // Closes the listener and every connection and joins every thread. Idempotent.
  void stop();

  size_t connectionsAccepted() const;
  // One entry per accepted connection, in order of arrival; an entry is final by the time the
  // client sees its connection end.
  std::vector<ProxiedConnection> connections() const;
  // Waits until `n` connections have ended (their entries final); false on time-out.
  bool waitForClosed(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace inkfold::testkit
