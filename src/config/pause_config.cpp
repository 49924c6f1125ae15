// The "pause_when" section: time windows and the checks of its values.
#include "config/pause_config.hpp"

#include <optional>

#include "base/duration.hpp"
#include "base/text.hpp"

namespace inkfold {

namespace {

// "HH:MM" with two digits each; "24:00" only as an end.
std::optional<int> parseClock(std::string_view s, bool end) {
  // The fixed length and colon position make the indexing below valid, and "8:00" is refused for
  // its missing digit.
  if (s.size() != 5 || s[2] != ':') return std::nullopt;
  for (size_t i : {0, 1, 3, 4}) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  }
  const int h = (s[0] - '0') * 10 + (s[1] - '0');
  const int m = (s[3] - '0') * 10 + (s[4] - '0');
  if (m > 59) return std::nullopt;
  // 1440 lets a window reach midnight without wrapping: 22:00-24:00 becomes 1320 to 1440.
  if (h == 24 && m == 0 && end) return 24 * 60;
  if (h > 23) return std::nullopt;
  return h * 60 + m;
}

}  // namespace

Result<std::vector<HourWindow>> parseHourWindows(std::string_view text) {
  std::vector<HourWindow> windows;
  if (trimSpace(text).empty()) return windows;
  size_t from = 0;
  // The bound includes text.size(), so a trailing comma yields one more, empty part, which is
  // refused as a malformed window.
  while (from <= text.size()) {
    size_t comma = text.find(',', from);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view part = trimSpace(text.substr(from, comma - from));
    const size_t dash = part.find('-');
    std::optional<int> start, end;
    if (dash != std::string_view::npos) {
      start = parseClock(trimSpace(part.substr(0, dash)), false);
      end = parseClock(trimSpace(part.substr(dash + 1)), true);
    }
    if (!start || !end) return fail(quote(std::string(part)) + " is not a window like 08:00-12:00");
    if (*start == *end % (24 * 60)) return fail(quote(std::string(part)) + " is an empty window");
    windows.push_back({*start, *end});
    from = comma + 1;
  }
  return windows;
}

// The start minute is inside, the end minute is not. 08:00-12:00 is 480 to 720, so 720 is outside.
// A window whose end is smaller runs over midnight: 22:00-06:00 is 1320 to 360 and holds both 1380
// and 100.
bool insideHourWindows(const std::vector<HourWindow>& windows, int minuteOfDay) {
  for (const auto& w : windows) {
    const bool inside = w.startMinute < w.endMinute ? (minuteOfDay >= w.startMinute && minuteOfDay < w.endMinute)
                                                    : (minuteOfDay >= w.startMinute || minuteOfDay < w.endMinute);
    if (inside) return true;
  }
  return false;
}

// Turns the texts into UserActive and Windows. A blank user_active gives zero, and blank hours
// give an empty list, for which insideHourWindows returns false.
Status PauseConfig::applyDefaults() {
  UserActive = std::chrono::nanoseconds(0);
  if (!trimSpace(UserActiveText).empty()) {
    auto d = parseDuration(trimSpace(UserActiveText));
    if (!d || *d < std::chrono::nanoseconds(0)) {
      return fail("pause_when.user_active must be a duration of 0s or more, like 3m");
    }
    UserActive = *d;
  }
  for (const auto& name : Programs) {
    if (trimSpace(name).empty()) return fail("pause_when.programs must not hold an empty name");
  }
  auto windows = parseHourWindows(Hours);
  if (!windows) return failWrap("pause_when.hours", windows.error());
  Windows = std::move(*windows);
  return {};
}

}  // namespace inkfold
