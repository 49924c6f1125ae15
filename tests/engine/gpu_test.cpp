// GPUs through NVML (the test build's stand-in library, loaded as the real one is) and the GPU
// memory MinerU is told.
#include "engine/gpu.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "testkit/fake_nvml.hpp"

namespace inkfold {
namespace {

// 64-bit from the start, so products such as 16 * kGiB (17179869184), which do not fit in 32 bits,
// keep their value.
constexpr uint64_t kGiB = uint64_t{1} << 30;

TEST(GpuTest, NvmlAnswersTable) {
  testkit::FakeNvml fake;
  struct Case {
    const char* name;
    // GPUs are separated by ';' and the fields of one by '|': name, total bytes, free bytes.
    // "B|17179869184|17179869184" is a 16 GiB card with all of it free, and its place in the list
    // gives its index.
    std::string layout;
    int fail;
    // How many more GPUs the library counts than it can describe. With 1, the count is two but
    // only "A" may be listed.
    int extra;
    std::vector<GpuInfo> want;
  };
  const std::vector<Case> cases = {
      {"one GPU", "NVIDIA GeForce RTX 4060|8589934592|5583457484", 0, 0,
       {{0, "NVIDIA GeForce RTX 4060", 8 * kGiB, 5583457484ULL}}},
      {"two GPUs", "A|1073741824|0;B|17179869184|17179869184", 0, 0, {{0, "A", kGiB, 0}, {1, "B", 16 * kGiB, 16 * kGiB}}},
      {"no GPU", "", 0, 0, {}},
      {"initialisation fails", "A|1|1", 1, 0, {}},
      {"every call fails", "A|1|1", 2, 0, {}},
      {"a GPU went away after the count", "A|2147483648|1073741824", 0, 1, {{0, "A", 2 * kGiB, kGiB}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the Nvml below is made, so that its whole life runs under this case's answers.
    fake.set(c.layout, c.fail, c.extra);
    {
      Nvml nvml(testkit::FakeNvml::path());
      EXPECT_EQ(nvml.gpus(), c.want);
      EXPECT_EQ(nvml.gpus(), c.want);  // asked again: the same answer, the library kept
      // One open even after two queries, so the second did not initialise again. With fail 1
      // initialisation itself fails and nothing is left to shut down; with fail 2 it succeeded and
      // only the later calls fail.
      EXPECT_EQ(fake.open(), c.fail == 1 ? 0 : 1);
    }
    EXPECT_EQ(fake.open(), 0);  // shut down with its owner
  }
}

TEST(GpuTest, NoLibraryIsNoGpu) {
  Nvml missing(testkit::FakeNvml::path().parent_path() / "no-such-nvml-library");
  EXPECT_TRUE(missing.gpus().empty());
  // A library without NVML's functions.
  Nvml wrong(pathFromUtf8(INKFOLD_AGENT_BINARY));
  // A file that exists but lacks the functions ends as a missing one does: an empty list, not an
  // error.
  EXPECT_TRUE(wrong.gpus().empty());
}

TEST(GpuTest, GpuMemoryForMinerUTable) {
  // A has 5.5 GiB free, which rounds down to "5". B has a third of a GiB, which rounds down to 0
  // and is lifted to "1", so the two devices can be told apart by the value.
  const std::vector<GpuInfo> gpus = {{0, "A", 8 * kGiB, 5 * kGiB + kGiB / 2}, {1, "B", 24 * kGiB, kGiB / 3}};
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::vector<GpuInfo> gpus;
    std::optional<std::string> want;  // the variable's value; none: not set
  };
  const std::vector<Case> cases = {
      {"free memory rounded down", {"PATH=/bin"}, gpus, "5"},
      {"device named by MinerU's device mode", {"MINERU_DEVICE_MODE=cuda:1"}, gpus, "1"},
      {"plain cuda is device 0", {"MINERU_DEVICE_MODE=cuda"}, gpus, "5"},
      {"the user's own value stays", {"MINERU_VIRTUAL_VRAM_SIZE=3"}, gpus, "3"},
      {"a CPU run gets none", {"MINERU_DEVICE_MODE=cpu"}, gpus, std::nullopt},
      {"an unknown device gets none", {"MINERU_DEVICE_MODE=cuda:7"}, gpus, std::nullopt},
      {"a malformed device gets none", {"MINERU_DEVICE_MODE=cuda:x"}, gpus, std::nullopt},
      {"no GPU", {"PATH=/bin"}, {}, std::nullopt},
      {"less than a GB free is still 1", {}, {{0, "A", 4 * kGiB, 0}}, "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = withGpuMemory(c.env, c.gpus);
    std::vector<std::string> values;
    for (const auto& e : env) {
      // 25 is the length of the prefix with its '='. Values are gathered in a list so that a
      // variable set twice fails the comparison below.
      if (e.starts_with("MINERU_VIRTUAL_VRAM_SIZE=")) values.push_back(e.substr(25));
    }
    if (c.want) {
      EXPECT_EQ(values, std::vector<std::string>{*c.want});
    } else {
      EXPECT_TRUE(values.empty());
    }
    // Entries of the given environment must survive unchanged; the memory variable may only be
    // added to them.
    for (const auto& e : c.env) EXPECT_NE(std::find(env.begin(), env.end(), e), env.end()) << e;
  }
}

}  // namespace
}  // namespace inkfold
