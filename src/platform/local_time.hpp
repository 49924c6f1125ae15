// The local time of day, with the system's time zone read again at each call (a zone changed
// while the agent runs takes effect at once).
#pragma once

#include <chrono>
#include <ctime>

namespace inkfold {

// Minutes after local midnight (0..1439) at `t`.
int localMinuteOfDay(std::chrono::system_clock::time_point t);

// The calendar fields of `t` in the local time zone (safe from any thread).
std::tm localCalendar(std::time_t t);

}  // namespace inkfold
