// APIClient: JSON requests with their headers, answers decoded within size limits, error
// answers turned into errors, and the endpoint operations of the node API.
#include "api/client.hpp"

#include "net/retry_after.hpp"

namespace inkfold {

// Built on the first call, which C++ makes safe between threads, and shared from then on, so the
// reference stays valid for callers. doJSON returns it when a claim is answered with 204.
const Error& errNoWorkAvailable() {
  static const Error e = Error::sentinel("no work available");
  return e;
}
// decodeAPIError returns this for the code "assignment_superseded", whatever the HTTP status was.
const Error& errAssignmentSuperseded() {
  static const Error e = Error::sentinel("assignment superseded");
  return e;
}
// Stands for both "unauthorized" and "forbidden", so a caller cannot tell the two apart.
const Error& errAgentAuthFailed() {
  static const Error e = Error::sentinel("agent authentication failed");
  return e;
}

// The code in the body decides before the HTTP status does. The two shared errors come back
// without status or wait time; the other errors carry both in an APIFailure.
Error decodeAPIError(int status, std::string_view body, std::optional<std::chrono::seconds> retryAfter) {
  APIErrorBody e = decodeAPIErrorBody(body.substr(0, kMaxErrorAnswerBytes));
  if (e.Code == "unauthorized" || e.Code == "forbidden") return errAgentAuthFailed();
  if (e.Code == "assignment_superseded") return errAssignmentSuperseded();
  APIFailure failure{status, retryAfter};
  if (!e.Code.empty()) return Error::typed("API " + e.Code + ": " + e.Message, failure);
  // Used when the body yields no code, for example an empty answer with status 500: "API returned
  // HTTP 500".
  return Error::typed("API returned HTTP " + std::to_string(status), failure);
}

APIClient::APIClient(std::string_view baseURL, std::shared_ptr<HttpTransport> http)
    : baseURL_(baseURL), http_(http ? std::move(http) : HttpTransport::shared()) {
  while (!baseURL_.empty() && baseURL_.back() == '/') baseURL_.pop_back();
}

// Sends one request and turns its answer into a Status. An empty `answer` means that the body of a
// success is of no interest; otherwise `answer` gets the complete kept body once, after send has
// returned.
Status APIClient::doJSON(const Context& ctx, std::string_view method, std::string_view path,
                         std::string_view authorization, std::optional<std::string> body,
                         const AnswerDecoder& answer) {
  HttpRequest req;
  req.method = std::string(method);
  req.url = baseURL_ + std::string(path);
  // No body differs from an empty one: with nullopt, as Claim passes it, no Content-Type header is
  // sent either.
  if (body) {
    req.body = HttpBody::fromString(std::move(*body));
    req.headers.emplace_back("Content-Type", "application/json");
  }
  if (!authorization.empty()) req.headers.emplace_back("Authorization", std::string(authorization));
  req.headers.emplace_back("User-Agent", std::string(kUserAgent));

  // How much of the body to keep depends on the status: a success answer to decode, an error
  // answer, or a success answer nobody reads (read to its end so the connection is reused).
  std::string kept;
  // Stays zero until onHeaders has seen the status, so the headers have to arrive before the first
  // piece of body. These locals are captured by reference, and the callbacks must therefore not
  // run once this function has returned.
  size_t keep = 0;
  bool drop = false;
  std::optional<std::chrono::seconds> retryAfter;
  req.onHeaders = [&](const HttpResponseHead& head) {
    const bool ok = head.status >= 200 && head.status < 300;
    if (head.status == 429 || head.status == 503) {
      // The current time is passed along because Retry-After may hold a date instead of a number
      // of seconds. For other statuses the wait stays unset.
      retryAfter = parseRetryAfter(head.header("Retry-After"), std::chrono::system_clock::now());
    }
    drop = ok && !answer;
    keep = ok ? kMaxAnswerBytes : kMaxErrorAnswerBytes;
    return true;
  };
  req.onBody = [&](std::string_view chunk) -> Result<bool> {
    if (drop) return true;
    // kept never grows beyond keep, so this cannot wrap around. With a limit of 10 and 8 bytes
    // kept, a piece of 5 adds 2 and returns false; a piece of 2 fills the limit exactly and still
    // returns true.
    size_t room = keep - kept.size();
    kept.append(chunk.substr(0, room));
    return chunk.size() <= room;
  };

  auto resp = http_->send(ctx, std::move(req));
  // The same text and cause, marked as a call that got no answer.
  if (!resp) return fail(Error::typedWithCause(resp.error().message(), APIFailure{}, resp.error()));
  const int status = resp->status;
  if (status == 204) {
    // Only the claim path reads 204 as "nothing to do". Elsewhere it is a success whose decoder is
    // not run, so the caller's record keeps its default values.
    if (path.ends_with("/assignments/claim")) return fail(errNoWorkAvailable());
    return {};
  }
  // Redirect statuses that reach this point count as errors too.
  if (status < 200 || status > 299) return fail(decodeAPIError(status, kept, retryAfter));
  if (!answer) return {};
  if (auto st = answer(kept); !st) return failWrap("decode API response", st.error());
  return {};
}

// For requests the caller has built itself. The answer goes back as the transport gave it: an HTTP
// error status is not turned into an error here, unlike in doJSON.
Result<HttpResponse> APIClient::doRequest(const Context& ctx, HttpRequest request) {
  setHeader(request.headers, "User-Agent", std::string(kUserAgent));
  return http_->send(ctx, std::move(request));
}

// Takes the path as a Result so that the endpoint methods can hand over assignmentPath or nodePath
// directly. A refused id or a record that cannot be encoded ends the call here, before anything is
// sent.
template <class Body>
Status APIClient::post(const Context& ctx, const Result<std::string>& path, std::string_view authorization,
                       const Body& body, const AnswerDecoder& answer) {
  if (!path) return fail(path.error());
  auto text = encodeRecord(body);
  if (!text) return fail(text.error());
  return doJSON(ctx, "POST", *path, authorization, std::move(*text), answer);
}

namespace {

// An id from the coordinator goes into its path segment byte for byte: ".", "..", "/" and "%"
// stay as they are, and the transport sends the path exactly as built, so the coordinator's
// router sees the id it gave out. Only what cannot stand in a request line as it is, a space and
// bytes outside ASCII, goes percent-encoded ("%20", "%E6"). "#" and "?" would end the path and
// control characters the request line: such an id cannot be carried at all, and no request is
// sent that would reach another endpoint.
Result<std::string> pathSegment(std::string_view id, const char* refusal) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(id.size());
  for (char c : id) {
    // char may be signed. Without the cast a byte such as 0xE6 would be negative, count as a
    // control character and be refused, instead of splitting into the digits E and 6.
    const auto b = static_cast<unsigned char>(c);
    if (c == '#' || c == '?' || b < 0x20 || b == 0x7f) return fail(refusal);
    if (c == ' ' || b >= 0x80) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0f];
    } else {
      out += c;
    }
  }
  return out;
}

// The suffix brings its own slash: id "a b" with "/start" gives "/api/v1/assignments/a%20b/start".
Result<std::string> assignmentPath(std::string_view id, std::string_view suffix) {
  auto segment = pathSegment(id, "unsafe assignment id");
  if (!segment) return fail(segment.error());
  return "/api/v1/assignments/" + *segment + std::string(suffix);
}

Result<std::string> nodePath(std::string_view nodeID, std::string_view suffix) {
  auto segment = pathSegment(nodeID, "unsafe node id");
  if (!segment) return fail(segment.error());
  return "/api/v1/nodes/" + *segment + std::string(suffix);
}

// Copies the token and digests into a record of its own. Start and Cancelled leave the digests
// empty; Renew and RefreshOutputUploads pass theirs.
LeaseRequest lease(std::string_view leaseToken, int64_t fencingToken,
                   const std::map<std::string, std::string>& digests = {}) {
  return LeaseRequest{std::string(leaseToken), fencingToken, digests};
}

// On failure the answer is dropped, so a half decoded record does not reach the caller. Callers
// finish the request in a statement of its own first, because the decoder writes into the same
// object that is moved in here.
template <class T>
Result<T> answerOrError(Status st, T answer) {
  if (!st) return fail(st.error());
  return answer;
}

}  // namespace

// Authorizes with the join token, where the other endpoint methods use nodeAuthorization(). The
// path is fixed, so there is no id to refuse.
Result<RegisteredNode> APIClient::Register(const Context& ctx, std::string_view joinToken,
                                           const RegisterNodeRequest& request) {
  RegisteredNode out;
  auto st = post(ctx, std::string("/api/v1/nodes/register"), "Join " + std::string(joinToken), request, into(&out));
  return answerOrError(std::move(st), std::move(out));
}

Result<ComputeNode> APIClient::Heartbeat(const Context& ctx, std::string_view nodeID, const HeartbeatRequest& request) {
  ComputeNode out;
  auto st = post(ctx, nodePath(nodeID, "/heartbeat"), nodeAuthorization(), request, into(&out));
  return answerOrError(std::move(st), std::move(out));
}

// Goes to doJSON directly because a claim has no body to encode, and therefore checks the path
// itself, as post would. The path's ending is what lets doJSON report 204 as errNoWorkAvailable.
Result<ClaimResponse> APIClient::Claim(const Context& ctx, std::string_view nodeID) {
  ClaimResponse out;
  auto path = nodePath(nodeID, "/assignments/claim");
  if (!path) return fail(path.error());
  auto st = doJSON(ctx, "POST", *path, nodeAuthorization(), std::nullopt, into(&out));
  return answerOrError(std::move(st), std::move(out));
}

// The null decoder makes this a plain yes or no: whatever body a success carries is read and
// dropped.
Status APIClient::Start(const Context& ctx, std::string_view id, std::string_view leaseToken, int64_t fencingToken) {
  return post(ctx, assignmentPath(id, "/start"), nodeAuthorization(), lease(leaseToken, fencingToken), nullptr);
}

Result<RenewResult> APIClient::Renew(const Context& ctx, std::string_view id, std::string_view leaseToken,
                                     int64_t fencingToken, const std::map<std::string, std::string>& outputDigests) {
  RenewResult out;
  auto st = post(ctx, assignmentPath(id, "/renew"), nodeAuthorization(), lease(leaseToken, fencingToken, outputDigests),
                 into(&out));
  return answerOrError(std::move(st), std::move(out));
}

Status APIClient::ReportProgress(const Context& ctx, std::string_view id, const ProgressRequest& request) {
  return post(ctx, assignmentPath(id, "/progress"), nodeAuthorization(), request, nullptr);
}

Result<std::vector<OutputUpload>> APIClient::RefreshOutputUploads(
    const Context& ctx, std::string_view id, std::string_view leaseToken, int64_t fencingToken,
    const std::map<std::string, std::string>& outputDigests) {
  OutputUploadsResponse out;
  auto st = post(ctx, assignmentPath(id, "/output-upload-urls"), nodeAuthorization(),
                 lease(leaseToken, fencingToken, outputDigests), into(&out));
  if (!st) return fail(st.error());
  // An answer without the list reads as an empty list, so the caller cannot tell the two apart.
  return out.OutputUploads.value_or(std::vector<OutputUpload>{});
}

Result<MultipartUpload> APIClient::CreateOutputMultipart(const Context& ctx, std::string_view id,
                                                         std::string_view leaseToken, int64_t fencingToken,
                                                         std::string_view type, int64_t size, std::string_view digest) {
  // The values are matched by position. Token, type and digest are all strings, so swapping two of
  // them would still compile.
  OutputMultipartCreateRequest req{std::string(leaseToken), fencingToken, std::string(type), size, std::string(digest)};
  MultipartUpload out;
  auto st = post(ctx, assignmentPath(id, "/output-multipart"), nodeAuthorization(), req, into(&out));
  return answerOrError(std::move(st), std::move(out));
}

Result<std::vector<MultipartPartURL>> APIClient::OutputMultipartParts(const Context& ctx, std::string_view id,
                                                                      std::string_view leaseToken, int64_t fencingToken,
                                                                      std::string_view type, std::string_view uploadID,
                                                                      const std::vector<int64_t>& partNumbers) {
  // Type and upload id sit side by side as strings, so their order here has to follow the
  // record's.
  OutputMultipartPartsRequest req{std::string(leaseToken), fencingToken, std::string(type), std::string(uploadID),
                                  partNumbers};
  MultipartPartsResponse out;
  auto st = post(ctx, assignmentPath(id, "/output-multipart/parts"), nodeAuthorization(), req, into(&out));
  if (!st) return fail(st.error());
  return out.Parts.value_or(std::vector<MultipartPartURL>{});
}

// Unlike the two multipart calls above, this one sends a record that the caller has filled in,
// lease details included if the record has them.
Status APIClient::CompleteOutputMultipart(const Context& ctx, std::string_view id,
                                          const OutputMultipartCompleteRequest& request) {
  return post(ctx, assignmentPath(id, "/output-multipart/complete"), nodeAuthorization(), request, nullptr);
}

Status APIClient::AbortOutputMultipart(const Context& ctx, std::string_view id,
                                       const OutputMultipartAbortRequest& request) {
  return post(ctx, assignmentPath(id, "/output-multipart/abort"), nodeAuthorization(), request, nullptr);
}

Status APIClient::Complete(const Context& ctx, std::string_view id, const CompleteRequest& request) {
  return post(ctx, assignmentPath(id, "/complete"), nodeAuthorization(), request, nullptr);
}

Status APIClient::Fail(const Context& ctx, std::string_view id, const FailRequest& request) {
  return post(ctx, assignmentPath(id, "/fail"), nodeAuthorization(), request, nullptr);
}

// Sends the bare lease without digests or a reason, in contrast to Fail, which takes a whole
// record from the caller.
Status APIClient::Cancelled(const Context& ctx, std::string_view id, std::string_view leaseToken,
                            int64_t fencingToken) {
  return post(ctx, assignmentPath(id, "/cancelled"), nodeAuthorization(), lease(leaseToken, fencingToken), nullptr);
}

}  // namespace inkfold
