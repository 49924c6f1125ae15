// The local time of day through the C runtime, the zone read again at each call.
#include "platform/local_time.hpp"

#include <ctime>

namespace inkfold {

int localMinuteOfDay(std::chrono::system_clock::time_point t) {
  ::_tzset();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_s(&tm, &seconds);
  return tm.tm_hour * 60 + tm.tm_min;
}

std::tm localCalendar(std::time_t t) {
  std::tm tm{};
  ::localtime_s(&tm, &t);
  return tm;
}

}  // namespace inkfold
