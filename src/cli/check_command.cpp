// The "check" command's engine detection: one JSON line with what was found.
#include "cli/check_command.hpp"

#include "base/json.hpp"
#include "engine/mineru.hpp"

namespace inkfold {

Status checkEngine(const Config& config, std::ostream& out) {
  auto adapter = NewMinerUAdapter(config.Engine);
  auto result = adapter->Detect(Context::background());
  if (!result) return std::unexpected(result.error());
  out << dumpJson(toJson(*result)) << "\n";
  out.flush();
  if (!out) return fail("write detection result: output error");
  return {};
}

}  // namespace inkfold
