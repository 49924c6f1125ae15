// Input download against a fake object store: resume, status handling, verification, streaming
// and cancellation; and fileDigest.
#include "transfer/download.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "platform/crypto.hpp"
#include "testkit/file_mode.hpp"
#include "testkit/object_store.hpp"
#include "testkit/system_text.hpp"
#include "testkit/test_bytes.hpp"

namespace inkfold {
namespace {

namespace fs = std::filesystem;
using testkit::FakeObjectStore;
using testkit::bytesOf;
using testkit::Reply;
using testkit::sha;

// The digest the tests expect for zero bytes; FileDigestMeasuresBytesRead checks it against an
// empty file.
constexpr std::string_view kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// A missing file reads as an empty string, so a test that must tell the two apart asks fs::exists
// or checks the size.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void spit(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock value and the test's name keep runs at the same time out of each other's folder.
    dir_ = fs::temp_directory_path() / ("inkfold-download-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dest() const { return dir_ / "report.pdf"; }
  // Has to be the name downloadFile derives from the destination: tests plant a file here to make
  // it resume, and look here for what a failed call left.
  fs::path partial() const { return dir_ / "report.pdf.part"; }

  Status download(std::string_view url, int64_t size, std::string_view digest,
                  const Context& ctx = Context::background()) {
    return downloadFile(ctx, client_, url, dest(), size, digest);
  }

  fs::path dir_;
  FakeObjectStore store_;
  // The tests pass full URLs of the fake store, so this base address isn't expected to be
  // contacted.
  APIClient client_{"http://127.0.0.1:1"};
};

TEST_F(DownloadTest, OutcomesByPartialFileAndAnswer) {
  const std::string object = bytesOf(3 << 20);
  const std::string mib = std::to_string(1 << 20);
  struct Case {
    std::string name;
    std::optional<std::string> partial;  // content of the partial file before the call
    std::optional<Reply> answer;         // canned answer instead of the store's
    bool ignoreRange = false;
    // Besides empty, this holds a mark rather than a digest: UPPER passes the right digest in
    // capitals, EMPTY passes no digest at all. For the size below, -1 stands for unset because 0
    // is a real size.
    std::string expectedSha;             // empty: the object's digest
    int64_t expectedSize = -1;           // -1: the object's size
    std::string range;                   // the Range header expected on the GET
    std::string error;                   // empty: success
    bool partialKept = false;            // after a failure: the partial file is still as it was
  };
  // A partial file is resumed when it is shorter than the object and not empty; 1 MiB of the 3 MiB
  // object gives Range bytes=1048576-. One that is as long or longer is given up and the object
  // fetched whole. A mismatch proves the bytes wrong and removes the partial file, so the next
  // call starts afresh, while a 204 to a resume says nothing about them and leaves the file as it
  // was.
  const std::vector<Case> cases = {
      {"no partial file", std::nullopt, std::nullopt, false, "", -1, "", "", false},
      {"empty partial file", "", std::nullopt, false, "", -1, "", "", false},
      {"partial as long as the object", object, std::nullopt, false, "", -1, "", "", false},
      {"partial longer than the object", object + "xyz", std::nullopt, false, "", -1, "", "", false},
      {"resume with 206", object.substr(0, 1 << 20), std::nullopt, false, "", -1, "bytes=" + mib + "-", "", false},
      {"resume, server ignores the range", object.substr(0, 1 << 20), std::nullopt, true, "", -1,
       "bytes=" + mib + "-", "", false},
      {"upper-case digest", std::nullopt, std::nullopt, false, "UPPER", -1, "", "", false},
      {"resume answered 204", object.substr(0, 1 << 20), Reply::text(204, "", ""), false, "", -1,
       "bytes=" + mib + "-", "download returned HTTP 204", true},
      {"not found", std::nullopt, Reply::text(404, "NoSuchKey"), false, "", -1, "", "download returned HTTP 404",
       false},
      {"body one byte longer", std::nullopt, Reply::text(200, object + "!"), false, "", -1, "",
       std::string(kDownloadMismatch), false},
      {"body shorter", std::nullopt, Reply::text(200, object.substr(0, object.size() - 10)), false, "", -1, "",
       std::string(kDownloadMismatch), false},
      {"corrupt partial file", "X" + object.substr(1, (1 << 20) - 1), std::nullopt, false, "", -1,
       "bytes=" + mib + "-", std::string(kDownloadMismatch), false},
      {"empty expected digest", std::nullopt, std::nullopt, false, "EMPTY", -1, "", std::string(kDownloadMismatch),
       false},
      {"wrong size announced", std::nullopt, std::nullopt, false, "", (3 << 20) + 1, "",
       std::string(kDownloadMismatch), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts clean: a destination, partial file or recorded request from the case before
    // would change what is tested or counted.
    fs::remove(dest());
    fs::remove(partial());
    store_.server().clearRequests();
    store_.putObject("in", object);
    store_.ignoreRange = c.ignoreRange;
    if (c.partial) spit(partial(), *c.partial);
    if (c.answer) store_.server().enqueue("GET", FakeObjectStore::path("in"), *c.answer);
    std::string digest = sha(object);
    if (c.expectedSha == "UPPER") {
      std::transform(digest.begin(), digest.end(), digest.begin(), ::toupper);
    } else if (c.expectedSha == "EMPTY") {
      digest.clear();
    }
    const int64_t size = c.expectedSize >= 0 ? c.expectedSize : static_cast<int64_t>(object.size());

    auto st = download(store_.url("in"), size, digest);

    auto gets = store_.gets();
    // One request per call, whatever the outcome: downloadFile doesn't try again by itself after a
    // mismatch or a bad status.
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].header("Range"), c.range);
    EXPECT_FALSE(gets[0].hasHeader("Authorization"));
    EXPECT_EQ(gets[0].header("User-Agent"), "inkfold-agent/1");
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().message();
      // Compared inside EXPECT_TRUE so that a mismatch doesn't print megabytes of object bytes, as
      // EXPECT_EQ would.
      EXPECT_TRUE(slurp(dest()) == object);
      EXPECT_FALSE(fs::exists(partial()));
      // A partial file planted by spit has the mode the test gave it, so the owner-only mode is
      // checked where downloadFile made the file itself.
      if (!c.partial) {  // created by the download: owner-only
        if (testkit::accessModesKept()) {
          EXPECT_EQ(testkit::fileMode(dest()) & 0777, 0600u);
        }
      }
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
      EXPECT_FALSE(fs::exists(dest()));
      if (c.partialKept) {
        EXPECT_TRUE(slurp(partial()) == *c.partial);
      } else {
        EXPECT_FALSE(fs::exists(partial()));
      }
    }
  }
}

TEST_F(DownloadTest, EmptyAnswerMatchesOnlyAnEmptyObject) {
  store_.server().enqueue("GET", FakeObjectStore::path("in"), Reply::text(204, "", ""));
  ASSERT_TRUE(download(store_.url("in"), 0, kEmptySha));
  EXPECT_EQ(fs::file_size(dest()), 0u);

  fs::remove(dest());
  store_.server().enqueue("GET", FakeObjectStore::path("in"), Reply::text(204, "", ""));
  // The digest is right for an empty body, so the announced size of 3 is what makes this fail:
  // both have to match. Without a partial file a 204 counts as an empty body, unlike the resume
  // answered 204 in the table above.
  auto st = download(store_.url("in"), 3, kEmptySha);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), kDownloadMismatch);
}

// A cut-off body leaves its bytes in the partial file, and the next call resumes from there.
TEST_F(DownloadTest, DroppedConnectionKeepsBytesAndNextCallResumes) {
  const std::string object = bytesOf(5 << 20, 11);
  store_.putObject("in", object);
  Reply cut = Reply::text(200, object, "application/octet-stream");
  // Cuts the 5 MiB body after 2097275 bytes. The odd 123 keeps the cut off a round buffer
  // boundary, so a buffer filled in part has to be written too.
  cut.dropAfter = (2 << 20) + 123;
  store_.server().enqueue("GET", FakeObjectStore::path("in"), cut);

  auto first = download(store_.url("in"), static_cast<int64_t>(object.size()), sha(object));
  ASSERT_FALSE(first);
  ASSERT_TRUE(fs::exists(partial()));
  const std::string kept = slurp(partial());
  EXPECT_EQ(kept.size(), (2u << 20) + 123);
  EXPECT_TRUE(kept == object.substr(0, kept.size()));

  // The cut answer was queued for one request, so the store itself serves this one, from byte
  // 2097275 on.
  ASSERT_TRUE(download(store_.url("in"), static_cast<int64_t>(object.size()), sha(object)));
  EXPECT_TRUE(slurp(dest()) == object);
  auto gets = store_.gets();
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[1].header("Range"), "bytes=" + std::to_string(kept.size()) + "-");
}

// A body much larger than the ring of buffers arrives whole and in order.
TEST_F(DownloadTest, LargeBodyStreamsThroughIntact) {
  const std::string object = bytesOf(40 << 20, 3);
  store_.putObject("big", object);
  ASSERT_TRUE(download(store_.url("big"), static_cast<int64_t>(object.size()), sha(object)));
  EXPECT_TRUE(slurp(dest()) == object);
}

TEST_F(DownloadTest, CancellationMidBodyReturnsTheContextError) {
  const std::string object = bytesOf(4 << 20, 5);
  Reply stall = Reply::text(200, object, "application/octet-stream");
  // The server sends 1 MiB of the 4 and then stalls, so the call can't complete the file before it
  // is cancelled.
  stall.stallBodyAfter = 1 << 20;
  store_.server().enqueue("GET", FakeObjectStore::path("in"), stall);

  auto [ctx, cancel] = Context::withCancel(Context::background());
  auto done = std::async(std::launch::async, [&, c = ctx] {
    return download(store_.url("in"), static_cast<int64_t>(object.size()), sha(object), c);
  });
  ASSERT_TRUE(store_.server().waitForRequests(1));
  // Cancel once bytes have reached the disk, so the cancellation hits a transfer mid-body.
  for (int i = 0; i < 2000 && (!fs::exists(partial()) || fs::file_size(partial()) == 0); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  cancel();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto st = done.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errCanceled())) << st.error().message();
  EXPECT_FALSE(fs::exists(dest()));
  // What was written before the cancellation stays as a true beginning of the object, so a later
  // call can resume from it.
  const std::string kept = slurp(partial());
  EXPECT_GT(kept.size(), 0u);
  EXPECT_TRUE(kept == object.substr(0, kept.size()));
}

TEST_F(DownloadTest, UnwritableDestinationFailsWithTheSystemError) {
  store_.putObject("in", "hello");
  fs::create_directory(partial());  // the partial file's name is taken by a folder
  auto st = download(store_.url("in"), 5, sha("hello"));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find(partial().string()), std::string::npos) << st.error().message();
  EXPECT_FALSE(fs::exists(dest()));
}

TEST_F(DownloadTest, FileDigestMeasuresBytesRead) {
  spit(dir_ / "empty", "");
  auto empty = fileDigest(dir_ / "empty");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size, 0);
  EXPECT_EQ(empty->sha256, kEmptySha);

  // 3145745 bytes, 17 more than a multiple of 1 MiB, so the last read is a short one for the usual
  // power-of-two buffer.
  const std::string data = bytesOf((3 << 20) + 17, 9);
  spit(dir_ / "data", data);
  auto measured = fileDigest(dir_ / "data");
  ASSERT_TRUE(measured);
  EXPECT_EQ(measured->size, static_cast<int64_t>(data.size()));
  EXPECT_EQ(measured->sha256, sha(data));

  auto missing = fileDigest(dir_ / "missing");
  ASSERT_FALSE(missing);
  // The reason comes from the test kit because its wording depends on the system.
  EXPECT_EQ(missing.error().message(), "open " + (dir_ / "missing").string() + ": " + testkit::notFoundReason());
}

}  // namespace
}  // namespace inkfold
