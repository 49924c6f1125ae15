// Output upload: puts each result file into the object store through pre-signed URLs fetched
// fresh from the coordinator, by one PUT or by a multipart upload, and lists what was uploaded.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "api/records.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "engine/adapter.hpp"
#include "platform/file.hpp"

namespace inkfold {

struct UploadSettings {
  int64_t singleUploadLimit = 33'554'432;  // files of this size or larger go up in parts
  int64_t minPartSize = 5'242'880;         // a smaller part size from the coordinator is refused
  size_t partURLBatch = 100;               // part URLs asked for at a time
  std::chrono::milliseconds abortTimeout{15'000};
  size_t errorExcerptBytes = 4096;         // of a refused PUT's answer, in its error
};

// Uploads every artifact in order and returns their records (type, file name, size, digest) for
// the completion. The first error ends the call and is returned unchanged (so "assignment
// superseded" stays recognisable). Only the lease token and fencing token of `lease` are used;
// each URL request carries the digest of its own file.
Result<std::vector<Artifact>> uploadArtifacts(const Context& ctx, APIClient& client, const LeaseRequest& lease,
                                              const ClaimResponse& claim,
                                              const std::vector<ExecutionArtifact>& artifacts,
                                              const UploadSettings& settings = {});

// A fresh signed PUT for one artifact type, requested with that file's digest.
Result<OutputUpload> refreshOutputUpload(const Context& ctx, APIClient& client, std::string_view assignmentID,
                                         const LeaseRequest& lease, std::string_view type, std::string_view digest);

// One signed PUT of the whole file, streamed from disk with its length announced.
Status uploadFile(const Context& ctx, APIClient& client, const std::filesystem::path& path,
                  std::string_view contentType, std::string_view digest, const OutputUpload& upload,
                  const UploadSettings& settings = {});

// The multipart sequence: create, part URLs batch by batch, the parts one at a time, complete;
// on every way out after a valid creation that is not a completion, the upload is aborted under
// a detached context with its own time limit.
Status uploadMultipart(const Context& ctx, APIClient& client, const LeaseRequest& lease, const ClaimResponse& claim,
                       const ExecutionArtifact& artifact, int64_t size, std::string_view digest,
                       const UploadSettings& settings = {});

// One signed PUT of `length` bytes of `file` from `offset` (positioned reads, so one handle can
// serve every part); returns the part's ETag, trimmed, quotes kept.
Result<std::string> uploadPart(const Context& ctx, APIClient& client, std::string_view method, std::string_view url,
                               const std::map<std::string, std::string>& requiredHeaders, const File& file,
                               int64_t offset, int64_t length, const UploadSettings& settings = {});

// "content-type" -> "Content-Type": the usual form of a header name.
std::string canonicalHeaderKey(std::string_view name);

inline constexpr std::string_view kShaMetaHeader = "X-Amz-Meta-Inkfold-Sha256";

}  // namespace inkfold
