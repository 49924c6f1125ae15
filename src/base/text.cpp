/*
 * Decodes, trims and shortens UTF-8 text held as plain bytes, keeping no state between calls.
 * Trimming and the boundary search rest on decodeUtf8, whose length of 0 means "no character here"
 * and makes them stop or leave the position alone. keepBeginningAndEnd cuts the head with
 * utf8Boundary, moves the tail forward to a character start and puts an omission line between
 * them. That line is written by omittedBytesLine and read back by countEarlierOmissions from the
 * same two constants, so text that is shortened repeatedly still reports a running total.
 */
#include "base/text.hpp"

#include <algorithm>

namespace inkfold {

// `i` must be below s.size(), because the first byte is read unchecked. `*cp` is written only on
// success.
size_t decodeUtf8(std::string_view s, size_t i, char32_t* cp) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    *cp = b;
    return 1;
  }
  size_t n;
  char32_t c;
  // C0 and C1 are left out because they could only begin overlong two-byte forms.
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
    c = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    c = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    c = b & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) return 0;
    c = (c << 6) | (cb & 0x3F);
  }
  // The lead byte alone does not rule these out: E0 80 80 has the right shape but decodes to 0,
  // which belongs in one byte.
  if ((n == 3 && c < 0x800) || (n == 4 && (c < 0x10000 || c > 0x10FFFF)) || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  *cp = c;
  return n;
}

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    char32_t cp = 0;
    size_t n = decodeUtf8(s, b, &cp);
    if (n == 0 || !isUnicodeSpace(cp)) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    // Back up to the first byte of the last character (at most three continuation bytes).
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && e - start < 4) --start;
    char32_t cp = 0;
    size_t n = decodeUtf8(s, start, &cp);
    // The character must end exactly at `e`. For "a" followed by a stray 80, `start` backs up to
    // "a", the length is 1 but two bytes remain, and trimming stops.
    if (n != e - start || !isUnicodeSpace(cp)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

namespace {

constexpr std::string_view kOmittedOpen = "[... ";
constexpr std::string_view kOmittedClose = " bytes left out ...]";

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Adds the counts of omission lines inside `part`, less their own bytes, to `*count`.
void countEarlierOmissions(std::string_view part, uint64_t* count) {
  size_t at = 0;
  while ((at = part.find(kOmittedOpen, at)) != std::string_view::npos) {
    size_t digits = at + kOmittedOpen.size();
    size_t end = digits;
    while (end < part.size() && part[end] >= '0' && part[end] <= '9' && end - digits < 19) ++end;
    // At most 19 digits are taken, which fits in 64 bits; a longer number fails here because
    // another digit follows instead of the closing text.
    if (end > digits && part.substr(end, kOmittedClose.size()) == kOmittedClose) {
      uint64_t n = 0;
      for (size_t i = digits; i < end; ++i) n = n * 10 + static_cast<uint64_t>(part[i] - '0');
      // A line with count 120 occupies 5 + 3 + 20 = 28 bytes, so a count of 500 becomes 500 - 28 +
      // 120 = 592.
      size_t own = end + kOmittedClose.size() - at;
      *count = *count - own + n;
      at = end + kOmittedClose.size();
    } else {
      at = digits;
    }
  }
}

}  // namespace

std::string omittedBytesLine(uint64_t count) {
  return std::string(kOmittedOpen) + std::to_string(count) + std::string(kOmittedClose);
}

size_t utf8Boundary(std::string_view text, size_t at) {
  if (at >= text.size()) return text.size();
  size_t start = at;
  // At most three continuation bytes follow a lead byte.
  while (start > 0 && at - start < 3 && isContinuation(text[start])) --start;
  if (!isContinuation(text[start])) {
    char32_t cp = 0;
    size_t n = decodeUtf8(text, start, &cp);
    // `at` inside the valid sequence starting at `start`: cut before it.
    if (n > 0 && start + n > at) return start;
  }
  // Stray or invalid bytes have no character to protect, so the cut stays where it was asked for.
  return at;
}

size_t utf8CompletePrefix(std::string_view text) {
  size_t end = text.size();
  size_t start = end;
  while (start > 0 && end - start < 3 && isContinuation(text[start - 1])) --start;
  if (start == 0) return end;
  auto lead = static_cast<unsigned char>(text[start - 1]);
  // Only the length announced by the lead byte counts here; the sequence is not validated. For 61
  // E4 BD the lead is at index 1 and needs 3 bytes, 1 + 3 exceeds 3, and the result is 1.
  size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return need > 1 && start - 1 + need > end ? start - 1 : end;
}

std::string keepBeginningAndEnd(std::string_view text, size_t limit, size_t headBytes) {
  if (text.size() <= limit) return std::string(text);
  // With 1000 ASCII bytes without line ends, limit 200 and headBytes 150, the head becomes 100.
  // The line reserve is 1 + 29 + 1 = 31, which leaves 69 bytes for the tail and 831 left out.
  headBytes = std::min(headBytes, limit / 2);
  size_t headEnd = utf8Boundary(text, headBytes);
  // A line end in the last quarter of the beginning makes a tidier cut.
  if (size_t nl = text.substr(0, headEnd).rfind('\n'); nl != std::string_view::npos && nl + 1 >= headEnd - headEnd / 4) {
    headEnd = nl + 1;
  }
  std::string_view head = text.substr(0, headEnd);
  const bool needBreak = !head.empty() && head.back() != '\n';
  // The line is sized for the largest count it could carry, so the result never exceeds the limit.
  size_t lineBytes = (needBreak ? 1 : 0) + omittedBytesLine(text.size()).size() + 1;
  size_t room = limit > headEnd + lineBytes ? limit - headEnd - lineBytes : 0;
  size_t tailStart = text.size() - std::min(room, text.size() - headEnd);
  while (tailStart < text.size() && isContinuation(text[tailStart])) ++tailStart;
  // Taken after the tail start has moved, so continuation bytes skipped there are counted as left
  // out.
  uint64_t omitted = tailStart - headEnd;
  countEarlierOmissions(text.substr(headEnd, tailStart - headEnd), &omitted);
  std::string out;
  out.reserve(limit);
  out.append(head);
  if (needBreak) out += '\n';
  out += omittedBytesLine(omitted);
  out += '\n';
  out.append(text.substr(tailStart));
  return out;
}

}  // namespace inkfold
