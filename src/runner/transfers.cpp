// The pipeline's two transfers, one seam each: the input download and the result upload.
#include "runner/runner.hpp"
#include "transfer/download.hpp"
#include "transfer/upload.hpp"

namespace inkfold {

Status Runner::downloadInput(const Context& ctx, const ClaimResponse& claim, const std::filesystem::path& path) {
  return downloadFile(ctx, *client_, claim.Input.DownloadURL, path, claim.Input.Size, claim.Input.SHA256);
}

Result<std::vector<Artifact>> Runner::uploadArtifacts(const Context& ctx, const LeaseRequest& lease,
                                                      const ClaimResponse& claim, const ExecutionResult& result) {
  return inkfold::uploadArtifacts(ctx, *client_, lease, claim, result.Artifacts);
}

}  // namespace inkfold
