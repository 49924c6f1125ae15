// The "install" command and the interactive install wizard (not yet available).
#include "cli/install_command.hpp"

namespace inkfold {

Status install(const std::vector<std::string>&) { return fail("install: not available in this build yet"); }
Status installWizard() { return fail("install wizard: not available in this build yet"); }

}  // namespace inkfold
