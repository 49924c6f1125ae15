// JSON records of the coordinator's node API: requests the agent sends, answers it receives and
// the records nested in them, with their exact wire form.
//
// Encoding writes members in declaration order. Members commented "omitted when empty" are left
// out when empty; every other member is always written, an absent list or map as null (hence
// std::optional where absent and empty differ). Decoding ignores unknown members, leaves missing
// or null members empty and refuses members of the wrong type.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "engine/adapter.hpp"

namespace inkfold {

// A complete JSON value kept as its own text (compacted when encoded). Empty text means absent,
// written as null; a received null is kept as the text "null".
struct RawJson {
  std::string text;

  static RawJson of(const Json& value);  // the compact text of `value`
  bool empty() const { return text.empty(); }
  Result<Json> parse() const;            // absent parses as null
  bool operator==(const RawJson&) const = default;
};

// The agent's version, stamped by the build (CMake's INKFOLD_AGENT_VERSION, "1.1.0" unless given).
extern const std::string_view kAgentVersion;
inline constexpr int64_t kProtocolVersion = 1;

// ---- Records the agent sends ----

struct RegisterNodeRequest {
  std::string StableNodeID;                             // "stable_node_id"
  std::string NodeName;                                 // "node_name"
  std::string CapacityMode;                             // "capacity_mode": "auto" or "manual"
  int64_t RequestedSlots = 0;                           // "requested_slots"
  std::optional<std::vector<Capability>> Capabilities;  // "capabilities"
  std::string DiscoveryStatus;                          // "discovery_status"
  RawJson DiscoveryReport;                              // "discovery_report"
  std::string AgentVersion;                             // "agent_version"
  RawJson EngineVersions;                               // "engine_versions"
  int64_t ProtocolVersion = 0;                          // "protocol_version"
  bool operator==(const RegisterNodeRequest&) const = default;
};

struct HeartbeatRequest {
  int64_t RuntimeCapacity = 0;                                // "runtime_capacity"
  std::optional<std::vector<std::string>> ActiveAssignmentIDs;  // "active_assignment_ids"
  std::string EngineHealth;                                   // "engine_health"
  std::string DiscoveryStatus;                                // "discovery_status"
  RawJson DiscoveryReport;                                    // "discovery_report"
  std::optional<std::vector<Capability>> Capabilities;        // "capabilities"
  RawJson EngineVersions;                                     // "engine_versions"
  std::string AgentVersion;                                   // "agent_version"
  int64_t ProtocolVersion = 0;                                // "protocol_version"
  RawJson ResourceMetrics;                                    // "resource_metrics"
  std::string CapacityChangeReason;                           // "capacity_change_reason", omitted when empty
  bool operator==(const HeartbeatRequest&) const = default;
};

struct LeaseRequest {
  std::string LeaseToken;                          // "lease_token"
  int64_t FencingToken = 0;                        // "fencing_token", omitted when 0
  std::map<std::string, std::string> OutputSHA256;  // "output_sha256", omitted when empty
  bool operator==(const LeaseRequest&) const = default;
};

struct ProgressRequest {
  std::string LeaseToken;    // "lease_token"
  int64_t FencingToken = 0;  // "fencing_token"
  std::string Phase;         // "phase"
  int64_t Percent = 0;       // "percent"
  int64_t Current = 0;       // "current", omitted when 0
  int64_t Total = 0;         // "total", omitted when 0
  std::string Message;       // "message", omitted when empty
  bool operator==(const ProgressRequest&) const = default;
};

struct FailRequest {
  std::string LeaseToken;    // "lease_token"
  int64_t FencingToken = 0;  // "fencing_token"
  std::string ErrorCode;     // "error_code"
  std::string Error;         // "error"
  bool Retryable = false;    // "retryable"
  bool operator==(const FailRequest&) const = default;
};

struct Artifact {
  std::string Type;         // "type"
  std::string Filename;     // "filename"
  std::string ObjectKey;    // "object_key", omitted when empty
  int64_t Size = 0;         // "size"
  std::string SHA256;       // "sha256"
  std::string DownloadURL;  // "download_url", omitted when empty
  int64_t ExpiresAt = 0;    // "expires_at", omitted when 0
  bool operator==(const Artifact&) const = default;
};

struct CompleteRequest {
  std::string LeaseToken;                                // "lease_token"
  int64_t FencingToken = 0;                              // "fencing_token"
  std::optional<std::vector<Artifact>> Artifacts;        // "artifacts"
  std::optional<std::map<std::string, Json>> EngineMetadata;  // "engine_metadata"
  bool operator==(const CompleteRequest&) const = default;
};

struct CompletedPart {
  int64_t PartNumber = 0;  // "part_number"
  std::string ETag;        // "etag"
  bool operator==(const CompletedPart&) const = default;
};

struct OutputMultipartCreateRequest {
  std::string LeaseToken;    // "lease_token"
  int64_t FencingToken = 0;  // "fencing_token"
  std::string Type;          // "type"
  int64_t Size = 0;          // "size"
  std::string SHA256;        // "sha256"
  bool operator==(const OutputMultipartCreateRequest&) const = default;
};

struct OutputMultipartPartsRequest {
  std::string LeaseToken;                         // "lease_token"
  int64_t FencingToken = 0;                       // "fencing_token"
  std::string Type;                               // "type"
  std::string UploadID;                           // "upload_id"
  std::optional<std::vector<int64_t>> PartNumbers;  // "part_numbers"
  bool operator==(const OutputMultipartPartsRequest&) const = default;
};

struct OutputMultipartCompleteRequest {
  std::string LeaseToken;                         // "lease_token"
  int64_t FencingToken = 0;                       // "fencing_token"
  std::string Type;                               // "type"
  std::string UploadID;                           // "upload_id"
  std::optional<std::vector<CompletedPart>> Parts;  // "parts"
  bool operator==(const OutputMultipartCompleteRequest&) const = default;
};

struct OutputMultipartAbortRequest {
  std::string LeaseToken;    // "lease_token"
  int64_t FencingToken = 0;  // "fencing_token"
  std::string Type;          // "type"
  std::string UploadID;      // "upload_id"
  bool operator==(const OutputMultipartAbortRequest&) const = default;
};

// ---- Records the agent receives ----

struct ComputeNode {
  std::string ID;                                             // "id"
  std::string StableNodeID;                                   // "stable_node_id"
  std::string Name;                                           // "name"
  std::string Status;                                         // "status"
  std::string CapacityMode;                                   // "capacity_mode"
  int64_t RequestedCapacity = 0;                              // "requested_capacity"
  int64_t CapacityLimit = 0;                                  // "capacity_limit"
  int64_t RuntimeCapacity = 0;                                // "runtime_capacity"
  std::optional<std::vector<Capability>> Capabilities;        // "capabilities"
  std::string DiscoveryStatus;                                // "discovery_status"
  RawJson DiscoveryReport;                                    // "discovery_report", omitted when empty
  RawJson ResourceMetrics;                                    // "resource_metrics", omitted when empty
  std::vector<std::string> ActiveAssignmentIDs;               // "active_assignment_ids", omitted when empty
  std::string LastCapacityChangeReason;                       // "last_capacity_change_reason", omitted when empty
  std::string AgentVersion;                                   // "agent_version", omitted when empty
  RawJson EngineVersions;                                     // "engine_versions", omitted when empty
  int64_t ProtocolVersion = 0;                                // "protocol_version"
  std::string TokenPrefix;                                    // "token_prefix", omitted when empty
  std::string TokenHash;                                      // never on the wire
  int64_t LastHeartbeatAt = 0;                                // "last_heartbeat_at", omitted when 0
  int64_t RegisteredAt = 0;                                   // "registered_at"
  int64_t DisabledAt = 0;                                     // "disabled_at", omitted when 0
  int64_t CreatedAt = 0;                                      // "created_at"
  int64_t UpdatedAt = 0;                                      // "updated_at"
  bool operator==(const ComputeNode&) const = default;
};

struct RegisteredNode {
  ComputeNode Node;                      // "node"
  std::string NodeToken;                 // "node_token"
  int64_t ApprovedSlots = 0;             // "approved_slots"
  int64_t HeartbeatIntervalSeconds = 0;  // "heartbeat_interval_seconds"
  int64_t LeaseSeconds = 0;              // "lease_seconds"
  bool operator==(const RegisteredNode&) const = default;
};

struct ClaimInput {
  std::string DownloadURL;  // "download_url"
  std::string Filename;     // "filename"
  std::string ContentType;  // "content_type"
  int64_t Size = 0;         // "size"
  std::string SHA256;       // "sha256"
  bool operator==(const ClaimInput&) const = default;
};

struct TaskSpec {
  std::string TaskType;                                 // "task_type"
  RawJson RequestConfig;                                // "request_config" (kept byte for byte)
  std::optional<std::vector<std::string>> ResultFormats;  // "result_formats"
  bool operator==(const TaskSpec&) const = default;
};

// A pre-signed HTTP request. Its members stand directly inside OutputUpload and
// MultipartPartURL, never as an object of their own.
struct SignedRequest {
  std::string Method;                                 // "method"
  std::string URL;                                    // "url"
  std::map<std::string, std::string> RequiredHeaders;  // "required_headers", omitted when empty
  int64_t ExpiresAt = 0;                              // "expires_at"
  bool operator==(const SignedRequest&) const = default;
};

struct OutputUpload {
  std::string Type;       // "type"
  std::string Filename;   // "filename"
  std::string ObjectKey;  // never on the wire
  SignedRequest Request;  // flat: "method", "url", "required_headers", "expires_at"
  bool operator==(const OutputUpload&) const = default;
};

struct ClaimResponse {
  std::string AssignmentID;                                // "assignment_id"
  std::string TaskID;                                      // "task_id"
  int64_t Attempt = 0;                                     // "attempt"
  std::string LeaseToken;                                  // "lease_token"
  int64_t FencingToken = 0;                                // "fencing_token"
  int64_t LeaseExpiresAt = 0;                              // "lease_expires_at"
  ClaimInput Input;                                        // "input"
  inkfold::TaskSpec TaskSpec;                              // "task_spec"
  std::optional<std::vector<OutputUpload>> OutputUploads;  // "output_uploads"
  bool operator==(const ClaimResponse&) const = default;
};

// The answer of output-upload-urls.
struct OutputUploadsResponse {
  std::optional<std::vector<OutputUpload>> OutputUploads;  // "output_uploads"
  bool operator==(const OutputUploadsResponse&) const = default;
};

struct MultipartUpload {
  std::string UploadID;   // "upload_id"
  std::string ObjectKey;  // never on the wire
  int64_t PartSize = 0;   // "part_size"
  int64_t ExpiresAt = 0;  // "expires_at"
  bool operator==(const MultipartUpload&) const = default;
};

struct MultipartPartURL {
  int64_t PartNumber = 0;  // "part_number"
  SignedRequest Request;   // flat: "method", "url", "required_headers", "expires_at"
  bool operator==(const MultipartPartURL&) const = default;
};

// The answer of the multipart parts request.
struct MultipartPartsResponse {
  std::optional<std::vector<MultipartPartURL>> Parts;  // "parts"
  bool operator==(const MultipartPartsResponse&) const = default;
};

struct ResultManifest {
  std::optional<std::vector<Artifact>> Artifacts;  // "artifacts"
  std::map<std::string, Json> EngineMetadata;      // "engine_metadata", omitted when empty
  bool operator==(const ResultManifest&) const = default;
};

struct TaskProgress {
  std::string Phase;      // "phase"
  int64_t Percent = 0;    // "percent"
  int64_t Current = 0;    // "current", omitted when 0
  int64_t Total = 0;      // "total", omitted when 0
  std::string Message;    // "message", omitted when empty
  int64_t UpdatedAt = 0;  // "updated_at"
  bool operator==(const TaskProgress&) const = default;
};

struct ComputeAssignment {
  std::string ID;                               // "id"
  std::string TaskID;                           // "task_id"
  std::string NodeID;                           // "node_id"
  std::string TaskFilename;                     // "task_filename", omitted when empty
  std::string ApplicationName;                  // "application_name", omitted when empty
  std::string NodeName;                         // "node_name", omitted when empty
  int64_t AttemptNo = 0;                        // "attempt_no"
  std::string Status;                           // "status"
  std::string LeaseTokenHash;                   // never on the wire
  int64_t FencingToken = 0;                     // "fencing_token"
  int64_t LeasedAt = 0;                         // "leased_at"
  int64_t LeaseExpiresAt = 0;                   // "lease_expires_at"
  int64_t LastRenewedAt = 0;                    // "last_renewed_at", omitted when 0
  int64_t StartedAt = 0;                        // "started_at", omitted when 0
  int64_t SubmittedAt = 0;                      // "submitted_at", omitted when 0
  std::optional<inkfold::ResultManifest> ResultManifest;  // "result_manifest", omitted when absent
  std::string ResultManifestDigest;             // "result_manifest_digest", omitted when empty
  std::optional<TaskProgress> Progress;         // "progress", omitted when absent
  std::string ErrorCode;                        // "error_code", omitted when empty
  std::string Error;                            // "error", omitted when empty
  int64_t CreatedAt = 0;                        // "created_at"
  int64_t UpdatedAt = 0;                        // "updated_at"
  bool operator==(const ComputeAssignment&) const = default;
};

struct RenewResult {
  ComputeAssignment Assignment;  // "assignment"
  bool CancelRequested = false;  // "cancel_requested"
  bool operator==(const RenewResult&) const = default;
};

// The body of every error answer: {"error": {"code": ..., "message": ...}}.
struct APIErrorBody {
  std::string Code;     // "code"
  std::string Message;  // "message"
  bool operator==(const APIErrorBody&) const = default;
};
struct APIErrorResponse {
  APIErrorBody Error;  // "error"
  bool operator==(const APIErrorResponse&) const = default;
};

// ---- Encoding writes compact JSON text with "<", ">" and "&" escaped; it fails only on a raw
// member that is not valid JSON. Decoding reads one JSON value from the start of `text` (what
// follows it is ignored); it fails on malformed or cut-off JSON, nesting deeper than
// kMaxJsonDepth, and a member of the wrong type. ----
inline constexpr int kMaxJsonDepth = 512;

template <class T>
Result<T> decodeRecord(std::string_view text);

// Every record of the protocol, for code written once for each of them.
#define INKFOLD_API_RECORDS(X) \
  X(Capability) \
  X(RegisterNodeRequest) \
  X(HeartbeatRequest) \
  X(LeaseRequest) \
  X(ProgressRequest) \
  X(FailRequest) \
  X(Artifact) \
  X(CompleteRequest) \
  X(CompletedPart) \
  X(OutputMultipartCreateRequest) \
  X(OutputMultipartPartsRequest) \
  X(OutputMultipartCompleteRequest) \
  X(OutputMultipartAbortRequest) \
  X(ComputeNode) \
  X(RegisteredNode) \
  X(ClaimInput) \
  X(TaskSpec) \
  X(SignedRequest) \
  X(OutputUpload) \
  X(ClaimResponse) \
  X(OutputUploadsResponse) \
  X(MultipartUpload) \
  X(MultipartPartURL) \
  X(MultipartPartsResponse) \
  X(ResultManifest) \
  X(TaskProgress) \
  X(ComputeAssignment) \
  X(RenewResult) \
  X(APIErrorBody) \
  X(APIErrorResponse)

#define INKFOLD_API_RECORD(T)                        \
  Result<std::string> encodeRecord(const T& value); \
  template <>                                        \
  Result<T> decodeRecord<T>(std::string_view text);
INKFOLD_API_RECORDS(INKFOLD_API_RECORD)
#undef INKFOLD_API_RECORD

// The code and message of an error answer, decoded leniently: a body that is not JSON gives
// both empty, a member of the wrong type stays empty while the other is taken.
APIErrorBody decodeAPIErrorBody(std::string_view text);

}  // namespace inkfold
