// The "check" command's work after the configuration is loaded: detect the engine and print
// the result as one JSON line.
#pragma once

#include <ostream>

#include "base/error.hpp"
#include "config/config.hpp"

namespace inkfold {

Status checkEngine(const Config& config, std::ostream& out);

}  // namespace inkfold
