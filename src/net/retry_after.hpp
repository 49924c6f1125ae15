// The "Retry-After" header of an HTTP answer: a number of seconds or an HTTP date.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace inkfold {

// How long the server asks us to wait, counted from `now`: delay-seconds ("120") or an HTTP date
// in any of the three forms HTTP allows ("Wed, 21 Oct 2026 07:28:00 GMT", the RFC 850 and the
// asctime form). A date in the past gives 0. None for an empty or unreadable value.
std::optional<std::chrono::seconds> parseRetryAfter(std::string_view value, std::chrono::system_clock::time_point now);

}  // namespace inkfold
