// APIClient: the agent's one door to the coordinator's node API, and the plain request used for
// transfers to pre-signed URLs, all over the process's shared HTTP transport.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "net/http.hpp"

namespace inkfold {

// The distinguished errors, recognised with `is` through any wrapping.
const Error& errNoWorkAvailable();       // "no work available"
const Error& errAssignmentSuperseded();  // "assignment superseded"
const Error& errAgentAuthFailed();       // "agent authentication failed"

inline constexpr std::string_view kUserAgent = "inkfold-agent/1";
inline constexpr size_t kMaxAnswerBytes = 4 * 1024 * 1024;  // success answers decoded from at most this
inline constexpr size_t kMaxErrorAnswerBytes = 64 * 1024;   // error answers decoded from at most this

// How an API call failed, kept on its error (found with `as<APIFailure>()`) for callers that pace
// their retries. It does not change the error's text.
struct APIFailure {
  int Status = 0;  // the error answer's HTTP status; 0 when no answer came (a transport failure)
  std::optional<std::chrono::seconds> RetryAfter;  // "Retry-After" of a 429 or 503 answer
};

// The error of an answer with a status outside 200..299, from its status and (the first
// kMaxErrorAnswerBytes of) its body. Apart from the distinguished errors it carries an
// APIFailure with the status and `retryAfter`.
Error decodeAPIError(int status, std::string_view body, std::optional<std::chrono::seconds> retryAfter = std::nullopt);

class APIClient {
 public:
  // Decodes a success answer into the caller's record.
  using AnswerDecoder = std::function<Status(std::string_view body)>;

  // `baseURL` loses every trailing "/"; `http` defaults to the process's shared transport.
  explicit APIClient(std::string_view baseURL, std::shared_ptr<HttpTransport> http = nullptr);

  // Set once, before the client is used by several tasks.
  void SetNodeToken(std::string token) { nodeToken_ = std::move(token); }
  std::string nodeAuthorization() const { return "Bearer " + nodeToken_; }
  const std::string& baseURL() const { return baseURL_; }

  // The one request routine of the API: `body` is compact JSON or none (then no body and no
  // "Content-Type"); `answer` decodes a success body, or is empty to read and drop it.
  Status doJSON(const Context& ctx, std::string_view method, std::string_view path,
                std::string_view authorization, std::optional<std::string> body, const AnswerDecoder& answer);

  // An AnswerDecoder that fills `*out` (which must outlive the call).
  template <class T>
  static AnswerDecoder into(T* out) {
    return [out](std::string_view body) -> Status {
      auto decoded = decodeRecord<T>(body);
      if (!decoded) return fail(decoded.error());
      *out = std::move(*decoded);
      return {};
    };
  }

  // A request the caller built (pre-signed URLs): only "User-Agent" is added, never a credential.
  Result<HttpResponse> doRequest(const Context& ctx, HttpRequest request);

  Result<RegisteredNode> Register(const Context& ctx, std::string_view joinToken, const RegisterNodeRequest& request);
  Result<ComputeNode> Heartbeat(const Context& ctx, std::string_view nodeID, const HeartbeatRequest& request);
  // 204 gives errNoWorkAvailable().
  Result<ClaimResponse> Claim(const Context& ctx, std::string_view nodeID);
  Status Start(const Context& ctx, std::string_view id, std::string_view leaseToken, int64_t fencingToken);
  Result<RenewResult> Renew(const Context& ctx, std::string_view id, std::string_view leaseToken,
                            int64_t fencingToken, const std::map<std::string, std::string>& outputDigests = {});
  Status ReportProgress(const Context& ctx, std::string_view id, const ProgressRequest& request);
  Result<std::vector<OutputUpload>> RefreshOutputUploads(const Context& ctx, std::string_view id,
                                                         std::string_view leaseToken, int64_t fencingToken,
                                                         const std::map<std::string, std::string>& outputDigests);
  // The answer's object key never travels, so it is always empty.
  Result<MultipartUpload> CreateOutputMultipart(const Context& ctx, std::string_view id, std::string_view leaseToken,
                                                int64_t fencingToken, std::string_view type, int64_t size,
                                                std::string_view digest);
  Result<std::vector<MultipartPartURL>> OutputMultipartParts(const Context& ctx, std::string_view id,
                                                             std::string_view leaseToken, int64_t fencingToken,
                                                             std::string_view type, std::string_view uploadID,
                                                             const std::vector<int64_t>& partNumbers);
  Status CompleteOutputMultipart(const Context& ctx, std::string_view id, const OutputMultipartCompleteRequest& request);
  Status AbortOutputMultipart(const Context& ctx, std::string_view id, const OutputMultipartAbortRequest& request);
  Status Complete(const Context& ctx, std::string_view id, const CompleteRequest& request);
  Status Fail(const Context& ctx, std::string_view id, const FailRequest& request);
  Status Cancelled(const Context& ctx, std::string_view id, std::string_view leaseToken, int64_t fencingToken);

  HttpTransport& http() const { return *http_; }

 private:
  template <class Body>
  Status post(const Context& ctx, const Result<std::string>& path, std::string_view authorization, const Body& body,
              const AnswerDecoder& answer);

  std::string baseURL_;
  std::string nodeToken_;
  std::shared_ptr<HttpTransport> http_;
};

inline APIClient NewAPIClient(std::string_view baseURL) { return APIClient(baseURL); }

}  // namespace inkfold
