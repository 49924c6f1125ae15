// JSON helpers over nlohmann::json.
#include "base/json.hpp"

namespace inkfold {

std::string dumpJson(const Json& value, JsonOptions options) {
  std::string text = value.dump(options.indent, ' ', false, Json::error_handler_t::replace);
  if (!options.escapeHtml) return text;
  // "<", ">" and "&" can only occur inside strings in JSON text, so a plain rewrite is exact.
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

Result<Json> parseJson(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    // The parser quotes the token it stopped in ("last read: '...'"), which can be part of a
    // credential (a state file cut off inside its node token); keep the position, drop the text.
    std::string message = e.what();
    constexpr std::string_view kLastRead = "; last read: '";
    if (auto at = message.find(kLastRead); at != std::string::npos) {
      constexpr std::string_view kExpected = "'; expected ";
      auto expected = message.rfind(kExpected);
      std::string tail = expected != std::string::npos && expected > at ? message.substr(expected + 1) : "";
      message = message.substr(0, at) + tail;
    }
    return fail(message);
  }
}

std::string toValidUtf8(std::string_view text) {
  // Reuse the encoder's replacement: dump as a JSON string, then decode it back.
  std::string quoted = Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
  return Json::parse(quoted).get<std::string>();
}

}  // namespace inkfold
