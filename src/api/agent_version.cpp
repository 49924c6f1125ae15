// The agent's version as the build stamped it.
#include "api/records.hpp"

#ifndef INKFOLD_AGENT_VERSION
#error "INKFOLD_AGENT_VERSION comes from the build (CMakeLists.txt)"
#endif

namespace inkfold {

const std::string_view kAgentVersion = INKFOLD_AGENT_VERSION;

}  // namespace inkfold
