// Standard base64 (RFC 4648, with padding), strict on reading.
#include "base/base64.hpp"

#include <cstdint>

namespace inkfold {

namespace {
// Turns text into bytes and back, four characters for every three bytes, with both directions
// indexing this one alphabet so that a character's position is its 6-bit value.
constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

Result<std::string> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return fail("base64 length must be a multiple of 4");
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  size_t padding = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '=') {
      // Padding may stand only in the last two places, so "TQ==" passes and "T===" fails.
      if (i + 2 < text.size()) return fail("base64 padding in the middle");
      ++padding;
      continue;
    }
    if (padding > 0) return fail("base64 data after padding");
    auto pos = kBase64.find(text[i]);
    if (pos == std::string_view::npos) return fail("not standard base64");
    // Old high bits may shift out of acc, as only the lowest bits are read. For "TQ==", 19 and 16
    // give 1232; shifting off the 4 spare bits leaves 77, "M".
    acc = (acc << 6) | static_cast<uint32_t>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Bits left over after the last whole byte must be zero, as an encoder writes them.
  if (padding > 2 || (bits > 0 && (acc & ((1u << bits) - 1)) != 0)) return fail("not standard base64");
  return out;
}

std::string encodeBase64(std::string_view bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // Missing bytes of a short last group count as zero, so the spare bits pass the decoder's
    // check.
    uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<uint8_t>(bytes[i + 2]);
    out += kBase64[(n >> 18) & 63];
    out += kBase64[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kBase64[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kBase64[n & 63] : '=';
  }
  return out;
}

}  // namespace inkfold
