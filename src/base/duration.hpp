// Duration texts in the Go form: "1m30s", "1.5s", "500ms", "250µs"; a bare number only "0".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace inkfold {

// Parses a duration text; an error names the text.
Result<std::chrono::nanoseconds> parseDuration(std::string_view text);

// The compact text of a duration: "1h2m3.5s", "1.5s", "250ms", "0s".
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace inkfold
