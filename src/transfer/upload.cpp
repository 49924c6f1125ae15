// Output upload: single PUTs with one retry on fresh URLs, and multipart uploads whose parts are
// read straight from one open handle by positioned reads on the transfer thread.
#include "transfer/upload.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <set>

#include "base/paths.hpp"
#include "transfer/download.hpp"

namespace inkfold {

namespace {

// Sends result files to the object store through signed requests and returns a record for each.
// uploadArtifacts measures a file with fileDigest and lets the size pick the route: a small file
// gets a signed request from refreshOutputUpload and goes out whole through uploadFile, with one
// more try after a failure, while a larger one goes through uploadMultipart, which sends ranges
// with uploadPart and completes the upload with their ETags. Both routes stream through fileRange,
// which borrows the open file, so the handle must outlive the request. Files go one after another.
constexpr long kSendBufferBytes = 512 * 1024;

// Strips six ASCII whitespace characters from both ends, whatever the locale. Blank input gives an
// empty string, which is how uploadPart notices an ETag of nothing but spaces.
std::string trimSpace(std::string_view s) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// A body of `length` bytes of `file` from `offset`, read on demand; it can start over for a
// redirect or a resend on a fresh connection.
HttpBody fileRange(const File& file, int64_t offset, int64_t length) {
  // The read and rewind callbacks share this position, and so do copies of the body. It is on the
  // heap because the callbacks run after this function has returned.
  auto sent = std::make_shared<int64_t>(0);
  HttpBody body;
  body.length = length;
  body.read = [&file, offset, length, sent](char* buffer, size_t size) -> Result<size_t> {
    // The last read is cut at the end of the range, so a part never runs into the next one. With
    // offset 100, length 10 and 8 bytes sent, a 64-byte buffer gets 2 bytes, read at 108.
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), length - *sent));
    auto n = file.readAt(buffer, want, offset + *sent);
    if (!n) return std::unexpected(n.error());
    *sent += static_cast<int64_t>(*n);
    return *n;
  };
  body.rewind = [sent]() -> Status {
    *sent = 0;
    return {};
  };
  return body;
}

// The cut comes before the trim, so the result may be shorter than `limit` but never longer.
std::string excerpt(const HttpResponse& response, size_t limit) {
  return trimSpace(std::string_view(response.body).substr(0, limit));
}

// Aborts a created multipart upload when the scope ends without complete() having succeeded.
class AbortOnExit {
 public:
  AbortOnExit(const Context& ctx, APIClient& client, std::string assignmentID, OutputMultipartAbortRequest request,
              std::chrono::milliseconds timeout)
      : ctx_(ctx), client_(client), assignmentID_(std::move(assignmentID)), request_(std::move(request)), timeout_(timeout) {}
  // A copy would have its own completed_ flag, and its destructor would send a second abort for
  // the same upload.
  AbortOnExit(const AbortOnExit&) = delete;
  AbortOnExit& operator=(const AbortOnExit&) = delete;
  // The abort runs synchronously, so the function that owns the guard returns only after the call
  // has ended. Its result is dropped: the caller is already receiving the error that stopped the
  // upload.
  ~AbortOnExit() {
    if (completed_) return;
    // Detached: the abort goes out even when the assignment was cancelled or the agent stops.
    auto [abortCtx, cancel] = Context::withTimeout(Context::withoutCancel(ctx_), timeout_);
    (void)client_.AbortOutputMultipart(abortCtx, assignmentID_, request_);
    cancel();
  }
  void completed() { completed_ = true; }

 private:
  Context ctx_;
  // Held by reference, so the client must outlive the guard. The context, id and request are the
  // guard's own members.
  APIClient& client_;
  std::string assignmentID_;
  OutputMultipartAbortRequest request_;
  std::chrono::milliseconds timeout_;
  bool completed_ = false;
};

// Every number of `batch` exactly once, checked before any byte of the file is read: a number
// outside the batch would read outside the file, and a repeated one would leave a part out of
// the completed object.
Status checkPartNumbers(const std::vector<int64_t>& batch, const std::vector<MultipartPartURL>& parts) {
  // Missing numbers aren't looked for here. uploadMultipart compares the counts first, and an
  // equal count without strangers or repeats means that the whole batch is present. For batch 1,
  // 2, 3 the answer 1, 3, 3 has the right count and fails at the second 3; the answer 3, 1, 2
  // passes, as order doesn't matter.
  std::set<int64_t> wanted(batch.begin(), batch.end());
  std::set<int64_t> seen;
  for (const auto& p : parts) {
    if (!wanted.contains(p.PartNumber)) {
      return fail("multipart part URL response listed part " + std::to_string(p.PartNumber) +
                  ", which was not requested");
    }
    if (!seen.insert(p.PartNumber).second) {
      return fail("multipart part URL response listed part " + std::to_string(p.PartNumber) + " twice");
    }
  }
  return {};
}

}  // namespace

std::string canonicalHeaderKey(std::string_view name) {
  std::string out(name);
  for (char c : out) {
    // Names with characters outside a token are left as they are.
    if (c == ' ' || static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7e) return out;
  }
  // The first letter and each letter after a hyphen become upper case and the rest lower case, so
  // "x-amz-meta-KEY" turns into "X-Amz-Meta-Key".
  bool upper = true;
  for (char& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

Result<OutputUpload> refreshOutputUpload(const Context& ctx, APIClient& client, std::string_view assignmentID,
                                         const LeaseRequest& lease, std::string_view type, std::string_view digest) {
  auto uploads = client.RefreshOutputUploads(ctx, assignmentID, lease.LeaseToken, lease.FencingToken,
                                             {{std::string(type), std::string(digest)}});
  if (!uploads) return std::unexpected(uploads.error());
  // The answer is searched by type rather than taken by position, and an answer without this type
  // is an error even though the request itself succeeded.
  for (const auto& u : *uploads) {
    if (u.Type == type) return u;
  }
  return fail("missing upload URL for " + std::string(type));
}

Status uploadFile(const Context& ctx, APIClient& client, const std::filesystem::path& path,
                  std::string_view contentType, std::string_view digest, const OutputUpload& upload,
                  const UploadSettings& settings) {
  auto file = File::openRead(path);
  if (!file) return fail(file.error());
  // The length is taken from this open handle, not from the size that uploadArtifacts measured, so
  // the announced length and the bytes read come from the same file.
  auto size = file->size();
  if (!size) return fail(size.error());

  HttpRequest req;
  req.method = upload.Request.Method;
  req.url = upload.Request.URL;
  req.body = fileRange(*file, 0, *size);
  req.sendBufferSize = kSendBufferBytes;
  // Empty values are skipped here, whereas uploadPart sends them; the two loops are not
  // interchangeable.
  for (const auto& [name, value] : upload.Request.RequiredHeaders) {
    if (!value.empty()) setHeader(req.headers, canonicalHeaderKey(name), value);
  }
  setHeader(req.headers, "Content-Type", std::string(contentType));
  setHeader(req.headers, kShaMetaHeader, std::string(digest));
  // The answer's body serves only as error text, so the client gets the same limit that excerpt
  // applies below.
  req.bodyLimit = settings.errorExcerptBytes;

  auto response = client.doRequest(ctx, std::move(req));
  if (!response) return fail(response.error());
  if (response->status >= 200 && response->status <= 299) return {};
  return fail("upload returned HTTP " + std::to_string(response->status) + ": " +
              excerpt(*response, settings.errorExcerptBytes));
}

Result<std::string> uploadPart(const Context& ctx, APIClient& client, std::string_view method, std::string_view url,
                               const std::map<std::string, std::string>& requiredHeaders, const File& file,
                               int64_t offset, int64_t length, const UploadSettings& settings) {
  HttpRequest req;
  req.method = std::string(method);
  req.url = std::string(url);
  // The handle belongs to the caller and stays open afterwards. The range carries its own
  // position, so one part leaves no file position behind for the next.
  req.body = fileRange(file, offset, length);
  req.sendBufferSize = kSendBufferBytes;
  // Parts carry exactly the signed headers, empty ones included (they may be signed too).
  for (const auto& [name, value] : requiredHeaders) setHeader(req.headers, canonicalHeaderKey(name), value);
  req.bodyLimit = settings.errorExcerptBytes;

  auto response = client.doRequest(ctx, std::move(req));
  if (!response) return std::unexpected(response.error());
  if (response->status < 200 || response->status > 299) {
    return fail("multipart upload returned HTTP " + std::to_string(response->status) + ": " +
                excerpt(*response, settings.errorExcerptBytes));
  }
  std::string etag = trimSpace(response->header("ETag"));
  // The ETag goes into the list that completes the upload, so a part without one counts as failed
  // even after a 2xx status.
  if (etag.empty()) return fail("multipart upload response did not include ETag");
  return etag;
}

Status uploadMultipart(const Context& ctx, APIClient& client, const LeaseRequest& lease, const ClaimResponse& claim,
                       const ExecutionArtifact& artifact, int64_t size, std::string_view digest,
                       const UploadSettings& settings) {
  const std::string& id = claim.AssignmentID;
  auto upload = client.CreateOutputMultipart(ctx, id, lease.LeaseToken, lease.FencingToken, artifact.Type, size, digest);
  if (!upload) return fail(upload.error());
  // This also keeps zero and negative part sizes away from the division below, as long as
  // minPartSize itself is positive.
  if (upload->PartSize < settings.minPartSize) return fail("server returned an invalid multipart part size");

  // Declared before the file, so the file is closed before the abort goes out.
  AbortOnExit abort(ctx, client, id,
                    OutputMultipartAbortRequest{lease.LeaseToken, lease.FencingToken, artifact.Type, upload->UploadID},
                    settings.abortTimeout);

  auto file = File::openRead(pathFromUtf8(artifact.Path));
  if (!file) return fail(file.error());

  const int64_t partSize = upload->PartSize;
  // Rounds up so that a remainder gets a part of its own. For 33,554,432 bytes in parts of
  // 5,242,880 that is 6 full parts and one more, 7 in all. Testing the remainder avoids the
  // overflow that adding partSize - 1 to a huge size could cause.
  const int64_t partCount = size / partSize + (size % partSize != 0 ? 1 : 0);
  // At least 1, because a step of 0 would keep the loop below on the same batch forever.
  const auto batchSize = static_cast<int64_t>(std::max<size_t>(settings.partURLBatch, 1));
  std::vector<CompletedPart> completed;
  completed.reserve(static_cast<size_t>(partCount));

  // With 250 parts and a batch size of 100, the batches are 1-100, 101-200 and 201-250. URLs are
  // requested only when their batch is due, so they don't have to stay valid for the whole upload.
  for (int64_t first = 1; first <= partCount; first += batchSize) {
    std::vector<int64_t> batch;
    for (int64_t n = first; n <= std::min(first + batchSize - 1, partCount); ++n) batch.push_back(n);
    auto parts = client.OutputMultipartParts(ctx, id, lease.LeaseToken, lease.FencingToken, artifact.Type,
                                             upload->UploadID, batch);
    if (!parts) return fail(parts.error());
    if (parts->size() != batch.size()) return fail("multipart part URL response was incomplete");
    if (auto st = checkPartNumbers(batch, *parts); !st) return st;

    for (const auto& part : *parts) {
      // Part numbers start at 1, and the offset follows from the number, not from the place in the
      // answer. In the 7-part example, part 7 starts at 31,457,280 and min() shortens it to the
      // remaining 2,097,152 bytes.
      const int64_t offset = (part.PartNumber - 1) * partSize;
      const int64_t length = std::min(size - offset, partSize);
      auto etag = uploadPart(ctx, client, part.Request.Method, part.Request.URL, part.Request.RequiredHeaders, *file,
                             offset, length, settings);
      // A failed part isn't tried again. This return ends the whole upload, and leaving the scope
      // closes the file and then sends the abort.
      if (!etag) return fail(etag.error());
      completed.push_back(CompletedPart{part.PartNumber, std::move(*etag)});
    }
  }
  (void)file->close();

  auto done = client.CompleteOutputMultipart(
      ctx, id,
      OutputMultipartCompleteRequest{lease.LeaseToken, lease.FencingToken, artifact.Type, upload->UploadID,
                                     std::move(completed)});
  if (!done) return fail(done.error());
  // Reached only after a successful completion. A failed one has already returned above with the
  // guard still armed, so that upload is aborted too.
  abort.completed();
  return {};
}

Result<std::vector<Artifact>> uploadArtifacts(const Context& ctx, APIClient& client, const LeaseRequest& lease,
                                              const ClaimResponse& claim,
                                              const std::vector<ExecutionArtifact>& artifacts,
                                              const UploadSettings& settings) {
  std::vector<Artifact> out;
  out.reserve(artifacts.size());
  for (const auto& artifact : artifacts) {
    // Size and digest are taken once and used for the URL request, the upload and the record. The
    // file must therefore stay unchanged until its upload has ended.
    auto measured = fileDigest(pathFromUtf8(artifact.Path));
    if (!measured) return std::unexpected(measured.error());

    // The limit itself belongs to the multipart side: with the default, 33,554,431 bytes go up in
    // one PUT and 33,554,432 in parts.
    if (measured->size < settings.singleUploadLimit) {
      auto target = refreshOutputUpload(ctx, client, claim.AssignmentID, lease, artifact.Type, measured->sha256);
      if (!target) return std::unexpected(target.error());
      // Any failure of the PUT leads to the second try, a local open error as much as a refused
      // answer. A failed URL request is not repeated; it ends the call at once.
      if (!uploadFile(ctx, client, pathFromUtf8(artifact.Path), artifact.ContentType, measured->sha256, *target, settings)) {
        // The first failure is dropped: signed URLs may have expired, so ask again and retry once.
        target = refreshOutputUpload(ctx, client, claim.AssignmentID, lease, artifact.Type, measured->sha256);
        if (!target) return std::unexpected(target.error());
        if (auto st = uploadFile(ctx, client, pathFromUtf8(artifact.Path), artifact.ContentType, measured->sha256, *target, settings);
            !st) {
          return std::unexpected(st.error());
        }
      }
    } else if (auto st = uploadMultipart(ctx, client, lease, claim, artifact, measured->size, measured->sha256, settings);
               !st) {
      return std::unexpected(st.error());
    }

    // Reached only once this file is uploaded. If a later file fails, the caller gets just the
    // error and not the records gathered so far.
    Artifact record;
    record.Type = artifact.Type;
    record.Filename = artifact.Filename;
    record.Size = measured->size;
    record.SHA256 = measured->sha256;
    out.push_back(std::move(record));
  }
  return out;
}

}  // namespace inkfold
