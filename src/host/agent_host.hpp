// The agent host: runs the Runner, the local dashboard and the tray until the agent stops.
#pragma once

#include "base/error.hpp"
#include "base/log.hpp"
#include "config/config.hpp"

namespace inkfold {

Status runAgent(Logger& logger, const Config& config);

}  // namespace inkfold
