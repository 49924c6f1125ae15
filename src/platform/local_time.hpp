// The local time of day, with the system's time zone read again at each call (a zone changed
// while the agent runs takes effect at once).
#pragma once

#include <chrono>

namespace inkfold {

// Minutes after local midnight (0..1439) at `t`.
int localMinuteOfDay(std::chrono::system_clock::time_point t);

}  // namespace inkfold
