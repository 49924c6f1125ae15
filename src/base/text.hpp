// Small text helpers shared across the agent: UTF-8 decoding, Unicode white-space trimming and
// ASCII lower case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace inkfold {

// The code point of the valid UTF-8 sequence starting at s[i] into *cp, and its length; 0 when
// the bytes there are not valid UTF-8 (overlong forms, surrogates and cut sequences included).
size_t decodeUtf8(std::string_view s, size_t i, char32_t* cp);

// ASCII and Unicode white space (no-break and ideographic blanks among them).
bool isUnicodeSpace(char32_t c);

// Go's strings.TrimSpace: ASCII and Unicode white space removed at both ends.
std::string_view trimSpace(std::string_view text);

// ASCII letters lowered; every other byte kept.
std::string lowerAscii(std::string_view text);

// The line that stands for a left-out middle of a long text: "[... N bytes left out ...]".
std::string omittedBytesLine(uint64_t count);

// `text` when it has at most `limit` bytes. Otherwise about its first `headBytes` (ending at a
// line end when one is near), one line saying how many bytes were left out, and as much of its
// end as still fits into `limit` bytes; no cut splits a UTF-8 character. Lines of the same form
// inside the left-out part add their counts, so the figure is that of the original text.
std::string keepBeginningAndEnd(std::string_view text, size_t limit, size_t headBytes);

// The largest index <= `at` that does not fall inside a UTF-8 sequence of `text`.
size_t utf8Boundary(std::string_view text, size_t at);

// The length of `text` without a UTF-8 sequence cut off at its end.
size_t utf8CompletePrefix(std::string_view text);

}  // namespace inkfold
