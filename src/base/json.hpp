// JSON text helpers shared by every encoder: ordered objects, HTML-safe output, invalid UTF-8
// replaced by U+FFFD.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace inkfold {

using Json = nlohmann::ordered_json;

struct JsonOptions {
  int indent = -1;          // -1: one line; n: pretty with n blanks per level
  bool escapeHtml = true;   // write "<", ">", "&" as \u003c, \u003e, \u0026
};

// Encodes `value`; invalid UTF-8 in strings becomes U+FFFD; non-ASCII stays as UTF-8.
std::string dumpJson(const Json& value, JsonOptions options = {});

// Parses JSON text; errors come back as values (never as exceptions).
Result<Json> parseJson(std::string_view text);

// Replaces invalid UTF-8 sequences in `text` with U+FFFD.
std::string toValidUtf8(std::string_view text);

}  // namespace inkfold
