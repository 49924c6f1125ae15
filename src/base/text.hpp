// Small text helpers shared across the agent: UTF-8 decoding, Unicode white-space trimming and
// ASCII lower case.
#pragma once

#include <cstddef>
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

}  // namespace inkfold
