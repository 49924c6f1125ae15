// File: an owned handle on a regular file with positioned reads and writes, so several users of
// one handle never move a shared cursor (multipart uploads, resumed downloads).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace inkfold {

// Which file a path or handle leads to (device and file number), to tell one file from another.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t index = 0;
  bool operator==(const FileIdentity&) const = default;
};

// What the file system says about one file.
struct FileFacts {
  bool regular = false;    // a plain file (not a folder, link or device)
  bool directory = false;
  int64_t size = 0;
  int64_t mtimeSeconds = 0;  // modification time since the Unix epoch
  int64_t mtimeNanos = 0;
  unsigned permissions = 0;  // permission bits (07777); derived from the attributes on Windows
  FileIdentity identity;
};

// Facts of `path`; with `followLinks` false a link is described itself. Errors read
// "lstat PATH: reason".
Result<FileFacts> fileFacts(const std::filesystem::path& path, bool followLinks);

// Whether the system opens a device instead of a file for this file name: on Windows "CON.md",
// "nul" and the like (see isWindowsDeviceName); elsewhere no name is a device.
bool isDeviceFileName(std::string_view name);

// The names in folder `dir` ("." and ".." left out), in the order the system gives them.
// Errors read "open DIR: reason" or "read DIR: reason".
Result<std::vector<std::filesystem::path>> folderEntries(const std::filesystem::path& dir);

class File {
 public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();  // closes, ignoring the outcome; call close() where it matters

  static Result<File> openRead(const std::filesystem::path& path);
  // Opens for reading a file found by a folder walk: never through a link that has taken its
  // place (the result is then not open), and never blocking on a pipe.
  static Result<File> openListed(const std::filesystem::path& path);
  // Opens for writing, creating the file owner-only (0600) when absent; `truncate` empties it.
  static Result<File> openWrite(const std::filesystem::path& path, bool truncate);

  bool isOpen() const { return fd_ != kClosed; }
  const std::filesystem::path& path() const { return path_; }

  // The size the file system reports now.
  Result<int64_t> size() const;
  // What the file system says about the open file.
  Result<FileFacts> facts() const;
  // Up to `size` bytes from `offset`; 0 at the end of the file.
  Result<size_t> readAt(void* buffer, size_t size, int64_t offset) const;
  // All of `data` at `offset`.
  Status writeAt(const void* data, size_t size, int64_t offset) const;
  // Closes the handle and reports the system's verdict (a failed close may mean lost writes).
  Status close();

 private:
  // A descriptor on POSIX, a HANDLE on Windows.
  using Native = intptr_t;
  static constexpr Native kClosed = -1;
  File(Native fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  Native fd_ = kClosed;
  std::filesystem::path path_;
};

}  // namespace inkfold
