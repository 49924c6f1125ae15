// Process figures from the process's memory counters and a snapshot of its threads.
#include "platform/process_stats.hpp"

#include "platform/windows/win_util.hpp"

#include <psapi.h>
#include <tlhelp32.h>

#include <algorithm>

namespace inkfold {

ProcessStats readProcessStats() {
  ProcessStats stats;
  PROCESS_MEMORY_COUNTERS_EX counters{};
  counters.cb = sizeof counters;
  if (::K32GetProcessMemoryInfo(::GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                                sizeof counters)) {
    // Private committed bytes hold the heaps; the working set is what the system gave us in
    // memory. The larger of the two stands for what was obtained from the system.
    SIZE_T committed = counters.PrivateUsage != 0 ? counters.PrivateUsage : counters.PagefileUsage;
    if (committed == 0) committed = counters.WorkingSetSize;  // emulations that report no commit
    stats.allocBytes = static_cast<int64_t>(committed);
    stats.sysBytes = static_cast<int64_t>(std::max(committed, counters.WorkingSetSize));
  }
  const DWORD self = ::GetCurrentProcessId();
  win::UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  if (snapshot) {
    int64_t threads = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Thread32First(snapshot.get(), &entry); more; more = ::Thread32Next(snapshot.get(), &entry)) {
      if (entry.th32OwnerProcessID == self) ++threads;
    }
    stats.threads = std::max<int64_t>(1, threads);
  }
  return stats;
}

}  // namespace inkfold
