// Pieces of the MinerU service's HTTP protocol that detection, the command-line adapter's cancel,
// the service adapter and the managed service share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace inkfold {

// The most of any answer of the service the agent reads (health, task state, cancel).
inline constexpr size_t kMinerUAnswerLimit = 65536;

// The address of a route of the service: `base` without its trailing slashes, then `path`
// (which starts with "/").
std::string minerUServiceURL(std::string_view base, std::string_view path);

// The parallel runs a MinerU service takes: the agent's own MINERU_API_MAX_CONCURRENT_REQUESTS
// when set (1 when it is not a positive integer), else the limit the service names, else 1.
int64_t suggestedMinerUServiceSlots(const std::optional<int64_t>& serviceLimit);

}  // namespace inkfold
