// A small HTTP helper for the MinerU service (health check, task cancellation): one request on
// the caller's context, at most a given number of response bytes kept.
#pragma once

#include <cstddef>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"

namespace inkfold {

struct MinerUHttpResponse {
  long status = 0;
  std::string body;  // at most the requested number of bytes
};

// Checks that `url` is an absolute http or https address; the error says why not.
Status checkMinerUHttpURL(const std::string& url);

// Sends `method` ("GET" or "POST" without a body) to `url`, following redirects and taking
// the proxy from the environment. Stops at once when `ctx` ends, with an error carrying the
// context's error as cause. Reading stops after `maxBody` bytes of the body.
Result<MinerUHttpResponse> minerUHttpRequest(const Context& ctx, const std::string& method, const std::string& url,
                                             size_t maxBody);

// Escapes `segment` as one URL path segment (a "/" inside it is escaped too).
std::string escapePathSegment(std::string_view segment);

}  // namespace inkfold
