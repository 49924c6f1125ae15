// Wire form of the node API records: member order, omitted members, raw members, strict and
// bounded decoding.
#include <gtest/gtest.h>

#include "api/records.hpp"

namespace inkfold {
namespace {

// Encodes sample node API records and compares the text with the exact wire form, then decodes
// hand-written answers and checks the fields or the error. The helper below turns a record
// straight into text for the encode table: a failed encode is reported and gives an empty string,
// so the remaining rows still run. Some tests send records through both directions and compare the
// result with the original, after clearing the members that must stay off the wire. The tests
// share no state, so their order does not matter.
template <class T>
std::string encoded(const T& record) {
  auto text = encodeRecord(record);
  EXPECT_TRUE(text.has_value()) << (text ? "" : text.error().message());
  return text.value_or("");
}

TEST(RecordsTest, RequestBodiesKeepOrderAndOmitRules) {
  // The empty last list is left out of the wire text, while an empty-able list such as
  // input_formats has its own key there. The expected capability therefore ends at output_formats.
  Capability cap{"parse", "mineru", "2.1.0", {"pdf"}, {"markdown"}, {}};
  DetectResult detected{"mineru", "2.1.0", 2, std::vector<Capability>{cap}, {}};

  // A list that was never set is written as null, here and inside the embedded default
  // DetectResult. The empty engine version object stays {}, so "nothing known" and "known to be
  // empty" look different to the receiver.
  RegisterNodeRequest failedDetection{"stable-1", "pc-1", "auto", 1, std::nullopt, "configuration_required",
                                      RawJson::of(toJson(DetectResult{})), "1.1.0", RawJson::of(Json::object()), 1};
  // The raw engine versions are written with a blank after the colon, and the expected text has
  // none: raw members are compacted when they are embedded.
  RegisterNodeRequest healthy{"stable-1", "pc-1", "manual", 3, std::vector<Capability>{cap}, "healthy",
                              RawJson::of(toJson(detected)), "1.1.0", RawJson{R"({"mineru": "2.1.0"})"}, 1};
  // Empty lists that are set must come out as [], not null. The final empty string is the capacity
  // change reason, which is dropped from the text when it is blank.
  HeartbeatRequest idle{1, std::vector<std::string>{}, "healthy", "healthy", RawJson{"{}"}, std::vector<Capability>{},
                        RawJson{"{}"}, "1.1.0", 1, RawJson{R"({"active_assignments":0})"}, ""};
  // Copying idle keeps the shared members equal, so the differences between the two expected
  // heartbeats come from the three assignments that follow.
  HeartbeatRequest busy = idle;
  busy.ActiveAssignmentIDs = {"a1", "a2"};
  busy.CapacityChangeReason = "safe_start";
  busy.Capabilities = std::nullopt;

  // Zero is handled per record, not by one general rule. A lease request with fencing token 0
  // omits the member, but a progress request keeps it, along with percent 0, and drops current,
  // total and message when they are 0 or blank. Map members come out sorted by key: digests given
  // as zip, markdown are written markdown first.
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"registration after failed detection", encoded(failedDetection),
       R"({"stable_node_id":"stable-1","node_name":"pc-1","capacity_mode":"auto","requested_slots":1,)"
       R"("capabilities":null,"discovery_status":"configuration_required",)"
       R"("discovery_report":{"name":"","version":"","suggested_slots":0,"capabilities":null},)"
       R"("agent_version":"1.1.0","engine_versions":{},"protocol_version":1})"},
      {"registration with a capability", encoded(healthy),
       R"({"stable_node_id":"stable-1","node_name":"pc-1","capacity_mode":"manual","requested_slots":3,)"
       R"("capabilities":[{"task_type":"parse","engine":"mineru","engine_version":"2.1.0","input_formats":["pdf"],)"
       R"("output_formats":["markdown"]}],"discovery_status":"healthy",)"
       R"("discovery_report":{"name":"mineru","version":"2.1.0","suggested_slots":2,"capabilities":[{"task_type":)"
       R"("parse","engine":"mineru","engine_version":"2.1.0","input_formats":["pdf"],"output_formats":["markdown"]}]},)"
       R"("agent_version":"1.1.0","engine_versions":{"mineru":"2.1.0"},"protocol_version":1})"},
      {"heartbeat while idle", encoded(idle),
       R"({"runtime_capacity":1,"active_assignment_ids":[],"engine_health":"healthy","discovery_status":"healthy",)"
       R"("discovery_report":{},"capabilities":[],"engine_versions":{},"agent_version":"1.1.0",)"
       R"("protocol_version":1,"resource_metrics":{"active_assignments":0}})"},
      {"heartbeat with work and a reason", encoded(busy),
       R"({"runtime_capacity":1,"active_assignment_ids":["a1","a2"],"engine_health":"healthy",)"
       R"("discovery_status":"healthy","discovery_report":{},"capabilities":null,"engine_versions":{},)"
       R"("agent_version":"1.1.0","protocol_version":1,"resource_metrics":{"active_assignments":0},)"
       R"("capacity_change_reason":"safe_start"})"},
      {"heartbeat with no raw values", encoded(HeartbeatRequest{}),
       R"({"runtime_capacity":0,"active_assignment_ids":null,"engine_health":"","discovery_status":"",)"
       R"("discovery_report":null,"capabilities":null,"engine_versions":null,"agent_version":"",)"
       R"("protocol_version":0,"resource_metrics":null})"},
      {"lease with fencing token 0", encoded(LeaseRequest{"lt", 0, {}}), R"({"lease_token":"lt"})"},
      {"lease with digests", encoded(LeaseRequest{"lt", 7, {{"zip", "ab"}, {"markdown", "cd"}}}),
       R"({"lease_token":"lt","fencing_token":7,"output_sha256":{"markdown":"cd","zip":"ab"}})"},
      {"progress, fencing token 0 kept", encoded(ProgressRequest{"lt", 0, "downloading", 0, 0, 0, ""}),
       R"({"lease_token":"lt","fencing_token":0,"phase":"downloading","percent":0})"},
      {"progress with details", encoded(ProgressRequest{"lt", 3, "parsing", 40, 4, 10, "第4页"}),
       R"({"lease_token":"lt","fencing_token":3,"phase":"parsing","percent":40,"current":4,"total":10,)"
       R"("message":"第4页"})"},
      {"fail", encoded(FailRequest{"lt", 0, "engine_failed", "exit <1> & more", false}),
       R"({"lease_token":"lt","fencing_token":0,"error_code":"engine_failed","error":"exit \u003c1\u003e \u0026 more",)"
       R"("retryable":false})"},
      {"complete with no artifacts and no metadata",
       encoded(CompleteRequest{"lt", 0, std::vector<Artifact>{}, std::nullopt}),
       R"({"lease_token":"lt","fencing_token":0,"artifacts":[],"engine_metadata":null})"},
      {"complete with an artifact and metadata",
       encoded(CompleteRequest{"lt", 2, std::vector<Artifact>{{"markdown", "a.md", "", 12, "ff", "", 0}},
                               std::map<std::string, Json>{{"pages", 3}, {"backend", "pipeline"}}}),
       R"({"lease_token":"lt","fencing_token":2,"artifacts":[{"type":"markdown","filename":"a.md","size":12,)"
       R"("sha256":"ff"}],"engine_metadata":{"backend":"pipeline","pages":3}})"},
      {"artifact with every member", encoded(Artifact{"zip", "o.zip", "k/o.zip", 5, "aa", "https://d/o.zip", 99}),
       R"({"type":"zip","filename":"o.zip","object_key":"k/o.zip","size":5,"sha256":"aa",)"
       R"("download_url":"https://d/o.zip","expires_at":99})"},
      {"multipart create", encoded(OutputMultipartCreateRequest{"lt", 0, "zip", 33554432, "aa"}),
       R"({"lease_token":"lt","fencing_token":0,"type":"zip","size":33554432,"sha256":"aa"})"},
      {"multipart parts", encoded(OutputMultipartPartsRequest{"lt", 0, "zip", "u1", std::vector<int64_t>{1, 2, 3}}),
       R"({"lease_token":"lt","fencing_token":0,"type":"zip","upload_id":"u1","part_numbers":[1,2,3]})"},
      {"multipart parts, none given", encoded(OutputMultipartPartsRequest{"lt", 1, "zip", "u1", std::nullopt}),
       R"({"lease_token":"lt","fencing_token":1,"type":"zip","upload_id":"u1","part_numbers":null})"},
      {"multipart complete",
       encoded(OutputMultipartCompleteRequest{"lt", 0, "zip", "u1",
                                              std::vector<CompletedPart>{{1, "\"e1\""}, {2, "\"e2\""}}}),
       R"({"lease_token":"lt","fencing_token":0,"type":"zip","upload_id":"u1","parts":[{"part_number":1,)"
       R"("etag":"\"e1\""},{"part_number":2,"etag":"\"e2\""}]})"},
      {"multipart abort", encoded(OutputMultipartAbortRequest{"lt", 0, "zip", "u1"}),
       R"({"lease_token":"lt","fencing_token":0,"type":"zip","upload_id":"u1"})"},
  };
  // Whole texts are compared, so a changed member order, a stray blank or an extra member fails
  // the row. EXPECT lets the loop go on, and the name tells which row differed.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(RecordsTest, RawMembersAreEmbeddedAsWrittenAndMustBeValid) {
  HeartbeatRequest hb;
  // Number spelling and escapes survive; only the blanks between tokens go.
  hb.ResourceMetrics = RawJson{" {\"b\" : 1.50, \"a\" : [ 1e3 , \"x y\\u00e9<\" ] } "};
  auto text = encodeRecord(hb);
  ASSERT_TRUE(text) << text.error().message();
  // Key b still comes before a, and 1.50 is not shortened to 1.5. Parsing the raw text into
  // numbers and writing it again could lose both spellings, 1.50 and 1e3.
  EXPECT_NE(text->find(R"("resource_metrics":{"b":1.50,"a":[1e3,"x y\u00e9\u003c"]})"), std::string::npos) << *text;

  // The texts are an unclosed object, two values in a row, a cut literal, a trailing comma and
  // single quotes. Embedding one of them would break or change the body around it, so the encode
  // as a whole must fail.
  for (const char* bad : {"{", "{} {}", "nul", "[1,]", "'x'"}) {
    // Just this member changes between passes, and the same record encoded well above, so a
    // refusal can be put down to the raw text.
    hb.ResourceMetrics = RawJson{bad};
    auto refused = encodeRecord(hb);
    ASSERT_FALSE(refused) << bad;
    // The error has to name the member by its wire key, since a record can hold several raw
    // members and the parse failure alone would not say which one was bad.
    EXPECT_NE(refused.error().message().find("resource_metrics"), std::string::npos) << refused.error().message();
  }
}

TEST(RecordsTest, ClaimAnswerIsReadLeniently) {
  // Unknown members, missing "attempt" and "lease_expires_at", and a request config whose exact
  // bytes must reach the engine.
  const std::string config = R"({ "lang" : "ch",  "formula": true, "dpi": 2.0e2 })";
  // The config is spliced in unchanged, with uneven blanks and the number 2.0e2, so that any
  // reformatting shows up in the comparison below. The text after the closing brace checks that
  // decoding stops at the end of the first value.
  const std::string body = R"({"assignment_id":"as-1","task_id":"t-1","lease_token":"lt","fencing_token":9,)"
                           R"("surprise":{"deep":[1,2,{"x":null}]},"input":{"download_url":"http://s/in.pdf?sig=1",)"
                           R"("filename":"in.pdf","size":1048576,"sha256":"AB"},"task_spec":{"task_type":"parse",)"
                           R"("request_config":)" + config + R"(,"result_formats":["markdown","zip"]},)"
                           R"("output_uploads":[{"type":"markdown","filename":"a.md","method":"PUT","url":"http://s/a",)"
                           R"("required_headers":{"x-amz-acl":"private"},"expires_at":5,"object_key":"never"},)"
                           R"({"type":"zip","signed":{"method":"PUT","url":"http://s/z"}}]} trailing bytes)";
  auto claim = decodeRecord<ClaimResponse>(body);
  ASSERT_TRUE(claim) << claim.error().message();
  EXPECT_EQ(claim->AssignmentID, "as-1");
  // A missing integer is read as 0 and is no error, so callers cannot tell an absent attempt from
  // one sent as 0.
  EXPECT_EQ(claim->Attempt, 0);
  EXPECT_EQ(claim->LeaseExpiresAt, 0);
  EXPECT_EQ(claim->FencingToken, 9);
  EXPECT_EQ(claim->Input.Size, 1048576);
  EXPECT_EQ(claim->Input.SHA256, "AB");
  // Unlike encoding, which removes blanks between tokens, decoding keeps the raw member byte for
  // byte.
  EXPECT_EQ(claim->TaskSpec.RequestConfig.text, config);
  EXPECT_EQ(claim->TaskSpec.ResultFormats, (std::vector<std::string>{"markdown", "zip"}));
  // The list is optional, so it is checked for presence and then for size before the elements are
  // taken by reference. Both checks are fatal because going on would read something that is not
  // there.
  ASSERT_TRUE(claim->OutputUploads);
  ASSERT_EQ(claim->OutputUploads->size(), 2u);
  // The method, URL, headers and expiry stand beside "type" on the wire, but are stored in the
  // nested Request of the C++ record.
  const auto& flat = (*claim->OutputUploads)[0];
  EXPECT_EQ(flat.Type, "markdown");
  EXPECT_EQ(flat.Request.Method, "PUT");
  EXPECT_EQ(flat.Request.URL, "http://s/a");
  EXPECT_EQ(flat.Request.RequiredHeaders.at("x-amz-acl"), "private");
  EXPECT_EQ(flat.Request.ExpiresAt, 5);
  EXPECT_EQ(flat.ObjectKey, "");  // never on the wire
  // The second upload wraps its request in a "signed" object. That key is unknown to the decoder
  // and is skipped, so the Request stays blank and the decode still succeeds.
  const auto& nested = (*claim->OutputUploads)[1];
  EXPECT_EQ(nested.Type, "zip");
  EXPECT_EQ(nested.Request.Method, "");
  EXPECT_EQ(nested.Request.URL, "");
}

TEST(RecordsTest, AnswersSurviveARoundTripWithoutHiddenFields) {
  ComputeNode node;
  node.ID = "n1";
  node.Capabilities = std::vector<Capability>{{"parse", "mineru", "", {}, {}, {"ocr"}}};
  node.DiscoveryReport = RawJson{R"({"name":"mineru"})"};
  node.ActiveAssignmentIDs = {"a"};
  // The hash is set on purpose so that the search in the encoded text has something to find if the
  // member ever leaks.
  node.TokenHash = "secret-hash";
  node.RegisteredAt = -5;
  // The largest 64-bit integer cannot be held exactly by a double, so equality after the round
  // trip shows that integers do not pass through floating point.
  node.UpdatedAt = INT64_MAX;
  auto nodeText = encodeRecord(node);
  ASSERT_TRUE(nodeText);
  EXPECT_EQ(nodeText->find("secret-hash"), std::string::npos);
  EXPECT_EQ(nodeText->find("resource_metrics"), std::string::npos);  // omitted when absent
  auto nodeBack = decodeRecord<ComputeNode>(*nodeText);
  ASSERT_TRUE(nodeBack) << nodeBack.error().message();
  // The decoded node never received the hash. Clearing it in the original first makes the
  // comparison cover the remaining members.
  node.TokenHash.clear();
  EXPECT_EQ(*nodeBack, node);

  RenewResult renew;
  renew.Assignment.ID = "as";
  renew.Assignment.LeaseTokenHash = "hidden";
  // Current, total and the message are 0 or blank here and must vanish from the nested progress
  // object as they do in a progress request; updated_at is kept.
  renew.Assignment.Progress = TaskProgress{"parsing", 50, 0, 0, "", 17};
  renew.Assignment.ResultManifest = ResultManifest{std::vector<Artifact>{{"zip", "o.zip", "", 1, "a", "", 0}}, {}};
  renew.CancelRequested = true;
  auto renewText = encodeRecord(renew);
  ASSERT_TRUE(renewText);
  EXPECT_EQ(renewText->find("hidden"), std::string::npos);
  EXPECT_NE(renewText->find(R"("progress":{"phase":"parsing","percent":50,"updated_at":17})"), std::string::npos)
      << *renewText;
  auto renewBack = decodeRecord<RenewResult>(*renewText);
  ASSERT_TRUE(renewBack) << renewBack.error().message();
  renew.Assignment.LeaseTokenHash.clear();
  EXPECT_EQ(*renewBack, renew);
  // Absent nested records stay out of the text entirely.
  auto bare = encodeRecord(ComputeAssignment{});
  ASSERT_TRUE(bare);
  // The search is for the bare word, so it would catch a null member as well as a filled one.
  EXPECT_EQ(bare->find("progress"), std::string::npos);
  EXPECT_EQ(bare->find("result_manifest"), std::string::npos);

  // The signed request is flattened beside part_number. Its expiry of 0 is still written, unlike
  // the expiry of an artifact, and a header with an empty value is kept.
  MultipartPartsResponse parts{std::vector<MultipartPartURL>{{3, {"PUT", "http://s/p3", {{"h", ""}}, 0}}}};
  auto partsText = encodeRecord(parts);
  ASSERT_TRUE(partsText);
  EXPECT_EQ(*partsText,
            R"({"parts":[{"part_number":3,"method":"PUT","url":"http://s/p3","required_headers":{"h":""},)"
            R"("expires_at":0}]})");
  auto partsBack = decodeRecord<MultipartPartsResponse>(*partsText);
  ASSERT_TRUE(partsBack);
  EXPECT_EQ(*partsBack, parts);
}

TEST(RecordsTest, AbsentAndEmptyListsStayApart) {
  auto nulls = decodeRecord<TaskSpec>(R"({"result_formats":null})");
  auto empty = decodeRecord<TaskSpec>(R"({"result_formats":[]})");
  auto missing = decodeRecord<TaskSpec>(R"({})");
  // All three decodes must succeed before any is dereferenced. Null and a missing member both
  // leave the list unset, and [] gives a list that is set but empty.
  ASSERT_TRUE(nulls && empty && missing);
  EXPECT_FALSE(nulls->ResultFormats.has_value());
  EXPECT_FALSE(missing->ResultFormats.has_value());
  ASSERT_TRUE(empty->ResultFormats.has_value());
  EXPECT_TRUE(empty->ResultFormats->empty());
  // A raw member that is sent as null is kept as null, not as absent.
  auto rawNull = decodeRecord<TaskSpec>(R"({"request_config":null})");
  ASSERT_TRUE(rawNull);
  EXPECT_EQ(rawNull->RequestConfig.text, "null");
}

TEST(RecordsTest, BadAnswersAreDecodeErrors) {
  // The last column is a fragment of the message, not the full text. Type errors name the record
  // and the wire member, as in ClaimResponse.attempt, so a log line is enough to find the field.
  // The value 9223372036854775808 is one above the int64 maximum. In the last row "{{" is also bad
  // syntax, yet the depth error has to be the one reported.
  struct Case {
    const char* name;
    std::string body;
    const char* wantInError;
  } cases[] = {
      {"empty", "", "unexpected end"},
      {"blank", "  \n", "unexpected end"},
      {"not JSON", "<html>502</html>", "parse error"},
      {"cut off", R"({"assignment_id":"a","input":{"size":)", "parse error"},
      {"text where an integer belongs", R"({"attempt":"1"})", "ClaimResponse.attempt"},
      {"fraction where an integer belongs", R"({"fencing_token":1.5})", "number 1.5"},
      {"integer beyond 64 bits", R"({"fencing_token":9223372036854775808})", "int64"},
      {"number where text belongs", R"({"input":{"download_url":5}})", "ClaimInput.download_url"},
      {"object where a list belongs", R"({"output_uploads":{}})", "array"},
      {"text where a record belongs", R"({"task_spec":"x"})", "TaskSpec"},
      {"array where the record belongs", R"([1,2])", "ClaimResponse"},
      {"too deep", std::string(600, '[') + std::string(600, ']'), "max depth"},
      {"too deep inside an unknown member", R"({"x":)" + std::string(513, '{') + "}", "max depth"},
  };
  for (const auto& c : cases) {
    auto r = decodeRecord<ClaimResponse>(c.body);
    // Fatal, because reading error() from a successful result would not be valid.
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message().find(c.wantInError), std::string::npos) << c.name << ": " << r.error().message();
  }
  // Nesting just within the limit is fine in an unknown member.
  std::string deep = R"({"assignment_id":"a","x":)" + std::string(500, '[') + std::string(500, ']') + "}";
  auto ok = decodeRecord<ClaimResponse>(deep);
  // The outer object and 500 arrays make 501 open levels, which must pass, while the table refuses
  // 513 braces inside the same kind of member.
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->AssignmentID, "a");
}

TEST(RecordsTest, ErrorBodiesDecodeLeniently) {
  // This decoder returns a plain value and has no failure result. A member of the wrong type is
  // blanked on its own, so code 7 still leaves the message "kept". A body that is cut off gives
  // two blanks, even though its code "x" could be read before the cut.
  struct Case {
    std::string body;
    APIErrorBody want;
  } cases[] = {
      {R"({"error":{"code":"forbidden","message":"revoked"}})", {"forbidden", "revoked"}},
      {R"({"error":{"code":7,"message":"kept"}})", {"", "kept"}},
      {R"({"error":"flat"})", {"", ""}},
      {R"({"error":{"code":"x","message":"cut)", {"", ""}},
      {"Internal Server Error", {"", ""}},
      {std::string(1000, '['), {"", ""}},
  };
  // The body is cut to 60 bytes in the failure text because one row is 1000 brackets long.
  for (const auto& c : cases) EXPECT_EQ(decodeAPIErrorBody(c.body), c.want) << c.body.substr(0, 60);
}

}  // namespace
}  // namespace inkfold
