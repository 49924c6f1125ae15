// Engine detection for "check" (the engine arrives in a later change).
#include "cli/check_command.hpp"

namespace inkfold {

Status checkEngine(const Config&, std::ostream&) { return {}; }

}  // namespace inkfold
