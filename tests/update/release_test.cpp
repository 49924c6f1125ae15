// Release manifests: version order, decoding, URL resolution, base64 and the signature check.
#include "base/base64.hpp"
#include "update/release.hpp"

#include <gtest/gtest.h>

#include "platform/crypto.hpp"

namespace inkfold {
namespace {

// Checks the handling of release manifests piece by piece, mostly with tables of inputs and
// expected results. Version texts are parsed and compared, manifest JSON is decoded into file
// entries by platform, file URLs are resolved against the manifest's own URL, and a separate
// signature is verified over the manifest's raw bytes. Where a refusal carries a message, the
// tables match only a telling part of it. The signature tests share a fixture that makes two new
// key pairs for each test and skips where Ed25519 is not available.
TEST(ReleaseVersionTest, OrderTable) {
  struct Case {
    const char* a;
    const char* b;
    // The exact result expected for a against b, not just its sign. Numeric pre-release parts
    // compare as numbers, so rc.2 comes before rc.10, and they rank below words, so alpha comes
    // after 1. Build metadata does not count.
    int order;
  } cases[] = {
      {"1.2.0", "1.1.9", 1},        {"1.1.0", "1.1.0", 0},         {"v1.1.0", "1.1.0", 0},
      {"1.10.0", "1.9.0", 1},       {"2.0.0", "1.99.99", 1},       {"1.2.0-rc.1", "1.2.0", -1},
      {"1.2.0-rc.2", "1.2.0-rc.10", -1}, {"1.2.0-alpha", "1.2.0-1", 1}, {"1.2.0-rc", "1.2.0-rc.1", -1},
      {"1.2.0+build.5", "1.2.0", 0}, {"1.1.1", "1.1.0", 1},        {"0.9.9", "1.0.0", -1},
  };
  for (const auto& c : cases) {
    auto a = parseReleaseVersion(c.a);
    auto b = parseReleaseVersion(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(compareReleaseVersions(*a, *b), c.order) << c.a << " vs " << c.b;
    // The swapped call must give the opposite result, which catches a comparison that treats its
    // two sides differently.
    EXPECT_EQ(compareReleaseVersions(*b, *a), -c.order) << c.b << " vs " << c.a;
  }
}

TEST(ReleaseVersionTest, RefusesWhatIsNotAVersion) {
  // The order table accepts a lower-case v, so "V1.2.3" shows that the prefix depends on case.
  // Leading zeros are refused both in the main numbers and in a numeric pre-release part, and the
  // last text has a number too large for 64 bits.
  for (const char* text : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "V1.2.3", "1.2.3-", "1.2.3-a..b",
                           "1.2.3-01", " 1.2.3", "1.2.3 ", "-1.2.3", "1.2.99999999999999999999999"}) {
    EXPECT_FALSE(parseReleaseVersion(text)) << text;
  }
}

// Upper-case on purpose of the checks below: the decoder has to accept these digits and return
// them with their case unchanged.
constexpr const char* kDigest = "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08";

TEST(ReleaseManifestTest, DecodesAndIgnoresUnknownMembers) {
  // Unknown members stand at both levels, "notes" in the manifest and "extra" in a file entry. The
  // second file's size of 0 is the smallest one allowed.
  std::string text = std::string(R"({"version":"v1.2.0","notes":"x","files":{"linux-x86_64":{"url":"a/b","size":12,"sha256":")") +
                     kDigest + R"(","extra":[1]},"windows-x86_64":{"url":"https://h/x.exe","size":0,"sha256":")" +
                     kDigest + R"("}}})";
  auto m = parseReleaseManifest(text);
  ASSERT_TRUE(m) << m.error().message();
  // The version text keeps its leading v, while the parsed form holds the numbers.
  EXPECT_EQ(m->version, "v1.2.0");
  EXPECT_EQ(m->parsed.minor, 2u);
  ASSERT_EQ(m->files.size(), 2u);
  EXPECT_EQ(m->files["linux-x86_64"].url, "a/b");
  EXPECT_EQ(m->files["linux-x86_64"].size, 12);
  EXPECT_EQ(m->files["linux-x86_64"].sha256, kDigest);
}

TEST(ReleaseManifestTest, RefusesBadManifests) {
  // A std::string, because + cannot join a raw literal to a plain character pointer.
  const std::string d = kDigest;
  // From the missing version on, the JSON rows each break one rule. 18446744073709551615 fits an
  // unsigned 64-bit integer but not a signed one, and 63 letters a plus a g have the right length
  // but one wrong digit. The last row is one byte over the limit; its blanks are no JSON either,
  // so the expected message shows that the size is checked before decoding.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"[]", "decode manifest: not a JSON object"},
      {"{", "decode manifest"},
      {R"({"files":{}})", "manifest version must be a text"},
      {R"({"version":"1.2","files":{}})", "is not major.minor.patch"},
      {R"({"version":"1.2.0"})", "manifest files must be an object"},
      {R"({"version":"1.2.0","files":{"l":{"size":1,"sha256":")" + d + R"("}}})", "files.l: url must be a text"},
      {R"({"version":"1.2.0","files":{"l":{"url":"x","size":"1","sha256":")" + d + R"("}}})", "size must be an integer"},
      {R"({"version":"1.2.0","files":{"l":{"url":"x","size":-1,"sha256":")" + d + R"("}}})", "size must not be negative"},
      {R"({"version":"1.2.0","files":{"l":{"url":"x","size":18446744073709551615,"sha256":")" + d + R"("}}})", "size out of range"},
      {R"({"version":"1.2.0","files":{"l":{"url":"x","size":1,"sha256":"abc"}}})", "sha256 must be 64 hexadecimal digits"},
      {R"({"version":"1.2.0","files":{"l":{"url":"x","size":1,"sha256":")" + std::string(63, 'a') + "g" + R"("}}})", "sha256 must be"},
      {std::string(kMaxManifestBytes + 1, ' '), "manifest over 64 KiB"},
  };
  for (const auto& c : cases) {
    auto m = parseReleaseManifest(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_NE(m.error().message().find(c.error), std::string::npos) << m.error().message();
  }
}

TEST(ReleaseUrlTest, ResolvesAgainstTheManifest) {
  struct Case {
    const char* base;
    const char* ref;
    // Admits plain http and no other scheme: file and ftp are refused even when it is true. It
    // covers the base too, so a relative name under an http manifest is refused without it.
    bool allowHttp;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"https://pool.example/agent/manifest.json", "inkfold-agent-1.2.0.exe", false, "https://pool.example/agent/inkfold-agent-1.2.0.exe"},
      {"https://pool.example/agent/manifest.json?x=1", "f", false, "https://pool.example/agent/f"},
      {"https://pool.example:8443/a/b/manifest.json", "../c/./f?sig=1", false, "https://pool.example:8443/a/c/f?sig=1"},
      {"https://pool.example/a/manifest.json", "/root/f", false, "https://pool.example/root/f"},
      {"https://pool.example/a/manifest.json", "//cdn.example/f", false, "https://cdn.example/f"},
      {"https://pool.example/a/manifest.json", "https://cdn.example/f", false, "https://cdn.example/f"},
      {"https://pool.example/a/manifest.json", "../../../../f", false, "https://pool.example/f"},
      {"https://pool.example/a/manifest.json", "http://cdn.example/f", false, nullptr},
      {"https://pool.example/a/manifest.json", "file:///etc/passwd", true, nullptr},
      {"https://pool.example/a/manifest.json", "ftp://cdn.example/f", true, nullptr},
      {"http://127.0.0.1:9/a/manifest.json", "f", false, nullptr},
      {"http://127.0.0.1:9/a/manifest.json", "f", true, "http://127.0.0.1:9/a/f"},
      {"https://pool.example", "f", false, "https://pool.example/f"},
  };
  for (const auto& c : cases) {
    auto r = resolveReleaseUrl(c.base, c.ref, c.allowHttp);
    if (c.want == nullptr) {
      EXPECT_FALSE(r) << c.base << " + " << c.ref << " gave " << (r ? *r : "");
    } else {
      ASSERT_TRUE(r) << c.base << " + " << c.ref << ": " << r.error().message();
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(Base64Test, RoundTripsAndRefusesNonStandardText) {
  // Lengths 0 to 4 cover each amount of padding. The last string needs its explicit length, or it
  // would end at the zero byte.
  for (std::string bytes : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                            std::string("\xff\xfe\x00\x01", 4)}) {
    auto back = decodeBase64(encodeBase64(bytes));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, bytes);
  }
  EXPECT_EQ(encodeBase64("foob"), "Zm9vYg==");
  // "Zm9vYh==" differs from the valid "Zm9vYg==" only in bits that padding leaves unused; refusing
  // it leaves one accepted text for these bytes. The others have wrong padding, a blank, the URL
  // alphabet or text after the padding.
  for (const char* bad : {"Zm9vYg=", "Zm9v Yg==", "Zm9vYh==", "Zm-_", "Zg=a", "Z===", "====", "Zm9vYg==Zm9v"}) {
    EXPECT_FALSE(decodeBase64(bad)) << bad;
  }
}

class ReleaseSignatureTest : public testing::Test {
 protected:
  void SetUp() override {
    // Returns from SetUp before a key is made, and the test body does not run either.
    if (!ed25519Available()) GTEST_SKIP() << "no Ed25519 in this build";
    key_ = *ed25519Generate();
    other_ = *ed25519Generate();
  }
  Ed25519KeyPair key_, other_;
};

TEST_F(ReleaseSignatureTest, OnlyTheExactBytesUnderTheConfiguredKeyPass) {
  const std::string manifest = std::string(R"({"version":"1.2.0","files":{"linux-x86_64":{"url":"f","size":1,"sha256":")") +
                               kDigest + R"("}}})";
  const std::string other = std::string(R"({"version":"9.0.0","files":{}})");
  const std::string sig = *ed25519Sign(key_.privateKey, manifest);
  ASSERT_EQ(sig.size(), kEd25519SignatureSize);
  // The passing call comes first: each row below changes just one of its three arguments, so the
  // refusal comes from that change.
  ASSERT_TRUE(verifyReleaseManifest(manifest, sig, key_.publicKey));
  std::string flipped = sig;
  // Flips a single bit and keeps the length at 64, so the signature passes the size check and
  // fails in the verification itself.
  flipped[10] ^= 1;
  struct Case {
    const char* name;
    std::string bytes;
    std::string signature;
    std::string key;
    const char* error;
  } cases[] = {
      {"signed by another key", manifest, *ed25519Sign(other_.privateKey, manifest), key_.publicKey, "bad signature"},
      {"signature of another manifest", other, sig, key_.publicKey, "bad signature"},
      {"valid signature over a different manifest", manifest, *ed25519Sign(key_.privateKey, other), key_.publicKey, "bad signature"},
      {"truncated signature", manifest, sig.substr(0, 63), key_.publicKey, "signature must be 64 bytes"},
      {"no signature", manifest, "", key_.publicKey, "signature must be 64 bytes"},
      {"one bit changed", manifest, flipped, key_.publicKey, "bad signature"},
      {"manifest with a byte added", manifest + " ", sig, key_.publicKey, "bad signature"},
      {"short key", manifest, sig, key_.publicKey.substr(1), "public key must be 32 bytes"},
  };
  for (const auto& c : cases) {
    auto m = verifyReleaseManifest(c.bytes, c.signature, c.key);
    ASSERT_FALSE(m) << c.name;
    EXPECT_NE(m.error().message().find(c.error), std::string::npos) << c.name << ": " << m.error().message();
  }
}

// Published vectors of RFC 8032 (section 7.1): the same seed and message give the very same
// signature bytes whichever library this build verifies with (libcrypto or libsodium), so a
// release signed on one system verifies on the other.
std::string fromHex(std::string_view hex) {
  std::string out;
  // Takes two digits at a time, so "72" becomes the one byte 0x72. Empty text gives an empty
  // string, which the first vector's message relies on.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST_F(ReleaseSignatureTest, PublishedVectorsSignAndVerifyByteForByte) {
  struct Vector {
    const char* seed;
    const char* publicKey;
    const char* message;
    const char* signature;
  } vectors[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const auto& v : vectors) {
    const std::string message = fromHex(v.message);
    auto sig = ed25519Sign(fromHex(v.seed), message);
    ASSERT_TRUE(sig) << v.publicKey << ": " << sig.error().message();
    // Ed25519 signing uses no random input, so the result can be compared byte for byte; the
    // expected digits are lower-case, as hexEncode must return them.
    EXPECT_EQ(hexEncode(sig->data(), sig->size()), v.signature) << v.publicKey;
    // Uses the published public key, not one derived from the seed, so verification is checked
    // apart from signing.
    EXPECT_TRUE(ed25519Verify(fromHex(v.publicKey), message, fromHex(v.signature))) << v.publicKey;
    EXPECT_FALSE(ed25519Verify(fromHex(v.publicKey), message + "x", fromHex(v.signature))) << v.publicKey;
  }
}

}  // namespace
}  // namespace inkfold
