// The agent process's own memory and thread figures, for the heartbeat's resource metrics.
#pragma once

#include <cstdint>

namespace inkfold {

struct ProcessStats {
  int64_t allocBytes = 0;  // bytes held in live heap allocations
  int64_t sysBytes = 0;    // bytes obtained from the operating system for the heap and mappings
  int64_t threads = 1;     // threads existing in the process, at least 1
};

ProcessStats readProcessStats();

}  // namespace inkfold
