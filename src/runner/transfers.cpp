// The pipeline's two transfers: the input download and the result upload, one seam each.
#include "runner/runner.hpp"

namespace inkfold {

Status Runner::downloadInput(const Context&, const ClaimResponse&, const std::filesystem::path&) {
  return fail("input download is not available in this build");
}

Result<std::vector<Artifact>> Runner::uploadArtifacts(const Context&, const LeaseRequest&, const ClaimResponse&,
                                                      const ExecutionResult&) {
  return fail("result upload is not available in this build");
}

}  // namespace inkfold
