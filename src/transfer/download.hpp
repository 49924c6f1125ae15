// Input download: fetches a pre-signed URL into the work folder with resume from a ".part" file,
// proves its size and SHA-256, and measures local files for the upload (fileDigest).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "api/client.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace inkfold {

// The partial download lives beside the destination under its name plus this suffix.
inline constexpr std::string_view kPartialSuffix = ".part";

struct FileDigest {
  int64_t size = 0;    // bytes actually read
  std::string sha256;  // 64 lower-case hexadecimal digits
};

// Reads the whole file through SHA-256. Open and read errors come back unchanged.
Result<FileDigest> fileDigest(const std::filesystem::path& path);

// Downloads `url` to `path` (whose folder exists) through `client`'s plain request, resuming from
// `path` + ".part" with a range request, and renames it into place only when exactly `size` bytes
// with the SHA-256 `sha256` (any letter case) arrived. The body is streamed: the network, the disk
// and the digest work side by side through a small fixed buffer, whatever the file's size.
// An ended `ctx` aborts the transfer at once and its error comes back (the partial file keeps
// what arrived).
Status downloadFile(const Context& ctx, APIClient& client, std::string_view url, const std::filesystem::path& path,
                    int64_t size, std::string_view sha256);

// The errors of a mismatching download and of a refused answer.
inline constexpr std::string_view kDownloadMismatch = "downloaded input size or SHA-256 mismatch";

}  // namespace inkfold
