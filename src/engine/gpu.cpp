// NVML through our own declarations of the few functions used, and the memory MinerU is given.
#include "engine/gpu.hpp"

#include <algorithm>
#include <charconv>
#include <type_traits>

namespace inkfold {

namespace {

// NVML's types as its C interface passes them: results are ints (0 success), devices opaque
// pointers, memory three 64-bit counts.
using NvmlDevice = void*;
struct NvmlMemory {
  unsigned long long total;
  unsigned long long free;
  unsigned long long used;
};
constexpr unsigned kNameLength = 96;

constexpr uint64_t kGiB = uint64_t{1} << 30;

}  // namespace

struct Nvml::Api {
  int (*init)() = nullptr;
  int (*shutdown)() = nullptr;
  int (*count)(unsigned*) = nullptr;
  int (*handle)(unsigned, NvmlDevice*) = nullptr;
  int (*name)(NvmlDevice, char*, unsigned) = nullptr;
  int (*memory)(NvmlDevice, NvmlMemory*) = nullptr;
  bool initialised = false;
};

Json toJson(const GpuInfo& g) {
  Json j = Json::object();
  j["index"] = g.index;
  j["name"] = g.name;
  j["total_bytes"] = g.totalBytes;
  j["free_bytes"] = g.freeBytes;
  return j;
}

Nvml::Nvml(std::filesystem::path library) : library_(std::move(library)) {}

Nvml::~Nvml() {
  if (api_ && api_->initialised) api_->shutdown();
}

bool Nvml::ready() {
  if (api_ && api_->initialised) return true;
  if (tried_) return false;
  tried_ = true;
  auto lib = DynamicLibrary::open(library_);
  if (!lib) return false;
  auto api = std::make_unique<Api>();
  auto bind = [&](auto& fn, const char* symbol) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(lib->symbol(symbol));
    return fn != nullptr;
  };
  if (!bind(api->init, "nvmlInit_v2") || !bind(api->shutdown, "nvmlShutdown") ||
      !bind(api->count, "nvmlDeviceGetCount_v2") || !bind(api->handle, "nvmlDeviceGetHandleByIndex_v2") ||
      !bind(api->name, "nvmlDeviceGetName") || !bind(api->memory, "nvmlDeviceGetMemoryInfo")) {
    return false;
  }
  if (api->init() != 0) return false;
  api->initialised = true;
  lib_ = std::move(*lib);
  api_ = std::move(api);
  return true;
}

std::vector<GpuInfo> Nvml::gpus() {
  std::lock_guard lock(mu_);
  std::vector<GpuInfo> out;
  if (!ready()) return out;
  unsigned count = 0;
  if (api_->count(&count) != 0) return out;
  count = std::min(count, 64u);  // a failing library's count is not believed beyond reason
  for (unsigned i = 0; i < count; ++i) {
    NvmlDevice device = nullptr;
    NvmlMemory memory{};
    char name[kNameLength + 1] = {};
    // A GPU that went away between the count and now (a laptop switching) is left out.
    if (api_->handle(i, &device) != 0 || api_->memory(device, &memory) != 0) continue;
    if (api_->name(device, name, kNameLength) != 0) name[0] = '\0';
    name[kNameLength] = '\0';
    out.push_back(GpuInfo{static_cast<int>(i), toValidUtf8(name), memory.total, std::min(memory.free, memory.total)});
  }
  return out;
}

std::vector<std::string> withGpuMemory(std::vector<std::string> env, const std::vector<GpuInfo>& gpus) {
  std::string prefix(kVirtualVramVariable);
  prefix += '=';
  int device = 0;
  for (const auto& entry : env) {
    if (entry.starts_with(prefix)) return env;
    constexpr std::string_view kMode = "MINERU_DEVICE_MODE=";
    if (!entry.starts_with(kMode)) continue;
    std::string_view mode = std::string_view(entry).substr(kMode.size());
    if (mode.empty() || mode == "cuda") continue;
    if (!mode.starts_with("cuda:")) return env;  // cpu, mps, npu…: no NVIDIA GPU in use
    auto digits = mode.substr(5);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), device);
    if (ec != std::errc() || end != digits.data() + digits.size()) return env;
  }
  auto gpu = std::find_if(gpus.begin(), gpus.end(), [&](const GpuInfo& g) { return g.index == device; });
  if (gpu == gpus.end()) return env;
  const uint64_t gb = std::max<uint64_t>(1, gpu->freeBytes / kGiB);
  env.push_back(prefix + std::to_string(gb));
  return env;
}

}  // namespace inkfold
