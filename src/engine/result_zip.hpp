// Unpacking the zip of results a MinerU service hands back, into the run's output folder, with
// everything refused that could write outside that folder or without bound.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/context.hpp"
#include "base/error.hpp"

namespace inkfold {

struct ResultZipLimits {
  uint64_t maxEntries = 100000;
  uint64_t maxEntryBytes = 4ull << 30;  // declared or actual, per entry
  uint64_t maxTotalBytes = 8ull << 30;  // declared and actual, all entries
};

// The archive was refused for what it holds (as opposed to a failure to read or write it).
// Every refusal reads "result archive refused: entry \"NAME\" REASON" and answers is() to this.
const Error& errResultArchiveRefused();

// Unpacks the zip at `archive` into the existing folder `outDir` with libarchive. Refuses (and
// removes what it wrote) an archive with an entry that would leave the folder ("../", absolute,
// drive or UNC prefixes, backslash forms), a link (symbolic or hard), a device/FIFO, more entries
// or more bytes than the limits (declared sizes checked before writing, actual bytes while writing),
// or an entry name that is not valid UTF-8. Cancellable through ctx between blocks.
//
// Every entry is looked at before the first byte is written, so a refusal for a name, a type, the
// count or a declared size leaves the folder as it was. An entry that holds more bytes than it
// declares is refused as soon as the excess arrives. Folders are created owner-only (0700) and
// files 0600; nothing is written through a link or over a folder already in `outDir`.
Status unpackResultZip(const Context& ctx, const std::filesystem::path& archive, const std::filesystem::path& outDir,
                       const ResultZipLimits& limits = {});

}  // namespace inkfold
