// "Retry-After": delay-seconds, or an HTTP date read by libcurl's date parser.
#include "net/retry_after.hpp"

#include <curl/curl.h>

#include <cstdint>
#include <string>

namespace inkfold {

std::optional<std::chrono::seconds> parseRetryAfter(std::string_view value, std::chrono::system_clock::time_point now) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  if (value.find_first_not_of("0123456789") == std::string_view::npos) {
    // Anything beyond a year is as good as "very long" to every caller; stop before overflow.
    constexpr int64_t kMost = 365LL * 24 * 3600;
    int64_t seconds = 0;
    for (char c : value) {
      seconds = seconds * 10 + (c - '0');
      if (seconds > kMost) return std::chrono::seconds(kMost);
    }
    return std::chrono::seconds(seconds);
  }
  // An HTTP date always names a weekday or a month in letters; this keeps libcurl's lenient
  // parser from reading things like "-5" or "1.5" as dates.
  if (value.find_first_of("ADFJMNOSTWadfjmnostw") == std::string_view::npos) return std::nullopt;
  const std::string text(value);
  const time_t at = curl_getdate(text.c_str(), nullptr);
  if (at == static_cast<time_t>(-1)) return std::nullopt;
  auto left = std::chrono::system_clock::from_time_t(at) - now;
  if (left <= std::chrono::system_clock::duration::zero()) return std::chrono::seconds(0);
  // Rounded up: never sooner than the server asked.
  return std::chrono::ceil<std::chrono::seconds>(left);
}

}  // namespace inkfold
