// NVIDIA GPUs and their memory through NVML, loaded at run time: no GPU, no driver or a library
// that fails is an ordinary answer (no GPU), never an error. And the memory MinerU is told it
// may use (MINERU_VIRTUAL_VRAM_SIZE, whole GB), so that it sizes its batches by what the owner's
// programs leave free instead of by the card's total.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "platform/dynamic_library.hpp"

namespace inkfold {

struct GpuInfo {
  int index = 0;             // NVML's device index
  std::string name;          // "NVIDIA GeForce RTX 4060"
  uint64_t totalBytes = 0;
  uint64_t freeBytes = 0;
  bool operator==(const GpuInfo&) const = default;
};
// {"index", "name", "total_bytes", "free_bytes"}
Json toJson(const GpuInfo& g);

class Nvml {
 public:
  // `library`: NVML's file; the driver's own by default. Nothing is loaded before the first use.
  explicit Nvml(std::filesystem::path library = nvmlLibraryName());
  ~Nvml();
  Nvml(const Nvml&) = delete;
  Nvml& operator=(const Nvml&) = delete;

  // Every GPU NVML answers for now, with its memory; a GPU that does not answer is left out.
  std::vector<GpuInfo> gpus();

 private:
  struct Api;
  bool ready();  // mu_ held

  const std::filesystem::path library_;
  std::mutex mu_;
  bool tried_ = false;
  std::optional<DynamicLibrary> lib_;
  std::unique_ptr<Api> api_;
};

inline constexpr std::string_view kVirtualVramVariable = "MINERU_VIRTUAL_VRAM_SIZE";

// The environment MinerU starts with ("NAME=value" entries) with MINERU_VIRTUAL_VRAM_SIZE set to
// the free memory of the GPU it will use, in whole GB rounded down and at least 1. Unchanged when
// the environment already sets it, when MINERU_DEVICE_MODE names no CUDA device, or when that
// GPU is not found. The GPU is MINERU_DEVICE_MODE's "cuda:N", else device 0.
std::vector<std::string> withGpuMemory(std::vector<std::string> env, const std::vector<GpuInfo>& gpus);

}  // namespace inkfold
