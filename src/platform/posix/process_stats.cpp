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
  int64_t rss = 0, data = 0;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) {
      stats.threads = std::max<int64_t>(1, std::stoll(line.substr(8)));
    } else if (line.rfind("VmRSS:", 0) == 0) {
      rss = std::stoll(line.substr(6)) * 1024;
    } else if (line.rfind("VmData:", 0) == 0) {
      data = std::stoll(line.substr(7)) * 1024;
    }
  }
  // An allocator other than glibc's (a sanitizer's, say) reports nothing through mallinfo2: fall
  // back to the resident and data sizes, the nearest figures the kernel gives.
  if (stats.allocBytes == 0) stats.allocBytes = rss;
  if (stats.sysBytes == 0) stats.sysBytes = data;
  return stats;
}

}  // namespace inkfold
