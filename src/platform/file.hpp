// File: an owned handle on a regular file with positioned reads and writes, so several users of
// one handle never move a shared cursor (multipart uploads, resumed downloads).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "base/error.hpp"

namespace inkfold {

class File {
 public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();  // closes, ignoring the outcome; call close() where it matters

  static Result<File> openRead(const std::filesystem::path& path);
  // Opens for writing, creating the file owner-only (0600) when absent; `truncate` empties it.
  static Result<File> openWrite(const std::filesystem::path& path, bool truncate);

  bool isOpen() const { return fd_ >= 0; }
  const std::filesystem::path& path() const { return path_; }

  // The size the file system reports now.
  Result<int64_t> size() const;
  // Up to `size` bytes from `offset`; 0 at the end of the file.
  Result<size_t> readAt(void* buffer, size_t size, int64_t offset) const;
  // All of `data` at `offset`.
  Status writeAt(const void* data, size_t size, int64_t offset) const;
  // Closes the handle and reports the system's verdict (a failed close may mean lost writes).
  Status close();

 private:
  File(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace inkfold
