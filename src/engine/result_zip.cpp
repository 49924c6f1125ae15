// Unpacking the MinerU service's result zip: every entry is looked at first (name, type, count,
// declared sizes), then the archive is read again and written with the actual bytes counted, and
// whatever was written is removed when anything fails.
#include "engine/result_zip.hpp"

#include <archive.h>
#include <archive_entry.h>

#ifndef _WIN32
#include <locale.h>
#endif

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "platform/file.hpp"
#include "platform/file_names.hpp"

namespace inkfold {

const Error& errResultArchiveRefused() {
  static const Error e = Error::sentinel("result archive refused");
  return e;
}

namespace {

namespace fs = std::filesystem;

constexpr size_t kBlockSize = 64 * 1024;

using ArchivePtr = std::unique_ptr<struct archive, int (*)(struct archive*)>;

Error refusal(std::string_view name, std::string_view reason) {
  return Error::withCause("result archive refused: entry " + quote(name) + " " + std::string(reason),
                          errResultArchiveRefused());
}

// An entry whose name cannot be had as text is named by its place in the archive (from 1).
Error unnamedRefusal(uint64_t number, std::string_view reason) {
  return Error::withCause("result archive refused: entry number " + std::to_string(number) + " " + std::string(reason),
                          errResultArchiveRefused());
}

std::optional<std::string> typeProblem(archive_entry* e) {
  if (archive_entry_hardlink(e) != nullptr) return "is a hard link";
  switch (archive_entry_filetype(e)) {
    case AE_IFREG:
    case AE_IFDIR:
      return std::nullopt;
    case AE_IFLNK:
      return "is a symbolic link";
    case AE_IFIFO:
      return "is a FIFO";
    case AE_IFCHR:
    case AE_IFBLK:
      return "is a device";
    case AE_IFSOCK:
      return "is a socket";
    default:
      return "is not a file or folder";
  }
}

#ifdef _WIN32
// UTF-16 to UTF-8; none for a lone surrogate.
std::optional<std::string> utf8FromWide(const wchar_t* w) {
  std::string out;
  for (size_t i = 0; w[i] != 0; ++i) {
    char32_t cp = static_cast<char16_t>(w[i]);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      char32_t low = static_cast<char16_t>(w[i + 1]);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return std::nullopt;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}
#else
// libarchive gives names in the character set of the thread's locale; the agent runs in the "C"
// locale, where a Chinese name has no form at all. The unpack reads names in UTF-8 instead (a
// thread-local setting, so other threads are not touched).
class Utf8Names {
 public:
  Utf8Names() {
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (utf8 != static_cast<locale_t>(0)) previous_ = uselocale(utf8);
  }
  ~Utf8Names() {
    if (previous_ != static_cast<locale_t>(0)) uselocale(previous_);
  }
  Utf8Names(const Utf8Names&) = delete;
  Utf8Names& operator=(const Utf8Names&) = delete;

 private:
  locale_t previous_ = static_cast<locale_t>(0);
};
#endif

// The entry's name as UTF-8; none when libarchive could not read it as UTF-8.
std::optional<std::string> entryName(archive_entry* e) {
#ifdef _WIN32
  // libarchive keeps Windows names as UTF-16; its narrow forms go through the ANSI code page.
  const wchar_t* wide = archive_entry_pathname_w(e);
  if (wide == nullptr) return std::nullopt;
  return utf8FromWide(wide);
#else
  const char* name = archive_entry_pathname(e);
  if (name == nullptr) return std::nullopt;
  return std::string(name);
#endif
}

class Unpacker {
 public:
  Unpacker(const Context& ctx, const fs::path& archive, const fs::path& outDir, const ResultZipLimits& limits)
      : ctx_(ctx), archive_(archive), outDir_(outDir), limits_(limits), archiveName_(quote(pathToUtf8(archive))) {}

  Status run() {
    if (auto surveyed = pass(false); !surveyed) return surveyed;
    Status written = pass(true);
    if (!written) removeWritten();
    return written;
  }

 private:
  struct Entry {
    std::string name;
    std::vector<std::string> steps;
    bool directory = false;
    uint64_t declared = 0;
  };

  Error archiveError(struct archive* a, std::optional<std::string_view> entry = std::nullopt) const {
    const char* text = archive_error_string(a);
    std::string message = "read result archive " + archiveName_ + ": ";
    if (entry) message += "entry " + quote(*entry) + ": ";
    return Error(message + (text != nullptr ? text : "unknown archive error"));
  }

  std::optional<Error> cancelled() const {
    if (auto err = ctx_.err()) return Error::wrap("unpack result archive", *err);
    return std::nullopt;
  }

  Result<ArchivePtr> open() const {
    ArchivePtr a(archive_read_new(), archive_read_free);
    if (!a) return fail("read result archive " + archiveName_ + ": out of memory");
    // The central directory is the archive's own list of entries and sizes: only the reader that
    // seeks to it is used. Names without the UTF-8 flag are read as UTF-8 too, as on every platform.
    if (archive_read_support_format_zip_seekable(a.get()) != ARCHIVE_OK ||
        archive_read_set_options(a.get(), "zip:hdrcharset=UTF-8") < ARCHIVE_WARN) {
      return std::unexpected(archiveError(a.get()));
    }
#ifdef _WIN32
    int rc = archive_read_open_filename_w(a.get(), archive_.c_str(), kBlockSize);
#else
    int rc = archive_read_open_filename(a.get(), archive_.c_str(), kBlockSize);
#endif
    if (rc != ARCHIVE_OK) return std::unexpected(archiveError(a.get()));
    return a;
  }

  // Everything that can be judged from the entry's header, against the running totals.
  Result<Entry> judge(struct archive* a, archive_entry* e, int headerResult, uint64_t number) {
    auto name = entryName(e);
    if (!name) return std::unexpected(unnamedRefusal(number, "has a name that is not valid UTF-8"));
    if (headerResult != ARCHIVE_OK) return std::unexpected(archiveError(a, *name));
    if (number > limits_.maxEntries) {
      return std::unexpected(refusal(*name, "is beyond the limit of " + std::to_string(limits_.maxEntries) + " entries"));
    }
    auto steps = archiveEntrySteps(*name, kWindowsFileNames);
    if (!steps) return std::unexpected(refusal(*name, steps.error()));
    if (auto problem = typeProblem(e)) return std::unexpected(refusal(*name, *problem));
    Entry entry{*name, std::move(*steps), archive_entry_filetype(e) == AE_IFDIR, 0};
    if (archive_entry_size_is_set(e) && archive_entry_size(e) > 0) {
      entry.declared = static_cast<uint64_t>(archive_entry_size(e));
    }
    if (entry.declared > limits_.maxEntryBytes) {
      return std::unexpected(refusal(*name, "declares " + std::to_string(entry.declared) + " bytes, more than the limit of " +
                                                std::to_string(limits_.maxEntryBytes) + " per entry"));
    }
    declaredTotal_ += entry.declared;
    if (declaredTotal_ > limits_.maxTotalBytes) {
      return std::unexpected(refusal(*name, "brings the declared size to " + std::to_string(declaredTotal_) +
                                                " bytes, more than the limit of " + std::to_string(limits_.maxTotalBytes) +
                                                " in all"));
    }
    return entry;
  }

  // One walk through the archive: judging only, or judging and writing.
  Status pass(bool write) {
    auto opened = open();
    if (!opened) return std::unexpected(opened.error());
    struct archive* a = opened->get();
    declaredTotal_ = 0;
    actualTotal_ = 0;
    for (uint64_t number = 1;; ++number) {
      if (auto err = cancelled()) return std::unexpected(*err);
      archive_entry* e = nullptr;
      int rc = archive_read_next_header(a, &e);
      if (rc == ARCHIVE_EOF) break;
      if (rc < ARCHIVE_WARN) return std::unexpected(archiveError(a));
      auto entry = judge(a, e, rc, number);
      if (!entry) return std::unexpected(entry.error());
      if (!write) {
        if (archive_read_data_skip(a) != ARCHIVE_OK) return std::unexpected(archiveError(a, entry->name));
        continue;
      }
      if (auto done = place(a, *entry); !done) return done;
    }
    if (archive_read_close(a) != ARCHIVE_OK) return std::unexpected(archiveError(a));
    return {};
  }

  // Creates the folders of `steps` (all of them, or all but the last) below the output folder.
  // A step that is already there must be a real folder: never a link, which could lead out.
  Result<fs::path> makeFolders(const Entry& entry, size_t count) {
    fs::path at = outDir_;
    for (size_t i = 0; i < count; ++i) {
      at /= pathFromUtf8(entry.steps[i]);
      std::error_code ec;
      auto status = fs::symlink_status(at, ec);
      if (status.type() == fs::file_type::directory) continue;
      if (status.type() != fs::file_type::not_found) {
        return std::unexpected(refusal(entry.name, "would pass through " + quote(pathToUtf8(at)) + ", which is not a folder"));
      }
      if (auto made = makeDirs(at); !made) return std::unexpected(made.error());
      createdFolders_.push_back(at);
    }
    return at;
  }

  Status place(struct archive* a, const Entry& entry) {
    if (entry.directory || entry.steps.empty()) {
      if (auto made = makeFolders(entry, entry.steps.size()); !made) return std::unexpected(made.error());
      return {};
    }
    auto folder = makeFolders(entry, entry.steps.size() - 1);
    if (!folder) return std::unexpected(folder.error());
    fs::path target = *folder / pathFromUtf8(entry.steps.back());
    std::error_code ec;
    auto status = fs::symlink_status(target, ec);
    if (status.type() != fs::file_type::not_found && status.type() != fs::file_type::regular) {
      return std::unexpected(refusal(entry.name, "would replace " + quote(pathToUtf8(target)) + ", which is not a file"));
    }
    auto file = File::openWrite(target, true);
    if (!file) return std::unexpected(file.error());
    writtenFiles_.push_back(target);

    uint64_t actual = 0;
    for (;;) {
      if (auto err = cancelled()) return std::unexpected(*err);
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      int rc = archive_read_data_block(a, &block, &size, &offset);
      if (rc == ARCHIVE_EOF) break;
      if (rc != ARCHIVE_OK) return std::unexpected(archiveError(a, entry.name));
      if (offset < 0) return std::unexpected(archiveError(a, entry.name));
      uint64_t end = static_cast<uint64_t>(offset) + size;
      if (end > actual) {
        actualTotal_ += end - actual;
        actual = end;
      }
      if (actual > entry.declared) {
        return std::unexpected(
            refusal(entry.name, "holds more than the " + std::to_string(entry.declared) + " bytes it declares"));
      }
      if (actual > limits_.maxEntryBytes) {
        return std::unexpected(
            refusal(entry.name, "holds more than the limit of " + std::to_string(limits_.maxEntryBytes) + " bytes per entry"));
      }
      if (actualTotal_ > limits_.maxTotalBytes) {
        return std::unexpected(
            refusal(entry.name, "brings the unpacked size beyond the limit of " + std::to_string(limits_.maxTotalBytes) + " bytes"));
      }
      if (size > 0) {
        if (auto wrote = file->writeAt(block, size, offset); !wrote) return wrote;
      }
    }
    return file->close();
  }

  // Takes away what this unpack wrote: its files, then the folders it made (latest first; a
  // folder that still holds something not ours stays).
  void removeWritten() {
    std::error_code ec;
    for (const auto& f : writtenFiles_) fs::remove(f, ec);
    for (auto it = createdFolders_.rbegin(); it != createdFolders_.rend(); ++it) fs::remove(*it, ec);
  }

  const Context& ctx_;
  const fs::path archive_;
  const fs::path outDir_;
  const ResultZipLimits limits_;
  const std::string archiveName_;
  uint64_t declaredTotal_ = 0;
  uint64_t actualTotal_ = 0;
  std::vector<fs::path> writtenFiles_;
  std::vector<fs::path> createdFolders_;
};

}  // namespace

Status unpackResultZip(const Context& ctx, const fs::path& archive, const fs::path& outDir,
                       const ResultZipLimits& limits) {
#ifndef _WIN32
  Utf8Names utf8;
#endif
  return Unpacker(ctx, archive, outDir, limits).run();
}

}  // namespace inkfold
