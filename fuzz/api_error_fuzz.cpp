// Fuzzes the reading of the coordinator's error answers: decodeAPIErrorBody (lenient: what does
// not fit is left empty) and decodeAPIError (the error a caller sees). Input: two bytes of HTTP
// status (big-endian, folded into 100..599), then the body.
//
// Properties: nothing throws; code and message are what nlohmann's own parser finds at
// "error"."code" and "error"."message" when they are texts (empty otherwise, and both empty
// when the body is not JSON or nests deeper than the decoder allows); the caller's error is the
// distinguished error, "API code: message" or "API returned HTTP n" exactly as the code says.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/client.hpp"
#include "api/records.hpp"
#include "json_oracle.hpp"

namespace {

using inkfold::Json;
using inkfold::fuzz::check;

// Nesting depth of `v`, counted no further than `limit` + 1 (the harness must not recurse deeply).
size_t depthOf(const Json& v, size_t limit) {
  if (!v.is_structured()) return 0;
  if (limit == 0) return 1;
  size_t deepest = 0;
  for (const auto& item : v) deepest = std::max(deepest, depthOf(item, limit - 1));
  return deepest + 1;
}

std::string textAt(const Json& body, const char* key) {
  if (!body.is_object()) return "";
  auto error = body.find("error");
  if (error == body.end() || !error->is_object()) return "";
  auto it = error->find(key);
  return it != error->end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int status = 100 + (data[0] << 8 | data[1]) % 500;
  std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);

  inkfold::APIErrorBody got = inkfold::decodeAPIErrorBody(body);
  std::string code, message;
  if (auto parsed = inkfold::fuzz::firstJsonValue(body); parsed && depthOf(*parsed, inkfold::kMaxJsonDepth) <= inkfold::kMaxJsonDepth) {
    code = textAt(*parsed, "code");
    message = textAt(*parsed, "message");
  }
  check(got.Code == code, "error code as an independent parser reads it", got.Code + " vs " + code);
  check(got.Message == message, "error message as an independent parser reads it", got.Message + " vs " + message);

  inkfold::Error err = inkfold::decodeAPIError(status, body);
  if (code == "unauthorized" || code == "forbidden") {
    check(err.is(inkfold::errAgentAuthFailed()), "auth codes give the distinguished error", err.message());
  } else if (code == "assignment_superseded") {
    check(err.is(inkfold::errAssignmentSuperseded()), "superseded gives the distinguished error", err.message());
  } else if (!code.empty()) {
    check(err.message() == "API " + code + ": " + message, "other codes give API code: message", err.message());
  } else {
    check(err.message() == "API returned HTTP " + std::to_string(status), "no code gives the status", err.message());
  }
  check(!err.is(inkfold::errNoWorkAvailable()), "an error answer never means no work");
  return 0;
}
