// The "install" command and the interactive install wizard.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"

namespace inkfold {

// "install" with its own flags.
Status install(const std::vector<std::string>& args);
// The start without arguments.
Status installWizard();

}  // namespace inkfold
