// Writing the agent configuration as YAML: the keys of agent.yaml in the record's field order,
// empty, zero and false values left out ("engine" and "slots" are always written).
#pragma once

#include <string>

#include "base/error.hpp"
#include "config/config.hpp"

namespace inkfold {

Result<std::string> encodeConfigYaml(const Config& config);

}  // namespace inkfold
