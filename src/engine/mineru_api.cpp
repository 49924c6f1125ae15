/*
 * Joins service addresses and picks a parallel-run count, the agent's environment outranking the
 * service's limit.
 */
#include "engine/mineru_api.hpp"

#include "base/text.hpp"
#include "engine/mineru.hpp"
#include "platform/environment.hpp"

namespace inkfold {

std::string minerUServiceURL(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url(base);
  url += path;
  return url;
}

int64_t suggestedMinerUServiceSlots(const std::optional<int64_t>& serviceLimit) {
  auto raw = lookupEnv("MINERU_API_MAX_CONCURRENT_REQUESTS");
  // A blank variable counts as unset, so the service's limit still applies.
  if (!raw || trimSpace(*raw).empty()) return serviceLimit.value_or(1);
  auto value = parseDecimalInt64(trimSpace(*raw));
  if (!value || *value < 1) return 1;
  return *value;
}

}  // namespace inkfold
