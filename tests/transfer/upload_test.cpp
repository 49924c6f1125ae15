// Output upload against a fake coordinator and object store: single and multipart paths and their
// boundary, batching, header rules, retries, refused answers, aborts, cancellation and the
// superseded error.
#include "transfer/upload.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <random>

#include "platform/crypto.hpp"
#include "testkit/object_store.hpp"
#include "testkit/system_text.hpp"
#include "testkit/test_bytes.hpp"

namespace inkfold {
namespace {

namespace fs = std::filesystem;
using testkit::FakeObjectStore;
using testkit::FakeUploadCoordinator;
using testkit::bytesOf;
using testkit::Reply;
using testkit::sha;
using testkit::TestServer;

// Goes into the coordinator's route paths and the object keys, so the claim and the fake
// coordinator have to be given the same one.
constexpr std::string_view kID = "as-1";
constexpr int64_t kMiB = 1 << 20;

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("inkfold-upload-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The client has a token, so the checks for a missing Authorization header on the store's
    // requests show that it isn't passed on.
    client_.SetNodeToken("node-token");
    claim_.AssignmentID = std::string(kID);
    claim_.LeaseToken = "lease-1";
    claim_.FencingToken = 7;
    // Claim and lease carry the same token and fencing number; these values appear in the request
    // bodies compared as text below.
    lease_.LeaseToken = "lease-1";
    lease_.FencingToken = 7;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes the content to a file named after the type and describes it. A second call with the
  // same type overwrites the first file, so two artifacts of one upload need different types.
  ExecutionArtifact artifact(std::string type, std::string_view content, std::string contentType = "text/markdown") {
    fs::path p = dir_ / (type + ".out");
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return ExecutionArtifact{type, type + ".md", p.string(), std::move(contentType)};
  }

  // The fallback text tells an object that was not stored from one stored empty, as in the size 0
  // case.
  std::string objectOf(std::string_view type) {
    return store_.object(FakeUploadCoordinator::objectKey(kID, type)).value_or("<none>");
  }

  Result<std::vector<Artifact>> upload(const std::vector<ExecutionArtifact>& artifacts,
                                       const Context& ctx = Context::background()) {
    return uploadArtifacts(ctx, client_, lease_, claim_, artifacts, settings_);
  }

  size_t calls(std::string_view suffix) { return coordinator_.requestsTo("POST", routes_.path(suffix)).size(); }

  // Small parts keep multipart cases fast; the coordinator's part size must then pass this floor.
  void useSmallParts(int64_t partSize) {
    // Content of 4096 bytes or more then goes in parts; 5000 bytes in parts of 1024 make five.
    // partSize must be at least 1024, or the upload is refused.
    settings_.singleUploadLimit = 4096;
    settings_.minPartSize = 1024;
    routes_.partSize = partSize;
  }

  fs::path dir_;
  TestServer coordinator_;
  FakeObjectStore store_;
  // Built from the two servers above it, and client_ takes its address from one of them, so both
  // servers have to be declared first: members are built in this order and destroyed in reverse.
  FakeUploadCoordinator routes_{coordinator_, store_, std::string(kID)};
  APIClient client_{coordinator_.url()};
  ClaimResponse claim_;
  LeaseRequest lease_;
  UploadSettings settings_;
};

TEST_F(UploadTest, NoArtifactsMakesNoRequest) {
  auto out = upload({});
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->empty());
  EXPECT_TRUE(coordinator_.requests().empty());
}

// The real threshold: below 32 MiB one PUT, from 32 MiB on parts of the coordinator's size.
TEST_F(UploadTest, SizeChoosesSinglePutOrMultipart) {
  // The sizes sit on both sides of the limit. At 32 MiB, with parts of 5 MiB, six full parts make
  // 30 MiB and the seventh carries the last 2 MiB.
  struct Case {
    int64_t size;
    size_t puts;
    std::vector<int64_t> partNumbers;  // of the one parts request; empty: single PUT
    int64_t lastPartBytes;
  };
  const std::vector<Case> cases = {
      {0, 1, {}, 0},
      {32 * kMiB - 1, 1, {}, 0},
      {32 * kMiB, 7, {1, 2, 3, 4, 5, 6, 7}, 2 * kMiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    coordinator_.clearRequests();
    store_.server().clearRequests();
    const std::string content = bytesOf(static_cast<size_t>(c.size), static_cast<uint32_t>(c.size));
    auto out = upload({artifact("zip", content, "application/zip")});
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_EQ(out->size(), 1u);
    EXPECT_EQ((*out)[0], (Artifact{"zip", "zip.md", "", c.size, sha(content), "", 0}));
    EXPECT_TRUE(objectOf("zip") == content);

    auto puts = store_.puts();
    ASSERT_EQ(puts.size(), c.puts);
    // The length is given up front and equals the body, even for an empty file, in place of a
    // chunked body.
    for (const auto& put : puts) {
      EXPECT_FALSE(put.hasHeader("Authorization"));
      EXPECT_FALSE(put.hasHeader("Transfer-Encoding"));
      EXPECT_FALSE(put.hasHeader("Expect"));
      EXPECT_EQ(put.header("Content-Length"), std::to_string(put.body.size()));
    }
    if (c.partNumbers.empty()) {
      EXPECT_EQ(calls("/output-multipart"), 0u);
      auto urlBodies = routes_.bodies("/output-upload-urls");
      ASSERT_EQ(urlBodies.size(), 1u);
      // The JSON text is compared, so the order of the fields counts as well as their values. The
      // digest goes out twice for a single PUT: in the request for the URL and as a header of the
      // PUT itself.
      EXPECT_EQ(urlBodies[0].dump(),
                R"({"lease_token":"lease-1","fencing_token":7,"output_sha256":{"zip":")" + sha(content) + R"("}})");
      EXPECT_EQ(puts[0].header("Content-Type"), "application/zip");
      EXPECT_EQ(puts[0].header("X-Amz-Meta-Inkfold-Sha256"), sha(content));
    } else {
      EXPECT_EQ(calls("/output-upload-urls"), 0u);
      auto create = routes_.bodies("/output-multipart");
      ASSERT_EQ(create.size(), 1u);
      EXPECT_EQ(create[0].dump(), R"({"lease_token":"lease-1","fencing_token":7,"type":"zip","size":)" +
                                      std::to_string(c.size) + R"(,"sha256":")" + sha(content) + R"("})");
      auto parts = routes_.bodies("/output-multipart/parts");
      ASSERT_EQ(parts.size(), 1u);
      EXPECT_EQ(parts[0]["part_numbers"].get<std::vector<int64_t>>(), c.partNumbers);
      EXPECT_EQ(static_cast<int64_t>(puts.back().body.size()), c.lastPartBytes);
      // For parts, the digest of the whole file was already given in the create request; a part's
      // own bytes have another digest.
      EXPECT_FALSE(puts[0].hasHeader("X-Amz-Meta-Inkfold-Sha256"));
      EXPECT_EQ(calls("/output-multipart/abort"), 0u);
    }
  }
}

TEST_F(UploadTest, PartURLsComeInBatchesOfAHundredAndCompleteInSendOrder) {
  useSmallParts(1024);
  store_.etagDecoration = "  ";  // the ETag keeps its quotes and loses the blanks
  // 255900 bytes: 249 parts of 1024 bytes and a last one of 924, so 250 parts in batches of 100,
  // 100 and 50.
  const std::string content = bytesOf(250 * 1024 - 100);
  auto out = upload({artifact("md", content)});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(objectOf("md") == content);

  auto batches = routes_.bodies("/output-multipart/parts");
  ASSERT_EQ(batches.size(), 3u);
  const std::vector<std::pair<int64_t, int64_t>> spans = {{1, 100}, {101, 200}, {201, 250}};
  for (size_t i = 0; i < spans.size(); ++i) {
    auto numbers = batches[i]["part_numbers"].get<std::vector<int64_t>>();
    ASSERT_EQ(numbers.size(), static_cast<size_t>(spans[i].second - spans[i].first + 1));
    EXPECT_EQ(numbers.front(), spans[i].first);
    EXPECT_EQ(numbers.back(), spans[i].second);
  }
  auto complete = routes_.bodies("/output-multipart/complete");
  ASSERT_EQ(complete.size(), 1u);
  const Json& parts = complete[0]["parts"];
  ASSERT_EQ(parts.size(), 250u);
  // The list is indexed from 0 and parts are numbered from 1, hence n - 1. The expected ETag is
  // the quoted start of the digest of that part's stored bytes, so an ETag paired with the wrong
  // part would show.
  for (int64_t n = 1; n <= 250; ++n) {
    EXPECT_EQ(parts[n - 1]["part_number"], n);
    const std::string etag = parts[n - 1]["etag"];
    EXPECT_EQ(etag, "\"" + sha(*store_.part("up-1", n)).substr(0, 16) + "\"");
  }
  EXPECT_EQ(calls("/output-multipart/abort"), 0u);
}

// The answer's order is the send order, and the completion lists the parts in that order.
TEST_F(UploadTest, PartsAreSentInTheAnswersOrder) {
  useSmallParts(1024);
  routes_.editPartNumbers = [](std::vector<int64_t>& n) { std::reverse(n.begin(), n.end()); };
  // 4101 bytes make four parts of 1024 and a fifth of 5. Sent backwards, each must still be read
  // from the place its number gives, part 5 from offset 4 times 1024, or the joined object would
  // differ.
  const std::string content = bytesOf(4 * 1024 + 5);
  ASSERT_TRUE(upload({artifact("md", content)}));
  auto complete = routes_.bodies("/output-multipart/complete");
  ASSERT_EQ(complete.size(), 1u);
  std::vector<int64_t> order;
  for (const auto& p : complete[0]["parts"]) order.push_back(p["part_number"]);
  EXPECT_EQ(order, (std::vector<int64_t>{5, 4, 3, 2, 1}));
  auto puts = store_.puts();
  ASSERT_EQ(puts.size(), 5u);
  EXPECT_EQ(puts[0].body.size(), 5u);  // part 5 first: the short tail
  EXPECT_TRUE(objectOf("md") == content);
}

TEST_F(UploadTest, RefusedMultipartAnswers) {
  struct Case {
    std::string name;
    int64_t partSize;
    std::function<void(std::vector<int64_t>&)> edit;
    std::string error;
    // False just for the part size, which is refused on the answer to the create request, before
    // URLs are asked for. The other cases fail after the parts request and must give the upload
    // up.
    bool abortSent;
  };
  // 32 MiB in parts of 5 MiB asks for parts 1 to 7. Popping a number leaves six and adding 8 makes
  // eight, so both fail on the count. The other edits keep seven numbers and fail on the numbers
  // themselves: 9 and 0 lie outside 1 to 7, and a second 1 is a duplicate that also means part 2
  // has no URL.
  const std::vector<Case> cases = {
      {"part size below the floor", 4 * kMiB, nullptr, "server returned an invalid multipart part size", false},
      {"one URL short", 5 * kMiB, [](auto& n) { n.pop_back(); }, "multipart part URL response was incomplete", true},
      {"one URL too many", 5 * kMiB, [](auto& n) { n.push_back(8); }, "multipart part URL response was incomplete",
       true},
      {"part number past the file", 5 * kMiB, [](auto& n) { n.back() = 9; },
       "multipart part URL response listed part 9, which was not requested", true},
      {"part number zero", 5 * kMiB, [](auto& n) { n.front() = 0; },
       "multipart part URL response listed part 0, which was not requested", true},
      {"part number twice", 5 * kMiB, [](auto& n) { n[1] = 1; }, "multipart part URL response listed part 1 twice",
       true},
  };
  const std::string content = bytesOf(32 * kMiB);
  auto art = artifact("zip", content);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    coordinator_.clearRequests();
    store_.server().clearRequests();
    routes_.partSize = c.partSize;
    routes_.editPartNumbers = c.edit;
    auto st = uploadMultipart(Context::background(), client_, lease_, claim_, art, 32 * kMiB, sha(content), settings_);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_TRUE(store_.puts().empty());  // refused before any byte of the file went out
    EXPECT_EQ(calls("/output-multipart/complete"), 0u);
    auto aborts = routes_.bodies("/output-multipart/abort");
    ASSERT_EQ(aborts.size(), c.abortSent ? 1u : 0u);
    if (c.abortSent) {
      auto batches = routes_.bodies("/output-multipart/parts");
      ASSERT_EQ(batches.size(), 1u);
      // The ID is taken from the parts request, so the abort has to name the very upload whose
      // URLs were asked for.
      EXPECT_EQ(aborts[0].dump(), R"({"lease_token":"lease-1","fencing_token":7,"type":"zip","upload_id":)" +
                                      batches[0]["upload_id"].dump() + "}");
    }
  }
}

TEST_F(UploadTest, FailedPartOrCompletionIsAborted) {
  useSmallParts(1024);
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
  };
  const std::string longBody(5000, 'e');
  const std::vector<Case> cases = {
      {"part refused",
       [&] {
         // Answers part 2 with an error and leaves the other parts to the store, so the failure
         // comes after a part has been stored. The blanks around SlowDown must be gone from the
         // error.
         store_.interceptPut = [](const testkit::RecordedRequest& r) -> std::optional<Reply> {
           if (testkit::queryParam(r.query, "partNumber") == "2") return Reply::text(500, "\n SlowDown \n");
           return std::nullopt;
         };
       },
       "multipart upload returned HTTP 500: SlowDown"},
      {"part without ETag", [&] { store_.omitETag = true; }, "multipart upload response did not include ETag"},
      {"completion refused",
       [&] {
         coordinator_.enqueue("POST", routes_.path("/output-multipart/complete"),
                              Reply::apiError(409, "conflict", "parts changed"));
       },
       "API conflict: parts changed"},
  };
  const std::string content = bytesOf(5 * 1024);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    coordinator_.clearRequests();
    // Undoes what the case before arranged; both hooks stay set until they are cleared.
    store_.interceptPut = nullptr;
    store_.omitETag = false;
    c.arrange();
    auto out = upload({artifact("md", content)});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), c.error);
    EXPECT_EQ(calls("/output-multipart/abort"), 1u);
  }
}

TEST_F(UploadTest, CancellationDuringAPartStillSendsTheAbort) {
  useSmallParts(1024);
  store_.interceptPut = [](const testkit::RecordedRequest& r) -> std::optional<Reply> {
    // Parts 1 and 2 are stored as usual; part 3 gets no answer headers, so the upload is waiting
    // inside that PUT when it is cancelled.
    if (testkit::queryParam(r.query, "partNumber") != "3") return std::nullopt;
    Reply hang = Reply::text(200, "");
    hang.stallHeaders = true;
    return hang;
  };
  const std::string content = bytesOf(7 * 1024);
  auto [ctx, cancel] = Context::withCancel(Context::background());
  auto done = std::async(std::launch::async, [&, c = ctx] { return upload({artifact("md", content)}, c); });
  ASSERT_TRUE(store_.server().waitForRequests(3));
  cancel();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto out = done.get();
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is(errCanceled())) << out.error().message();
  // Three PUTs of seven show that no further part was started. The abort goes out although the
  // caller's context is already cancelled, so it can't depend on that context.
  EXPECT_EQ(store_.puts().size(), 3u);
  EXPECT_EQ(calls("/output-multipart/abort"), 1u);
  EXPECT_EQ(calls("/output-multipart/complete"), 0u);
}

TEST_F(UploadTest, SinglePutIsRetriedOnceWithFreshURLs) {
  const std::string content = "# Title\n";
  const std::string path = FakeObjectStore::path(FakeUploadCoordinator::objectKey(kID, "md"));

  // Queued for one request: the second PUT reaches the store itself and succeeds. Each attempt
  // asks for its URL anew, which is why two URL requests are counted.
  store_.server().enqueue("PUT", path, Reply::text(403, "expired"));
  auto out = upload({artifact("md", content)});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(calls("/output-upload-urls"), 2u);
  EXPECT_EQ(store_.puts().size(), 2u);
  EXPECT_EQ(objectOf("md"), content);

  // Both attempts refused: the second answer's first 4096 bytes, trimmed, make the error.
  coordinator_.clearRequests();
  store_.server().clearRequests();
  // Two blanks, a line end and 5000 letters. The cut to 4096 bytes comes before the trimming,
  // which leaves 4096 - 3 = 4093 letters; trimming first would leave 4096.
  const std::string second = "  \n" + std::string(5000, 'b');
  store_.server().enqueue("PUT", path, Reply::text(500, "first"));
  store_.server().enqueue("PUT", path, Reply::text(500, second));
  out = upload({artifact("md", content)});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "upload returned HTTP 500: " + std::string(4093, 'b'));
  EXPECT_EQ(calls("/output-upload-urls"), 2u);
  EXPECT_EQ(store_.puts().size(), 2u);
}

TEST_F(UploadTest, URLAnswerForAnotherTypeIsRefused) {
  // The answer holds URLs, but none for md, so nothing may be sent: a PUT to the URL of another
  // type would land on the wrong object.
  routes_.urlTypes = {"zip", "content_list"};
  auto out = upload({artifact("md", "x")});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "missing upload URL for md");
  EXPECT_TRUE(store_.puts().empty());
}

TEST_F(UploadTest, SignedHeaderRules) {
  // The names come in lower case, one value is empty, and two clash with headers a single PUT sets
  // itself. There the artifact's own content type and digest win over the signed values.
  routes_.requiredHeaders = {{"x-amz-acl", "private"},
                             {"x-amz-checksum-mode", ""},
                             {"content-type", "application/octet-stream"},
                             {"x-amz-meta-inkfold-sha256", "stale"}};
  const std::string small = "hello";
  ASSERT_TRUE(upload({artifact("md", small, "text/markdown; charset=utf-8")}));
  auto puts = store_.puts();
  ASSERT_EQ(puts.size(), 1u);
  const auto& single = puts[0];
  EXPECT_EQ(single.header("X-Amz-Acl"), "private");
  EXPECT_FALSE(single.hasHeader("X-Amz-Checksum-Mode"));  // empty: left out of a single PUT
  EXPECT_EQ(single.header("Content-Type"), "text/markdown; charset=utf-8");
  EXPECT_EQ(single.header("X-Amz-Meta-Inkfold-Sha256"), sha(small));
  // Replacing the signed value must not leave it beside the new one; asking for the header's value
  // alone might not show such a duplicate.
  size_t contentTypes = 0;
  for (const auto& [name, value] : single.headers) contentTypes += (name == "Content-Type");
  EXPECT_EQ(contentTypes, 1u);
  for (const auto& [name, value] : single.headers) {
    if (name.starts_with("x-") || name.starts_with("X-")) {
      EXPECT_EQ(name, canonicalHeaderKey(name)) << "header names go out in their usual form";
    }
  }

  // An empty content type is sent empty rather than left out.
  store_.server().clearRequests();
  ASSERT_TRUE(upload({artifact("md", small, "")}));
  puts = store_.puts();
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_TRUE(puts[0].hasHeader("Content-Type"));
  EXPECT_EQ(puts[0].header("Content-Type"), "");

  // Parts carry the signed headers as they are, empty ones included, and nothing of their own.
  store_.server().clearRequests();
  useSmallParts(1024);
  ASSERT_TRUE(upload({artifact("md", bytesOf(5000), "text/markdown")}));
  puts = store_.puts();
  ASSERT_EQ(puts.size(), 5u);
  EXPECT_TRUE(puts[0].hasHeader("X-Amz-Checksum-Mode"));
  EXPECT_EQ(puts[0].header("X-Amz-Checksum-Mode"), "");
  EXPECT_EQ(puts[0].header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(puts[0].header("X-Amz-Meta-Inkfold-Sha256"), "stale");
}

TEST_F(UploadTest, CanonicalHeaderKeys) {
  EXPECT_EQ(canonicalHeaderKey("x-amz-meta-inkfold-sha256"), "X-Amz-Meta-Inkfold-Sha256");
  EXPECT_EQ(canonicalHeaderKey("CONTENT-TYPE"), "Content-Type");
  EXPECT_EQ(canonicalHeaderKey("etag"), "Etag");
  // A name with a character not allowed in header names, here a blank, comes back unchanged.
  EXPECT_EQ(canonicalHeaderKey("bad header"), "bad header");
}

// The coordinator's "assignment superseded" comes back unchanged from every route, so the caller
// recognises it through its own wrapping; an abort follows only once an upload exists.
TEST_F(UploadTest, SupersededIsRecognisableThroughWrapping) {
  struct Case {
    std::string suffix;
    bool multipart;
    size_t aborts;
  };
  const std::vector<Case> cases = {
      {"/output-upload-urls", false, 0},
      {"/output-multipart", true, 0},
      {"/output-multipart/parts", true, 1},
      {"/output-multipart/complete", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix);
    coordinator_.clearRequests();
    if (c.multipart) {
      useSmallParts(1024);
    } else {
      // The default limit is back, so 5000 bytes go as a single PUT and the URL route is reached.
      settings_ = {};
    }
    // Queued once, so a second try on the same route would succeed; the failed upload shows that
    // this refusal isn't retried, unlike a refused single PUT.
    coordinator_.enqueue("POST", routes_.path(c.suffix),
                         Reply::apiError(409, "assignment_superseded", "lease moved to another node"));
    auto out = upload({artifact("md", bytesOf(5000))});
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().is(errAssignmentSuperseded()));
    EXPECT_TRUE(Error::wrap("upload results", out.error()).is(errAssignmentSuperseded()));
    EXPECT_EQ(calls("/output-multipart/abort"), c.aborts);
  }
}

TEST_F(UploadTest, UnreadableArtifactEndsTheCall) {
  ExecutionArtifact missing{"md", "a.md", (dir_ / "missing.md").string(), "text/markdown"};
  // Artifacts are handled in the order given: zip is uploaded before the missing file is opened,
  // and the call still returns the error rather than a partial list.
  auto out = upload({artifact("zip", "z"), missing});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "open " + missing.Path + ": " + testkit::notFoundReason());
  EXPECT_EQ(calls("/output-upload-urls"), 1u);  // the first file went up; nothing for the missing one
}

}  // namespace
}  // namespace inkfold
