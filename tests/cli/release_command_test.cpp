// The release command: a key pair whose public half verifies what `sign` writes, no overwritten
// key, and no signature for a manifest the agents would refuse.
#include "cli/release_command.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "base/base64.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "platform/crypto.hpp"
#include "testkit/temp_dir.hpp"
#include "update/release.hpp"

namespace inkfold {
namespace {

using ::testing::HasSubstr;

TEST(ReleaseCommandTest, KeygenAndSignMakeAManifestTheAgentAccepts) {
  // Key generation and signing both need Ed25519, so a build without it skips the test instead of
  // failing it.
  if (!ed25519Available()) GTEST_SKIP() << "no Ed25519 in this build";
  testkit::TempDir dir;
  const std::string prefix = (dir.path() / "pool").string();
  std::ostringstream out;
  ASSERT_TRUE(releaseCommand({"keygen", "-out", prefix}, out));
  auto pub = decodeBase64(trimSpace(out.str()));
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->size(), kEd25519KeySize);
  // The printed key and the .pub file must agree. The stream is shared by the later calls and is
  // not cleared, so it has to be read before another command can add to it.
  EXPECT_EQ(trimSpace(*readFile(dir.path() / "pool.pub")), trimSpace(out.str()));
  auto again = releaseCommand({"keygen", "-out", prefix}, out);
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().message(), HasSubstr("already exists"));

  const auto manifest = dir.path() / "manifest.json";
  const std::string text = R"({"version":"1.2.0","files":{}})";
  ASSERT_TRUE(writeFilePrivate(manifest, text));
  // Signing takes the private half from the prefix plus ".key" and leaves the signature beside the
  // manifest, under its name plus ".sig".
  ASSERT_TRUE(releaseCommand({"sign", "-key", prefix + ".key", manifest.string()}, out));
  auto sig = readFile(dir.path() / "manifest.json.sig");
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->size(), kEd25519SignatureSize);
  // The signature covers the exact bytes of the manifest, so the check uses the same text that was
  // written to disk.
  EXPECT_TRUE(verifyReleaseManifest(text, *sig, *pub));

  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"sign", "-key", (dir.path() / "none").string(), manifest.string()}, "release sign"},
      {{"sign", manifest.string()}, "usage"},
      {{"unknown"}, "unknown subcommand"},
  };
  // These calls fail over a missing key file, a missing -key flag and an unknown subcommand.
  for (const auto& c : cases) {
    auto st = releaseCommand(c.args, out);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), HasSubstr(c.error));
  }
  // The key and the command line are those that succeeded above, so only the two-part version
  // "1.2" can cause the refusal.
  ASSERT_TRUE(writeFilePrivate(manifest, R"({"version":"1.2"})"));
  auto refused = releaseCommand({"sign", "-key", prefix + ".key", manifest.string()}, out);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("is not major.minor.patch"));
}

}  // namespace
}  // namespace inkfold
