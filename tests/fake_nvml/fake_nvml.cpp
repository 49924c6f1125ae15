// A stand-in for NVIDIA's management library: the few functions the agent calls, with answers
// the test sets through fakeNvmlSet. Loaded by the tests through the agent's own loader.
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#ifdef _WIN32
#define FAKE_NVML_EXPORT extern "C" __declspec(dllexport)
#else
#define FAKE_NVML_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

struct Device {
  std::string name;
  unsigned long long total;
  unsigned long long free;
};
struct MemoryRecord {
  unsigned long long total, free, used;
};

std::mutex mu;
std::vector<Device> devices;
int failMode = 0;    // 0: none; 1: init fails; 2: every call after init fails
int reportedExtra = 0;  // devices counted that no longer answer (a GPU that went away)
int inits = 0, shutdowns = 0;

constexpr int kSuccess = 0, kUninitialised = 1, kInvalidArgument = 2, kUnknown = 999;

}  // namespace

// "name|total|free" entries joined by ";", a fail mode, and extra devices that are counted but
// do not answer.
FAKE_NVML_EXPORT void fakeNvmlSet(const char* layout, int fail, int extra) {
  std::lock_guard lock(mu);
  devices.clear();
  std::string s = layout;
  size_t from = 0;
  while (from < s.size()) {
    size_t end = s.find(';', from);
    if (end == std::string::npos) end = s.size();
    std::string entry = s.substr(from, end - from);
    size_t a = entry.find('|'), b = entry.rfind('|');
    devices.push_back({entry.substr(0, a), std::stoull(entry.substr(a + 1, b - a - 1)), std::stoull(entry.substr(b + 1))});
    from = end + 1;
  }
  failMode = fail;
  reportedExtra = extra;
}

FAKE_NVML_EXPORT int fakeNvmlInits() {
  std::lock_guard lock(mu);
  return inits - shutdowns;
}

FAKE_NVML_EXPORT int nvmlInit_v2() {
  std::lock_guard lock(mu);
  if (failMode == 1) return kUnknown;
  ++inits;
  return kSuccess;
}

FAKE_NVML_EXPORT int nvmlShutdown() {
  std::lock_guard lock(mu);
  ++shutdowns;
  return kSuccess;
}

FAKE_NVML_EXPORT int nvmlDeviceGetCount_v2(unsigned* count) {
  std::lock_guard lock(mu);
  if (failMode == 2) return kUnknown;
  if (inits == shutdowns) return kUninitialised;
  *count = static_cast<unsigned>(devices.size() + reportedExtra);
  return kSuccess;
}

FAKE_NVML_EXPORT int nvmlDeviceGetHandleByIndex_v2(unsigned index, void** device) {
  std::lock_guard lock(mu);
  if (failMode == 2) return kUnknown;
  if (index >= devices.size()) return kInvalidArgument;
  *device = reinterpret_cast<void*>(static_cast<uintptr_t>(index + 1));
  return kSuccess;
}

FAKE_NVML_EXPORT int nvmlDeviceGetName(void* device, char* name, unsigned length) {
  std::lock_guard lock(mu);
  if (failMode == 2) return kUnknown;
  const auto index = reinterpret_cast<uintptr_t>(device) - 1;
  if (index >= devices.size() || length == 0) return kInvalidArgument;
  std::strncpy(name, devices[index].name.c_str(), length - 1);
  name[length - 1] = '\0';
  return kSuccess;
}

FAKE_NVML_EXPORT int nvmlDeviceGetMemoryInfo(void* device, MemoryRecord* memory) {
  std::lock_guard lock(mu);
  if (failMode == 2) return kUnknown;
  const auto index = reinterpret_cast<uintptr_t>(device) - 1;
  if (index >= devices.size()) return kInvalidArgument;
  memory->total = devices[index].total;
  memory->free = devices[index].free;
  memory->used = devices[index].total - devices[index].free;
  return kSuccess;
}
