// Process figures from glibc's allocator statistics and /proc/self/status.
#include <malloc.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "platform/process_stats.hpp"

namespace inkfold {

ProcessStats readProcessStats() {
  ProcessStats stats;
  struct mallinfo2 mi = mallinfo2();
  stats.allocBytes = static_cast<int64_t>(mi.uordblks + mi.hblkhd);
  stats.sysBytes = static_cast<int64_t>(mi.arena + mi.hblkhd);
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) {
      stats.threads = std::max<int64_t>(1, std::stoll(line.substr(8)));
    }
  }
  return stats;
}

}  // namespace inkfold
