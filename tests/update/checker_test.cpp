// The release check against a release host on 127.0.0.1: what is staged, and every way a release
// is ignored (with the reason logged once per version and reason).
#include "update/checker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "base/files.hpp"
#include "base/json.hpp"
#include "platform/crypto.hpp"
#include "platform/file.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/test_server.hpp"

namespace inkfold {
namespace {

using ::testing::HasSubstr;
using testkit::Reply;

std::string sha256Hex(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.hexDigest();
}

// The result has a single entry under files, keyed by platform. The default key equals the
// platform set in options(), so passing another one, such as "other-os", yields a manifest the
// checker finds no file in. A url without a scheme is relative: "agent-1.2.0" beside
// /rel/manifest.json is fetched as /rel/agent-1.2.0.
std::string manifestFor(const std::string& version, const std::string& url, int64_t size, const std::string& sha,
                        const std::string& platform = "test-platform") {
  Json m = {{"version", version}, {"files", {{platform, {{"url", url}, {"size", size}, {"sha256", sha}}}}}};
  return dumpJson(m);
}

class UpdateCheckerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the test body does not run, so the keys below are only
    // dereferenced where Ed25519 exists.
    if (!ed25519Available()) GTEST_SKIP() << "no Ed25519 in this build";
    key_ = *ed25519Generate();
    other_ = *ed25519Generate();
    // The handler reads build_ when the request arrives, not when the route is set, so a test may
    // replace build_ before its check and the new bytes are served.
    server_.route("GET", "/rel/agent-1.2.0", [this](const testkit::RecordedRequest&) {
      return Reply::text(200, build_, "application/octet-stream");
    });
  }
  // Without a signature argument the manifest is signed with key_, over exactly the bytes that are
  // served; a given one is served as it is. The handlers hold copies because the argument is often
  // a temporary. Calling this again replaces what the server offers, which the table and the
  // logging test rely on.
  void publish(const std::string& manifest, std::optional<std::string> signature = std::nullopt) {
    const std::string sig = signature ? *signature : *ed25519Sign(key_.privateKey, manifest);
    server_.route("GET", "/rel/manifest.json", [manifest](const testkit::RecordedRequest&) { return Reply::json(200, manifest); });
    server_.route("GET", "/rel/manifest.json.sig",
                  [sig](const testkit::RecordedRequest&) { return Reply::text(200, sig, "application/octet-stream"); });
  }
  // Each call returns fresh options, but updatesDir and the logger are the fixture's, so checkers
  // made within one test see the same directory and write to the same log. The test server speaks
  // plain HTTP, hence allowInsecureHTTP.
  UpdateCheckerOptions options() {
    UpdateCheckerOptions o;
    o.manifestURL = server_.url() + "/rel/manifest.json";
    o.publicKey = key_.publicKey;
    o.allowInsecureHTTP = true;
    o.updatesDir = dir_.path() / "updates";
    o.currentVersion = "1.1.0";
    o.platform = "test-platform";
    o.executableName = "inkfold-agent";
    o.logger = &logger_;
    return o;
  }
  // Size and digest are taken from build_ at the time of the call, so a test that changes build_
  // must do so before calling this.
  std::string good() { return manifestFor("1.2.0", "agent-1.2.0", int64_t(build_.size()), sha256Hex(build_)); }

  // Only the public half of key_ reaches the checker; other_ serves to make well-formed signatures
  // that must not verify.
  Ed25519KeyPair key_, other_;
  std::string build_ = "#!/bin/sh\necho new build\n";
  testkit::TempDir dir_;
  // Declared after build_, and so destroyed before it, since the download handler reads build_.
  testkit::TestServer server_;
  std::ostringstream log_;
  // Must follow log_, which it is constructed from.
  Logger logger_{log_};
};

TEST_F(UpdateCheckerTest, StagesAVerifiedNewerBuildWithoutCredentials) {
  // The digest in capitals: any case is taken.
  std::string sha = sha256Hex(build_);
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  // Digits pass through unchanged.
  for (char& c : sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The leading "v" is accepted for the comparison with 1.1.0 and kept as written, both in the
  // reported version and in the directory name.
  publish(manifestFor("v1.2.0", "agent-1.2.0", int64_t(build_.size()), sha));
  UpdateChecker checker(options());
  auto staged = checker.checkOnce(Context::background());
  ASSERT_TRUE(staged) << staged.error().reason;
  EXPECT_EQ(staged->version, "v1.2.0");
  EXPECT_EQ(staged->file, dir_.path() / "updates" / "v1.2.0" / "inkfold-agent");
  EXPECT_EQ(*readFile(staged->file), build_);
  for (const auto& r : server_.requests()) {
    EXPECT_FALSE(r.hasHeader("Authorization")) << r.path;
    EXPECT_FALSE(r.hasHeader("Cookie")) << r.path;
  }
  EXPECT_EQ(server_.requestsTo("GET", "/rel/agent-1.2.0").size(), 1u);
}

TEST_F(UpdateCheckerTest, IgnoredReleasesTable) {
  const std::string sha = sha256Hex(build_);
  const int64_t size = int64_t(build_.size());
  const std::string goodManifest = good();
  const std::string otherManifest = manifestFor("1.3.0", "agent-1.2.0", size, sha);
  std::string big = goodManifest;
  // Inserted just before the closing brace, so the text stays valid JSON. The padding alone is
  // 65536 bytes, so the whole exceeds 64 KiB, and publish() signs it properly: size is the only
  // ground for refusal.
  big.insert(big.size() - 1, ",\"pad\":\"" + std::string(64 * 1024, 'x') + "\"");
  struct Case {
    const char* name;
    std::string manifest;
    std::optional<std::string> signature;  // none: a valid one
    // What the outcome must report. It is empty where the signature or the manifest's size is
    // refused, even though the manifest does name a version.
    std::string version;
    std::string reason;
  } cases[] = {
      {"signed by another key", goodManifest, *ed25519Sign(other_.privateKey, goodManifest), "", "bad signature"},
      {"valid signature over a different manifest", goodManifest, *ed25519Sign(key_.privateKey, otherManifest), "",
       "bad signature"},
      {"truncated signature", goodManifest, ed25519Sign(key_.privateKey, goodManifest)->substr(0, 40), "",
       "signature must be 64 bytes"},
      {"downgrade", manifestFor("1.0.9", "agent-1.2.0", size, sha), std::nullopt, "1.0.9", "not newer than 1.1.0"},
      {"same version", manifestFor("v1.1.0", "agent-1.2.0", size, sha), std::nullopt, "v1.1.0", "not newer than 1.1.0"},
      {"pre-release of the running version", manifestFor("1.1.0-rc.1", "agent-1.2.0", size, sha), std::nullopt,
       "1.1.0-rc.1", "not newer than 1.1.0"},
      {"no file for this platform", manifestFor("1.2.0", "agent-1.2.0", size, sha, "other-os"), std::nullopt, "1.2.0",
       "no file for test-platform"},
      {"10 GB file", manifestFor("1.2.0", "agent-1.2.0", int64_t{10} * 1000 * 1000 * 1000, sha), std::nullopt, "1.2.0",
       "file over 512 MiB"},
      {"hash mismatch", manifestFor("1.2.0", "agent-1.2.0", size, sha256Hex("other")), std::nullopt, "1.2.0",
       "downloaded input size or SHA-256 mismatch"},
      {"manifest over 64 KiB", big, std::nullopt, "", "manifest over 64 KiB"},
      {"file URL that is not https", manifestFor("1.2.0", "ftp://127.0.0.1/x", size, sha), std::nullopt, "1.2.0",
       "release file URL must be https"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, requests from earlier rows would count in the download check at the end of the
    // loop.
    server_.clearRequests();
    publish(c.manifest, c.signature);
    UpdateChecker checker(options());
    auto outcome = checker.checkOnce(Context::background());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().version, c.version);
    EXPECT_THAT(outcome.error().reason, HasSubstr(c.reason));
    std::error_code ec;
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "updates" / "1.2.0" / "inkfold-agent", ec));
    // A wrong digest shows only once the bytes have arrived, so that row alone may fetch the
    // build. The others must be refused on the manifest and signature alone.
    if (c.reason != "downloaded input size or SHA-256 mismatch") {
      EXPECT_TRUE(server_.requestsTo("GET", "/rel/agent-1.2.0").empty()) << "nothing is downloaded";
    }
  }
}

TEST_F(UpdateCheckerTest, MissingSignatureIsIgnored) {
  publish(good());
  // Has to come after publish(), which sets a valid signature on the same route.
  server_.route("GET", "/rel/manifest.json.sig", [](const testkit::RecordedRequest&) { return Reply::empty(404); });
  UpdateChecker checker(options());
  auto outcome = checker.checkOnce(Context::background());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().reason, "fetch signature: HTTP 404");
  EXPECT_TRUE(server_.requestsTo("GET", "/rel/agent-1.2.0").empty());
}

TEST_F(UpdateCheckerTest, RedirectsOnlyToHttpsUnlessPlainHttpIsAllowed) {
  publish(good());
  server_.route("GET", "/moved/manifest.json", [this](const testkit::RecordedRequest&) {
    Reply r = Reply::empty(302);
    r.headers.push_back({"Location", server_.url() + "/rel/manifest.json"});
    return r;
  });
  auto o = options();
  o.manifestURL = server_.url() + "/moved/manifest.json";
  o.allowInsecureHTTP = false;
  UpdateChecker strict(o);
  auto refused = strict.checkOnce(Context::background());
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().reason, HasSubstr("fetch manifest"));
  EXPECT_TRUE(server_.requestsTo("GET", "/rel/manifest.json").empty());
  // The same redirect is followed where plain HTTP is allowed (the signature is then looked up
  // beside the configured URL, where there is none: the check still stops).
  o.allowInsecureHTTP = true;
  UpdateChecker lenient(o);
  auto followed = lenient.checkOnce(Context::background());
  ASSERT_FALSE(followed);
  EXPECT_THAT(followed.error().reason, HasSubstr("fetch signature"));
  // Requests are not cleared between the two checks, so this one is the lenient checker's; the
  // strict one made none.
  EXPECT_EQ(server_.requestsTo("GET", "/rel/manifest.json").size(), 1u);
}

TEST_F(UpdateCheckerTest, RejectedVersionsStayRejectedAcrossRestarts) {
  publish(good());
  {
    // This checker is gone before the next is built, so the rejection has to survive outside the
    // object. The release itself is newer and validly signed, so nothing else would refuse it.
    UpdateChecker checker(options());
    ASSERT_TRUE(checker.reject("1.2.0"));
  }
  UpdateChecker restarted(options());
  EXPECT_TRUE(restarted.isRejected("1.2.0"));
  auto outcome = restarted.checkOnce(Context::background());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().reason, "rejected after a failed handover");
  EXPECT_TRUE(server_.requestsTo("GET", "/rel/agent-1.2.0").empty());
}

TEST_F(UpdateCheckerTest, LogsEachVersionAndReasonOnce) {
  // The version is refused before size or digest matter, so these need not match the served build.
  publish(manifestFor("1.0.0", "agent-1.2.0", 1, sha256Hex("x")));
  UpdateChecker checker(options());
  EXPECT_FALSE(checker.check(Context::background()));
  // The same checker repeats the same version and reason, which must add no line. With 1.0.1
  // afterwards, three checks leave two lines.
  EXPECT_FALSE(checker.check(Context::background()));
  publish(manifestFor("1.0.1", "agent-1.2.0", 1, sha256Hex("x")));
  EXPECT_FALSE(checker.check(Context::background()));
  std::vector<Json> lines;
  std::istringstream in(log_.str());
  for (std::string line; std::getline(in, line);) lines.push_back(*parseJson(line));
  ASSERT_EQ(lines.size(), 2u) << log_.str();
  EXPECT_EQ(lines[0]["level"], "WARN");
  EXPECT_EQ(lines[0]["msg"], "agent update ignored");
  EXPECT_EQ(lines[0]["version"], "1.0.0");
  EXPECT_EQ(lines[0]["reason"], "not newer than 1.1.0");
  EXPECT_EQ(lines[1]["version"], "1.0.1");
}

#ifndef _WIN32
// A disk that fills during the download, made by a file size limit (RLIMIT_FSIZE) while the check
// runs: the write fails part way, nothing is staged, the reason is logged; once there is room, the
// next check stages the build. The limit holds for the whole test process (each test runs in one
// of its own) and only its soft value changes, so it is put back afterwards; no child is forked,
// since a fork of this threaded process may not run the check safely.
TEST_F(UpdateCheckerTest, ADiskThatFillsDuringTheDownloadStagesNothing) {
  // Set before good() is called, so the manifest describes these bytes. At 512 KiB the build is
  // eight times the 64 KiB limit set below.
  build_ = std::string(512 * 1024, 'b');
  publish(good());
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Done before the limit is lowered, because the default action of SIGXFSZ ends the process.
  auto* previousHandler = ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
  // The hard limit is kept, since an unprivileged process could not raise it again.
  const rlimit limit{64 * 1024, saved.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  // Kept outside the block so that it is judged only after the limit is restored: a failing ASSERT
  // in between would leave the test with the limit still in force.
  std::string reason;
  {
    UpdateChecker checker(options());
    auto staged = checker.checkOnce(Context::background());
    reason = staged ? std::string("staged") : staged.error().reason;
  }
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  ::signal(SIGXFSZ, previousHandler);
  EXPECT_THAT(reason, testing::StartsWith("download: ")) << reason;
  EXPECT_FALSE(fileFacts(dir_.path() / "updates" / "1.2.0" / "inkfold-agent", false)) << "nothing staged";

  // Nothing is published anew: the same version must stage now, so a failed download does not
  // count as a rejection.
  UpdateChecker checker(options());
  auto staged = checker.checkOnce(Context::background());
  ASSERT_TRUE(staged) << staged.error().reason;
  EXPECT_EQ(*readFile(staged->file), build_);
}
#endif

}  // namespace
}  // namespace inkfold
