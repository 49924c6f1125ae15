// Standard base64 with padding (keys in the configuration and the release tools).
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace inkfold {

// Anything but standard base64 with padding (white space, the URL alphabet, bad padding, stray
// bits in the last character) fails.
Result<std::string> decodeBase64(std::string_view text);
std::string encodeBase64(std::string_view bytes);

}  // namespace inkfold
