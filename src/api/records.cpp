// Wire form of the node API records. One description per record lists its members in order;
// the same description drives the encoder and the decoder, so the two cannot drift apart.
//
// Decoding works on the text itself rather than on a parsed tree: raw members must come out
// byte for byte (the task's request config goes to the engine as sent), and the nesting depth
// is checked before anything recursive sees the input.
#include "api/records.hpp"

#include <concepts>
#include <limits>

namespace inkfold {

namespace {

// Whether a member is written when it holds an empty or zero value. This matters to the encoder
// alone; the decoder takes the same argument and ignores it, as a missing member simply leaves its
// target as it was.
enum Omit { kAlways, kOmitEmpty };

// The four blanks JSON allows between tokens. std::isspace would also take vertical tab and form
// feed and would depend on the locale.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Gives s.size() when nothing but blanks remain, so callers test the result against the size
// before they index.
size_t skipSpace(std::string_view s, size_t pos) {
  while (pos < s.size() && isSpace(s[pos])) ++pos;
  return pos;
}

// End of the string token that starts at `pos` (on its opening quote); s.size() when cut off.
size_t stringEnd(std::string_view s, size_t pos) {
  for (size_t i = pos + 1; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// End of the value that starts at `pos`, found by structure alone (strings and brackets); the
// text is validated separately. Fails when brackets nest deeper than kMaxJsonDepth.
Result<size_t> valueEnd(std::string_view s, size_t pos) {
  if (pos >= s.size()) return pos;
  char c = s[pos];
  if (c == '"') return stringEnd(s, pos);
  // A number, true, false or null has no closing mark, so it runs to the next blank or structural
  // character: in 12,3 the value at 0 ends at 2.
  if (c != '{' && c != '[') {
    size_t i = pos;
    while (i < s.size() && !isSpace(s[i]) && s[i] != ',' && s[i] != ']' && s[i] != '}' && s[i] != ':') ++i;
    // Where a stray comma, colon or closing bracket stands in place of a value, one character is
    // taken anyway, so the span is not empty and the validation in firstValue rejects it.
    return i == pos ? pos + 1 : i;
  }
  // One counter serves both kinds of bracket, so [1} also counts as closed here; telling the two
  // apart is left to Json::accept. For [[1]] the depth goes 1, 2, 1, 0 and the result is 5.
  int depth = 0;
  for (size_t i = pos; i < s.size(); ++i) {
    switch (s[i]) {
      case '"':
        // Jumps to the closing quote, and the loop's ++i then steps past it. Brackets inside
        // strings are therefore not counted: in ["]"] the scan goes from 1 to 3 and the array ends
        // at 5.
        i = stringEnd(s, i) - 1;
        break;
      case '{':
      case '[':
        // A depth of exactly kMaxJsonDepth still passes; the next opening bracket fails.
        if (++depth > kMaxJsonDepth) {
          return fail("json: exceeded max depth of " + std::to_string(kMaxJsonDepth) + " nested values");
        }
        break;
      case '}':
      case ']':
        if (--depth == 0) return i + 1;
        break;
      default:
        break;
    }
  }
  // The text ended with brackets still open. The cut-off remainder is returned as the span and
  // fails validation later.
  return s.size();
}

// The text of the first JSON value in `text`, checked to be valid JSON.
Result<std::string_view> firstValue(std::string_view text) {
  // The result is a view into `text`, so the caller's buffer must outlive it. Whatever follows the
  // first value is neither checked nor reported: {} x yields {}. A caller that minds trailing text
  // has to look for it, as the encoder does for raw members.
  size_t start = skipSpace(text, 0);
  if (start == text.size()) return fail("unexpected end of JSON input");
  auto end = valueEnd(text, start);
  if (!end) return fail(end.error());
  std::string_view span = text.substr(start, *end - start);
  // The span came from bracket and quote matching alone, so this is the step that proves it is
  // JSON. The helpers below index and dereference without checks and rely on it.
  if (!Json::accept(span)) {
    auto parsed = parseJson(span);  // only for the message; nesting is already bounded
    return fail(parsed ? std::string("invalid JSON value") : parsed.error().message());
  }
  return span;
}

// The JSON type of a value as the decoder needs it for its type checks and messages.
enum class Kind { Object, Array, String, Bool, Null, Number };

// On validated text the first character settles the type; a digit or a minus sign falls through to
// Number. Empty text counts as Null.
Kind kindOf(std::string_view v) {
  switch (v.empty() ? 'n' : v[0]) {
    case '{': return Kind::Object;
    case '[': return Kind::Array;
    case '"': return Kind::String;
    case 't':
    case 'f': return Kind::Bool;
    case 'n': return Kind::Null;
    default: return Kind::Number;
  }
}

const char* kindName(Kind k) {
  switch (k) {
    case Kind::Object: return "object";
    case Kind::Array: return "array";
    case Kind::String: return "string";
    case Kind::Bool: return "bool";
    case Kind::Null: return "null";
    case Kind::Number: return "number";
  }
  return "value";
}

std::string parseString(std::string_view token) { return Json::parse(token).get<std::string>(); }

// Members of a valid object text, in order (a repeated key appears twice; the last one wins).
std::vector<std::pair<std::string, std::string_view>> objectMembers(std::string_view obj) {
  // Keys are decoded copies, while values stay views into `obj` and keep their original bytes. The
  // input must already have passed firstValue.
  std::vector<std::pair<std::string, std::string_view>> out;
  size_t pos = skipSpace(obj, 1);
  while (pos < obj.size() && obj[pos] != '}') {
    size_t keyEnd = stringEnd(obj, pos);
    std::string key = parseString(obj.substr(pos, keyEnd - pos));
    // The inner call skips blanks before the colon, + 1 steps over it, and the outer call skips
    // blanks after it. In {"a": 1, "b":2} the key ends at 4, its value spans 6 to 7, and the next
    // key starts at 9.
    pos = skipSpace(obj, skipSpace(obj, keyEnd) + 1);  // past ':'
    // Dereferenced without a check: the enclosing text already passed the depth limit, and a value
    // inside it cannot nest deeper than the whole.
    size_t end = *valueEnd(obj, pos);
    out.emplace_back(std::move(key), obj.substr(pos, end - pos));
    pos = skipSpace(obj, end);
    if (pos < obj.size() && obj[pos] == ',') pos = skipSpace(obj, pos + 1);
  }
  return out;
}

// The array counterpart of objectMembers, with the same precondition; the elements are views into
// `arr`, and [] gives an empty list.
std::vector<std::string_view> arrayElements(std::string_view arr) {
  std::vector<std::string_view> out;
  size_t pos = skipSpace(arr, 1);
  while (pos < arr.size() && arr[pos] != ']') {
    size_t end = *valueEnd(arr, pos);
    out.push_back(arr.substr(pos, end - pos));
    pos = skipSpace(arr, end);
    if (pos < arr.size() && arr[pos] == ',') pos = skipSpace(arr, pos + 1);
  }
  return out;
}

// Valid JSON text without the blanks between tokens; "<", ">" and "&" inside strings escaped
// as the encoder does everywhere else.
std::string compact(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Strings are copied as a unit so that blanks inside them survive. Outside strings nothing but
    // blanks is dropped, so number spelling, member order and repeated keys stay as they were: {
    // "a" : 1.0 } becomes {"a":1.0}.
    if (c == '"') {
      size_t end = stringEnd(s, i);
      for (size_t j = i; j < end; ++j) {
        switch (s[j]) {
          case '<': out += "\\u003c"; break;
          case '>': out += "\\u003e"; break;
          case '&': out += "\\u0026"; break;
          default: out += s[j];
        }
      }
      i = end - 1;
    } else if (!isSpace(c)) {
      out += c;
    }
  }
  return out;
}

// ---- Member descriptions ----

template <class R, class T>
concept RecordOf = std::same_as<std::remove_const_t<R>, T>;

// Defines two functions per record: recordName, which marks the type as a Record and names it in
// decode errors, and describe, which hands the members to a visitor `v`. R is deduced as const for
// the encoder and non-const for the decoder, so one body serves both. RecordOf limits the overload
// to exactly T. The order of the field calls is the order on the wire.
#define DESCRIBE(T)                                               \
  [[maybe_unused]] constexpr const char* recordName(const T*) { return #T; } \
  template <class V, RecordOf<T> R>                                \
  void describe(V& v, R& r)

DESCRIBE(Capability) {
  v.field("task_type", r.TaskType);
  v.field("engine", r.Engine);
  v.field("engine_version", r.EngineVersion, kOmitEmpty);
  v.field("input_formats", r.InputFormats, kOmitEmpty);
  v.field("output_formats", r.OutputFormats, kOmitEmpty);
  v.field("features", r.Features, kOmitEmpty);
}

DESCRIBE(RegisterNodeRequest) {
  v.field("stable_node_id", r.StableNodeID);
  v.field("node_name", r.NodeName);
  v.field("capacity_mode", r.CapacityMode);
  v.field("requested_slots", r.RequestedSlots);
  v.field("capabilities", r.Capabilities);
  v.field("discovery_status", r.DiscoveryStatus);
  v.field("discovery_report", r.DiscoveryReport);
  v.field("agent_version", r.AgentVersion);
  v.field("engine_versions", r.EngineVersions);
  v.field("protocol_version", r.ProtocolVersion);
}

DESCRIBE(HeartbeatRequest) {
  v.field("runtime_capacity", r.RuntimeCapacity);
  v.field("active_assignment_ids", r.ActiveAssignmentIDs);
  v.field("engine_health", r.EngineHealth);
  v.field("discovery_status", r.DiscoveryStatus);
  v.field("discovery_report", r.DiscoveryReport);
  v.field("capabilities", r.Capabilities);
  v.field("engine_versions", r.EngineVersions);
  v.field("agent_version", r.AgentVersion);
  v.field("protocol_version", r.ProtocolVersion);
  v.field("resource_metrics", r.ResourceMetrics);
  v.field("capacity_change_reason", r.CapacityChangeReason, kOmitEmpty);
}

// Here a zero fencing token is left out, unlike in the other requests that carry one, which write
// it even when it is 0.
DESCRIBE(LeaseRequest) {
  v.field("lease_token", r.LeaseToken);
  v.field("fencing_token", r.FencingToken, kOmitEmpty);
  v.field("output_sha256", r.OutputSHA256, kOmitEmpty);
}

// A percent of 0 is still written, whereas current and total vanish at 0 and message vanishes when
// empty.
DESCRIBE(ProgressRequest) {
  v.field("lease_token", r.LeaseToken);
  v.field("fencing_token", r.FencingToken);
  v.field("phase", r.Phase);
  v.field("percent", r.Percent);
  v.field("current", r.Current, kOmitEmpty);
  v.field("total", r.Total, kOmitEmpty);
  v.field("message", r.Message, kOmitEmpty);
}

DESCRIBE(FailRequest) {
  v.field("lease_token", r.LeaseToken);
  v.field("fencing_token", r.FencingToken);
  v.field("error_code", r.ErrorCode);
  v.field("error", r.Error);
  v.field("retryable", r.Retryable);
}

DESCRIBE(Artifact) {
  v.field("type", r.Type);
  v.field("filename", r.Filename);
  v.field("object_key", r.ObjectKey, kOmitEmpty);
  v.field("size", r.Size);
  v.field("sha256", r.SHA256);
  v.field("download_url", r.DownloadURL, kOmitEmpty);
  v.field("expires_at", r.ExpiresAt, kOmitEmpty);
}

DESCRIBE(CompleteRequest) {
  v.field("lease_token", r.LeaseToken);
  v.field("fencing_token", r.FencingToken);
  v.field("artifacts", r.Artifacts);
  v.field("engine_metadata", r.EngineMetadata);
}

DESCRIBE(CompletedPart) {
  v.field("part_number", r.PartNumber);
  v.field("etag", r.ETag);
}

DESCRIBE(OutputMultipartCreateRequest) {
  v.field("lease_token", r.LeaseToken);
  v.field("fencing_token", r.FencingToken);
  v.field("type", r.Type);
  v.field("size", r.Size);
  v.field("sha256", r.SHA256);
}

DESCRIBE(OutputMultipartPartsRequest) {
  v.field("lease_token", r.LeaseToken);
  v.field("fencing_token", r.FencingToken);
  v.field("type", r.Type);
  v.field("upload_id", r.UploadID);
  v.field("part_numbers", r.PartNumbers);
}

DESCRIBE(OutputMultipartCompleteRequest) {
  v.field("lease_token", r.LeaseToken);
  v.field("fencing_token", r.FencingToken);
  v.field("type", r.Type);
  v.field("upload_id", r.UploadID);
  v.field("parts", r.Parts);
}

DESCRIBE(OutputMultipartAbortRequest) {
  v.field("lease_token", r.LeaseToken);
  v.field("fencing_token", r.FencingToken);
  v.field("type", r.Type);
  v.field("upload_id", r.UploadID);
}

DESCRIBE(ComputeNode) {
  v.field("id", r.ID);
  v.field("stable_node_id", r.StableNodeID);
  v.field("name", r.Name);
  v.field("status", r.Status);
  v.field("capacity_mode", r.CapacityMode);
  v.field("requested_capacity", r.RequestedCapacity);
  v.field("capacity_limit", r.CapacityLimit);
  v.field("runtime_capacity", r.RuntimeCapacity);
  v.field("capabilities", r.Capabilities);
  v.field("discovery_status", r.DiscoveryStatus);
  v.field("discovery_report", r.DiscoveryReport, kOmitEmpty);
  v.field("resource_metrics", r.ResourceMetrics, kOmitEmpty);
  v.field("active_assignment_ids", r.ActiveAssignmentIDs, kOmitEmpty);
  v.field("last_capacity_change_reason", r.LastCapacityChangeReason, kOmitEmpty);
  v.field("agent_version", r.AgentVersion, kOmitEmpty);
  v.field("engine_versions", r.EngineVersions, kOmitEmpty);
  v.field("protocol_version", r.ProtocolVersion);
  v.field("token_prefix", r.TokenPrefix, kOmitEmpty);
  v.field("last_heartbeat_at", r.LastHeartbeatAt, kOmitEmpty);
  v.field("registered_at", r.RegisteredAt);
  v.field("disabled_at", r.DisabledAt, kOmitEmpty);
  v.field("created_at", r.CreatedAt);
  v.field("updated_at", r.UpdatedAt);
}

DESCRIBE(RegisteredNode) {
  v.field("node", r.Node);
  v.field("node_token", r.NodeToken);
  v.field("approved_slots", r.ApprovedSlots);
  v.field("heartbeat_interval_seconds", r.HeartbeatIntervalSeconds);
  v.field("lease_seconds", r.LeaseSeconds);
}

DESCRIBE(ClaimInput) {
  v.field("download_url", r.DownloadURL);
  v.field("filename", r.Filename);
  v.field("content_type", r.ContentType);
  v.field("size", r.Size);
  v.field("sha256", r.SHA256);
}

DESCRIBE(TaskSpec) {
  v.field("task_type", r.TaskType);
  v.field("request_config", r.RequestConfig);
  v.field("result_formats", r.ResultFormats);
}

DESCRIBE(SignedRequest) {
  v.field("method", r.Method);
  v.field("url", r.URL);
  v.field("required_headers", r.RequiredHeaders, kOmitEmpty);
  v.field("expires_at", r.ExpiresAt);
}

DESCRIBE(OutputUpload) {
  v.field("type", r.Type);
  v.field("filename", r.Filename);
  // Calls the nested description on the same visitor instead of through field, so the signed
  // request's members lie flat beside type and filename rather than in an object of their own. The
  // member names of the two must therefore not collide.
  describe(v, r.Request);
}

DESCRIBE(ClaimResponse) {
  v.field("assignment_id", r.AssignmentID);
  v.field("task_id", r.TaskID);
  v.field("attempt", r.Attempt);
  v.field("lease_token", r.LeaseToken);
  v.field("fencing_token", r.FencingToken);
  v.field("lease_expires_at", r.LeaseExpiresAt);
  v.field("input", r.Input);
  v.field("task_spec", r.TaskSpec);
  v.field("output_uploads", r.OutputUploads);
}

DESCRIBE(OutputUploadsResponse) { v.field("output_uploads", r.OutputUploads); }

DESCRIBE(MultipartUpload) {
  v.field("upload_id", r.UploadID);
  v.field("part_size", r.PartSize);
  v.field("expires_at", r.ExpiresAt);
}

DESCRIBE(MultipartPartURL) {
  v.field("part_number", r.PartNumber);
  // Flattened as in OutputUpload: method, url and the rest stand next to part_number.
  describe(v, r.Request);
}

DESCRIBE(MultipartPartsResponse) { v.field("parts", r.Parts); }

DESCRIBE(ResultManifest) {
  v.field("artifacts", r.Artifacts);
  v.field("engine_metadata", r.EngineMetadata, kOmitEmpty);
}

DESCRIBE(TaskProgress) {
  v.field("phase", r.Phase);
  v.field("percent", r.Percent);
  v.field("current", r.Current, kOmitEmpty);
  v.field("total", r.Total, kOmitEmpty);
  v.field("message", r.Message, kOmitEmpty);
  v.field("updated_at", r.UpdatedAt);
}

DESCRIBE(ComputeAssignment) {
  v.field("id", r.ID);
  v.field("task_id", r.TaskID);
  v.field("node_id", r.NodeID);
  v.field("task_filename", r.TaskFilename, kOmitEmpty);
  v.field("application_name", r.ApplicationName, kOmitEmpty);
  v.field("node_name", r.NodeName, kOmitEmpty);
  v.field("attempt_no", r.AttemptNo);
  v.field("status", r.Status);
  v.field("fencing_token", r.FencingToken);
  v.field("leased_at", r.LeasedAt);
  v.field("lease_expires_at", r.LeaseExpiresAt);
  v.field("last_renewed_at", r.LastRenewedAt, kOmitEmpty);
  v.field("started_at", r.StartedAt, kOmitEmpty);
  v.field("submitted_at", r.SubmittedAt, kOmitEmpty);
  v.field("result_manifest", r.ResultManifest, kOmitEmpty);
  v.field("result_manifest_digest", r.ResultManifestDigest, kOmitEmpty);
  v.field("progress", r.Progress, kOmitEmpty);
  v.field("error_code", r.ErrorCode, kOmitEmpty);
  v.field("error", r.Error, kOmitEmpty);
  v.field("created_at", r.CreatedAt);
  v.field("updated_at", r.UpdatedAt);
}

DESCRIBE(RenewResult) {
  v.field("assignment", r.Assignment);
  v.field("cancel_requested", r.CancelRequested);
}

DESCRIBE(APIErrorBody) {
  v.field("code", r.Code);
  v.field("message", r.Message);
}

DESCRIBE(APIErrorResponse) { v.field("error", r.Error); }

#undef DESCRIBE

// Selects the nested-object overloads of the encoder and decoder. recordName is looked up from
// this point, so a record's description has to stand above it to count.
template <class T>
concept Record = requires(const T* p) { recordName(p); };

// ---- Encoder ----

class Encoder {
 public:
  // Holds references to the caller's text and error slot, so that nested encoders append to the
  // same output and report to the same place.
  Encoder(std::string& out, std::optional<Error>& err) : out_(out), err_(err) {}

  template <class T>
  void field(std::string_view name, const T& value, Omit omit = kAlways) {
    if (omit == kOmitEmpty && isEmpty(value)) return;
    // The comma goes before each member but the first one actually written, so omitted members
    // leave no stray comma. Flattened records share this Encoder and with it the flag.
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += name;  // member keys are plain ASCII
    out_ += "\":";
    write(value, name);
  }

  template <Record R>
  void object(const R& r) {
    out_ += '{';
    // A fresh Encoder starts with first_ set, so commas inside the nested object are independent
    // of those in the enclosing one.
    Encoder inner(out_, err_);
    describe(inner, r);
    out_ += '}';
  }

 private:
  static bool isEmpty(const std::string& v) { return v.empty(); }
  static bool isEmpty(int64_t v) { return v == 0; }
  static bool isEmpty(bool v) { return !v; }
  static bool isEmpty(const RawJson& v) { return v.empty(); }
  template <Record R>
  static bool isEmpty(const R&) { return false; }  // a nested record is omitted only when absent
  template <class T>
  static bool isEmpty(const std::vector<T>& v) { return v.empty(); }
  template <class K, class T>
  static bool isEmpty(const std::map<K, T>& v) { return v.empty(); }
  template <class T>
  static bool isEmpty(const std::optional<T>& v) {
    if constexpr (Record<T>) {
      return !v.has_value();
    } else {
      // An optional that is present but holds an empty value is omitted too: with kOmitEmpty, a
      // present 0 or "" does not reach the wire. A present record is kept, even when its own
      // members are all empty.
      return !v.has_value() || isEmpty(*v);
    }
  }

  void write(const std::string& v, std::string_view) { out_ += dumpJson(Json(v)); }
  void write(int64_t v, std::string_view) { out_ += std::to_string(v); }
  void write(bool v, std::string_view) { out_ += v ? "true" : "false"; }
  void write(const Json& v, std::string_view) { out_ += dumpJson(v); }
  void write(const RawJson& v, std::string_view name) {
    // An unset raw member becomes null, since writing nothing after the colon would break the
    // enclosing object.
    if (v.empty()) {
      out_ += "null";
      return;
    }
    bool valid = false;
    if (auto first = firstValue(v.text); first) {
      // firstValue tolerates trailing text, so the rest is checked here: the pointer difference is
      // the offset just past the value, and nothing but blanks may follow. For {} x that offset is
      // 2, skipping blanks gives 3, the size is 4, and the member is refused.
      valid = skipSpace(v.text, static_cast<size_t>(first->data() + first->size() - v.text.data())) == v.text.size();
    }
    if (!valid) {
      // The first bad member is the one reported. Encoding goes on with null in its place, and
      // encodeText then discards the whole text because the error is set.
      if (!err_) err_ = Error("json: invalid raw JSON in member " + quote(name));
      out_ += "null";
      return;
    }
    out_ += compact(v.text);
  }
  template <class T>
  void write(const std::vector<T>& v, std::string_view name) {
    out_ += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out_ += ',';
      write(v[i], name);
    }
    out_ += ']';
  }
  template <class T>
  void write(const std::map<std::string, T>& v, std::string_view name) {
    out_ += '{';
    bool first = true;
    // std::map iterates in key order, so equal maps encode to the same text.
    for (const auto& [k, item] : v) {
      if (!first) out_ += ',';
      first = false;
      out_ += dumpJson(Json(k));
      out_ += ':';
      write(item, name);
    }
    out_ += '}';
  }
  template <class T>
  void write(const std::optional<T>& v, std::string_view name) {
    if (!v) {
      out_ += "null";
    } else {
      write(*v, name);
    }
  }
  template <Record R>
  void write(const R& r, std::string_view) {
    object(r);
  }

  std::string& out_;
  std::optional<Error>& err_;
  bool first_ = true;
};

// ---- Decoder: keeps going after a member of the wrong type (so the others are still taken)
// and remembers the first such error. ----

class Decoder {
 public:
  // `path` is the prefix for member names in errors. The error slot is shared with nested
  // decoders, so the first error at any depth is the one kept.
  Decoder(std::string path, std::optional<Error>& err) : path_(std::move(path)), err_(err) {}

  // Decodes the valid JSON text `v` into `out`.
  template <class T>
  void value(std::string_view v, T& out, const std::string& where) {
    read(v, out, where);
  }

  template <class T>
  void field(std::string_view name, T& out, Omit = kAlways) {
    // The scan runs to the end instead of stopping at a match, which is how {"a":1,"a":2} gives 2.
    // Unknown members are not looked at, and a member that is missing leaves `out` untouched.
    const std::string_view* found = nullptr;
    for (const auto& [k, v] : members_) {
      if (k == name) found = &v;  // the last one wins
    }
    if (found != nullptr) read(*found, out, path_ + "." + std::string(name));
  }

 private:
  void typeError(std::string_view v, const std::string& where, const char* type) {
    // Later mismatches are dropped, so the message names the first one met in description order,
    // not in text order.
    if (err_) return;
    // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) on chained operator+.
    std::string text = "json: cannot unmarshal ";
    text.append(kindName(kindOf(v)));
    // Numbers are the one kind whose text is quoted: 1.5 read into an int64 member reports "number
    // 1.5", while a string is reported as just "string".
    if (kindOf(v) == Kind::Number) text.append(" ").append(v);
    text.append(" into ").append(where).append(" of type ").append(type);
    err_ = Error(std::move(text));
  }

  void read(std::string_view v, std::string& out, const std::string& where) {
    // For strings, integers, booleans and records, null means no change, not a reset and not an
    // error.
    if (kindOf(v) == Kind::Null) return;
    if (kindOf(v) != Kind::String) return typeError(v, where, "string");
    out = parseString(v);
  }
  void read(std::string_view v, int64_t& out, const std::string& where) {
    if (kindOf(v) == Kind::Null) return;
    if (kindOf(v) != Kind::Number) return typeError(v, where, "int64");
    Json n = Json::parse(v);
    // The parser holds non-negative integers as unsigned, hence the range check before the
    // conversion: 9223372036854775807 passes and 9223372036854775808 is a type error. Anything
    // with a fraction or exponent, such as 1.0 or 1e3, parses as floating point and is refused, as
    // are integers too large for 64 bits.
    if (n.is_number_integer() && !(n.is_number_unsigned() && n.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))) {
      out = n.get<int64_t>();
    } else {
      typeError(v, where, "int64");
    }
  }
  void read(std::string_view v, bool& out, const std::string& where) {
    if (kindOf(v) == Kind::Null) return;
    if (kindOf(v) != Kind::Bool) return typeError(v, where, "bool");
    out = v[0] == 't';
  }
  // Copies the bytes, since `v` is a view into the caller's text. A null is stored as the text
  // null, so the member then differs from one that was absent and stayed empty.
  void read(std::string_view v, RawJson& out, const std::string&) { out.text = std::string(v); }
  void read(std::string_view v, Json& out, const std::string&) { out = Json::parse(v); }
  template <class T>
  void read(std::string_view v, std::vector<T>& out, const std::string& where) {
    // Unlike scalars, lists, maps and optionals are emptied by null.
    if (kindOf(v) == Kind::Null) {
      out.clear();
      return;
    }
    if (kindOf(v) != Kind::Array) return typeError(v, where, "array");
    std::vector<T> items;
    for (auto element : arrayElements(v)) {
      // An element of the wrong type or a null keeps its place with a default value, so [1,"x",3]
      // read as integers collects 1, 0, 3 and records an error. Errors carry the list's path
      // without an index.
      T item{};
      read(element, item, where);
      items.push_back(std::move(item));
    }
    out = std::move(items);
  }
  template <class T>
  void read(std::string_view v, std::map<std::string, T>& out, const std::string& where) {
    if (kindOf(v) == Kind::Null) {
      out.clear();
      return;
    }
    if (kindOf(v) != Kind::Object) return typeError(v, where, "object");
    std::map<std::string, T> items;
    for (auto& [k, element] : objectMembers(v)) {
      T item{};
      read(element, item, where);
      // Assignment rather than insertion, so a repeated key takes its last value here as well.
      items[k] = std::move(item);
    }
    out = std::move(items);
  }
  template <class T>
  void read(std::string_view v, std::optional<T>& out, const std::string& where) {
    if (kindOf(v) == Kind::Null) {
      out.reset();
      return;
    }
    // Starts from the value already held, so that a record inside the optional keeps the members
    // the text does not mention.
    T item = out.value_or(T{});
    read(v, item, where);
    out = std::move(item);
  }
  template <Record R>
  void read(std::string_view v, R& out, const std::string& where) {
    if (kindOf(v) == Kind::Null) return;
    if (kindOf(v) != Kind::Object) return typeError(v, where, recordName(&out));
    // The path restarts at the nested record's type name: a bad name inside a ComputeNode is
    // reported as ComputeNode.name, whichever record holds it.
    Decoder inner(recordName(&out), err_);
    inner.members_ = objectMembers(v);
    describe(inner, out);
  }

  std::string path_;
  std::optional<Error>& err_;
  std::vector<std::pair<std::string, std::string_view>> members_;
};

// Decodes the first JSON value of `text` into a fresh record. Members of the right type are filled
// even after a mismatch, but a recorded error still makes the result a failure, so callers get a
// complete decode or none.
template <class T>
Result<T> decodeText(std::string_view text) {
  auto span = firstValue(text);
  if (!span) return fail(span.error());
  T out{};
  std::optional<Error> err;
  try {
    Decoder d(recordName(&out), err);
    d.value(*span, out, recordName(&out));
  } catch (const Json::exception& e) {  // not expected on validated text; never let it escape
    return fail(e.what());
  }
  if (err) return fail(*err);
  return out;
}

// The top level goes through object, so this takes described records alone. Text is returned only
// when no raw member was refused.
template <class T>
Result<std::string> encodeText(const T& value) {
  std::string out;
  std::optional<Error> err;
  Encoder(out, err).object(value);
  if (err) return fail(*err);
  return out;
}

}  // namespace

RawJson RawJson::of(const Json& value) { return RawJson{dumpJson(value)}; }

// Empty text parses as null, matching how the encoder writes it. The pass through firstValue
// bounds the nesting before parseJson sees the text; trailing text is ignored here, though the
// encoder rejects it.
Result<Json> RawJson::parse() const {
  if (text.empty()) return Json(nullptr);
  auto span = firstValue(text);
  if (!span) return fail(span.error());
  return parseJson(*span);
}

// The templates above are local to this source, so these definitions are what other sources link
// against. Each listed type gets both directions, which means its members need both a write and a
// read overload.
#define INKFOLD_API_RECORD(T)                                                   \
  Result<std::string> encodeRecord(const T& value) { return encodeText(value); } \
  template <>                                                                   \
  Result<T> decodeRecord<T>(std::string_view text) {                            \
    return decodeText<T>(text);                                                 \
  }
// A new record needs its description above and an entry in this list.
INKFOLD_API_RECORDS(INKFOLD_API_RECORD)
#undef INKFOLD_API_RECORD

APIErrorBody decodeAPIErrorBody(std::string_view text) {
  // More lenient than decodeText: error answers may come in forms other than the API's own, so
  // text that is not JSON gives an empty body instead of a failure, and one badly typed member
  // does not cost the others. With a code of the wrong type and a valid message, the message is
  // still returned.
  APIErrorResponse out;
  auto span = firstValue(text);
  if (!span) return {};
  std::optional<Error> ignored;  // a member of the wrong type stays empty; the others count
  try {
    Decoder d("APIErrorResponse", ignored);
    d.value(*span, out, "APIErrorResponse");
  } catch (const Json::exception&) {
    return {};
  }
  return out.Error;
}

}  // namespace inkfold
