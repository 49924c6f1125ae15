// HTTP client transport on libcurl: one transfer thread owns one multi handle, which is the
// process's connection pool; callers on any thread submit a request and wait for its result.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace inkfold {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The first value of header `name` (case-insensitive), or empty.
std::string headerValue(const HttpHeaders& headers, std::string_view name);
// Replaces every header named `name` (case-insensitive) by one with `value`.
void setHeader(HttpHeaders& headers, std::string_view name, std::string value);

// "bytes=N-": the open-ended range from byte N to the end, for resumed downloads.
std::string rangeFrom(int64_t offset);

// Escapes `segment` as one URL path segment (a "/" inside it is escaped too, and "." and ".."
// are escaped whole, so that no id can become a step to another resource).
std::string escapePathSegment(std::string_view segment);

// A request body of a known length, read in pieces on the transfer thread.
struct HttpBody {
  int64_t length = 0;
  // Fills up to `size` bytes; 0 before `length` bytes were given is an error. An error
  // aborts the transfer and is returned by send() as it is.
  std::function<Result<size_t>(char* buffer, size_t size)> read;
  // Starts over from the first byte (a redirect that keeps the body, or a resend after a
  // reused connection turned out dead). Empty: the body cannot be sent twice.
  std::function<Status()> rewind;
  // Set by fromString: the whole body in memory, sent together with the request head.
  std::shared_ptr<const std::string> text;

  static HttpBody fromString(std::string text);
  static HttpBody fromReader(int64_t length, std::function<Result<size_t>(char*, size_t)> read,
                             std::function<Status()> rewind = nullptr);
};

// What a streaming body sink wants after a chunk.
enum class BodyFlow {
  kMore,   // the chunk was taken; go on
  kStop,   // the chunk was taken; read no more (the answer comes back with bodyTruncated)
  kPause,  // nothing of the chunk was taken: hold the transfer until the gate is resumed
};

// Lets a body sink that hands the bytes on to another thread hold the transfer while that thread
// catches up, so a slow disk or digest never makes the transport buffer the body. The sink
// answers kPause; the draining thread calls resume() once it has room again, and the same chunk
// is then offered once more.
class HttpBodyGate {
 public:
  // Any thread; harmless when the transfer is not paused or has ended.
  void resume();

  // For the transport: how a resume reaches the transfer thread, and whether one is pending.
  void bind(std::function<void()> wake);
  bool takeResume() { return resumeWanted_.exchange(false); }

 private:
  std::atomic<bool> resumeWanted_{false};
  std::mutex mu_;
  std::function<void()> wake_;
};

// The status line and headers of the final answer (redirects already followed).
struct HttpResponseHead {
  int status = 0;
  HttpHeaders headers;  // in the order received; names as the server wrote them
  std::string header(std::string_view name) const { return headerValue(headers, name); }
};

struct HttpResponse : HttpResponseHead {
  std::string body;            // kept only when no onBody sink was given
  bool bodyTruncated = false;  // reading stopped before the end (bodyLimit, or onBody said so)
  bool bodySkipped = false;    // onHeaders asked not to read the body
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent in order. An empty value sends the header with an empty value. libcurl's own
  // defaults ("Accept", a form Content-Type, "Expect") are never added.
  HttpHeaders headers;
  std::optional<HttpBody> body;  // none: no body (a POST then sends "Content-Length: 0")

  // Called once with the final answer's head before its body. Returning false ends the
  // transfer without reading the body (the answer comes back with bodySkipped).
  std::function<bool(const HttpResponseHead&)> onHeaders;
  // Streams the body. true: go on; false: stop reading here (the answer comes back with
  // bodyTruncated); an error stops the transfer and is returned by send() as it is.
  // Both callbacks run on the transfer thread: keep them short and never block.
  std::function<Result<bool>(std::string_view)> onBody;
  // Instead of onBody, for sinks that may pause (see HttpBodyGate, which must then be set).
  std::function<Result<BodyFlow>(std::string_view)> onBodyFlow;
  std::shared_ptr<HttpBodyGate> bodyGate;
  // Without onBody: the most body bytes kept in HttpResponse::body; the transfer stops there.
  size_t bodyLimit = SIZE_MAX;

  // libcurl's receive and send buffer sizes for this request (bulk transfers); none: its defaults.
  std::optional<long> receiveBufferSize;
  std::optional<long> sendBufferSize;

  // Overrides the transport's response-header limit for this request.
  std::optional<std::chrono::milliseconds> responseHeaderTimeout;
};

struct HttpSettings {
  // From the moment the request (with its body) is sent until the answer's headers are in.
  std::chrono::milliseconds responseHeaderTimeout{30'000};
  long maxIdleConnections = 32;              // connections kept in the pool in all
  std::chrono::seconds idleConnectionLifetime{90};
  long maxRedirects = 10;
  // The schemes a redirect may lead to (libcurl's list); "https" keeps a transport on TLS.
  std::string redirectProtocols = "http,https";
  // "host:port:address" entries that take the place of name resolution (libcurl's resolve
  // list), so tests can reach a loopback server under a name that does not look like one.
  std::vector<std::string> fixedAddresses;
};

// The response-header limit ran out (recognisable through the "Post \"url\": " wrapping).
const Error& errResponseHeaderTimeout();

class HttpTransport {
 public:
  explicit HttpTransport(HttpSettings settings = {});
  ~HttpTransport();  // ends every transfer still running and stops the transfer thread
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // The one transport of the process (created on first use).
  static std::shared_ptr<HttpTransport> shared();

  // Sends `request` and waits for the whole answer. Transport failures come back as
  // `Method "url": cause`; an ended context aborts at once with its error as the cause.
  Result<HttpResponse> send(const Context& ctx, HttpRequest request);

  const HttpSettings& settings() const;

  struct Engine;

 private:
  std::shared_ptr<Engine> engine_;
};

// The URL as shown in error texts: no password, and the query (which holds the signature
// of a pre-signed URL) replaced by "REDACTED".
std::string redactUrl(std::string_view url);

}  // namespace inkfold
