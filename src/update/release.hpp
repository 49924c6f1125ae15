// Releases of the agent: the signed manifest (version, one file per platform), its version
// order, the resolution of a file's URL against the manifest's, and the signature check.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace inkfold {

// major.minor.patch with an optional leading "v" and an optional pre-release after "-" (build
// metadata after "+" is kept out of the order).
struct ReleaseVersion {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::string preRelease;  // empty for a release
};

std::optional<ReleaseVersion> parseReleaseVersion(std::string_view text);
// Negative, zero or positive as a orders before, with or after b (a pre-release before its release).
int compareReleaseVersions(const ReleaseVersion& a, const ReleaseVersion& b);

struct ReleaseFile {
  std::string url;     // as written: absolute, or relative to the manifest's URL
  int64_t size = 0;
  std::string sha256;  // 64 hexadecimal digits, any case
};

struct ReleaseManifest {
  std::string version;  // as written
  ReleaseVersion parsed;
  std::map<std::string, ReleaseFile> files;  // by platform name ("linux-x86_64", "windows-x86_64")
};

inline constexpr size_t kMaxManifestBytes = 64 * 1024;
inline constexpr int64_t kMaxReleaseFileBytes = int64_t{512} * 1024 * 1024;

// Decodes a manifest; unknown members are ignored, missing or mistyped known ones are errors.
Result<ReleaseManifest> parseReleaseManifest(std::string_view bytes);

// Checks the detached signature over the manifest's exact bytes, then decodes it. Nothing of an
// unverified manifest is read, so its errors name the signature first.
Result<ReleaseManifest> verifyReleaseManifest(std::string_view bytes, std::string_view signature,
                                              std::string_view publicKey);

// `ref` resolved against `base` (an absolute URL): absolute references stay, "//host/..." takes the
// base's scheme, "/path" its origin, anything else its folder; "." and ".." segments are resolved.
// The result must be https (or http when `allowHttp`).
Result<std::string> resolveReleaseUrl(std::string_view base, std::string_view ref, bool allowHttp);

}  // namespace inkfold
