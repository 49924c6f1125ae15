// The local time of day through the C library, the zone file read again at each call.
#include "platform/local_time.hpp"

#include <ctime>

namespace inkfold {

int localMinuteOfDay(std::chrono::system_clock::time_point t) {
  // localtime_r alone keeps the zone it read first; tzset looks at TZ and the zone file again.
  ::tzset();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&seconds, &tm);
  return tm.tm_hour * 60 + tm.tm_min;
}

std::tm localCalendar(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

}  // namespace inkfold
