// JSON helpers over nlohmann::json.
#include "base/json.hpp"

namespace inkfold {

namespace {

// Length of the valid UTF-8 sequence at the start of `s` (shortest form, no surrogates, at most
// U+10FFFF), or 0 when it does not start with one.
size_t validSequenceLength(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (n == 0 || c > 0xF4 || s.size() < n) return 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c == 0xE0) lo = 0xA0;
  if (c == 0xED) hi = 0x9F;
  if (c == 0xF0) lo = 0x90;
  if (c == 0xF4) hi = 0x8F;
  if (b(1) < lo || b(1) > hi) return 0;
  for (size_t i = 2; i < n; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  }
  return n;
}

// Every byte that does not belong to a valid sequence becomes its own U+FFFD, as the
// coordinator's side of the protocol does it (a character cut in two gives one per stray byte).
bool replaceInvalidBytes(std::string& text) {
  std::string out;
  bool changed = false;
  for (size_t i = 0; i < text.size();) {
    size_t n = validSequenceLength(std::string_view(text).substr(i));
    if (n == 0) {
      if (!changed) out.assign(text, 0, i);
      changed = true;
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    if (changed) out.append(text, i, n);
    i += n;
  }
  if (changed) text = std::move(out);
  return changed;
}

void repairStrings(Json& value) {
  if (value.is_string()) {
    replaceInvalidBytes(value.get_ref<std::string&>());
  } else if (value.is_array()) {
    for (auto& item : value) repairStrings(item);
  } else if (value.is_object()) {
    Json repaired = Json::object();
    for (auto& [key, item] : value.items()) {
      std::string k = key;
      replaceInvalidBytes(k);
      repairStrings(item);
      repaired[k] = std::move(item);
    }
    value = std::move(repaired);
  }
}

}  // namespace

std::string dumpJson(const Json& value, JsonOptions options) {
  std::string text;
  try {
    text = value.dump(options.indent, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::type_error&) {
    // Invalid UTF-8 somewhere: repair a copy byte by byte rather than letting the library fold a
    // whole broken sequence into one replacement character.
    Json copy = value;
    repairStrings(copy);
    text = copy.dump(options.indent, ' ', false, Json::error_handler_t::replace);
  }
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
