// One claimed assignment from start to its end.
#include "runner/runner.hpp"

namespace inkfold {

void Runner::process(const Context&, const ClaimResponse& claim) {
  // The assignment pipeline lands in a following change; until then a claim is left to its lease.
  logger_->warn("assignment processing is not available in this build", {{"assignment_id", claim.AssignmentID}});
}

}  // namespace inkfold
