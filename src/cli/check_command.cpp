// The "check" command's engine detection: one JSON line with what was found.
#include "cli/check_command.hpp"

#include "base/json.hpp"
#include "engine/mineru_service.hpp"

namespace inkfold {

Status checkEngine(const Config& config, std::ostream& out) {
  // A managed MinerU service started for the check stops when the adapter goes, before this returns.
  auto adapter = newEngineAdapter(config, nullptr);
  auto result = adapter->Detect(Context::background());
  adapter->Shutdown();
  if (!result) return std::unexpected(result.error());
  out << dumpJson(toJson(*result)) << "\n";
  out.flush();
  if (!out) return fail("write detection result: output error");
  return {};
}

}  // namespace inkfold
