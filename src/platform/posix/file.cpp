// File on POSIX descriptors: pread/pwrite for positioned access.
#include "platform/file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>
#include <utility>

#include "base/files.hpp"

namespace inkfold {

// Gives positioned reads and writes, sizes and file facts over an owned POSIX descriptor, and
// lists folders. A descriptor of -1 marks a File that owns nothing, which is how moving and close
// keep a descriptor from being closed twice. The path is kept beside it only to name the file in
// error messages. readAt and writeAt pass their offset with each call, so they neither use nor
// move the descriptor's file position.
File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  // Without this test, self-assignment would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Result<File> File::openRead(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(systemError("open", path, errno));
  return File(fd, path);
}

Result<File> File::openListed(const std::filesystem::path& path) {
  // O_NOFOLLOW makes a link as the last part of the path fail with ELOOP, which is answered with
  // an empty File instead of an error. O_NONBLOCK keeps the open from waiting for a writer when
  // the entry is a FIFO.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP) return File();
    return std::unexpected(systemError("open", path, errno));
  }
  return File(fd, path);
}

Result<File> File::openWrite(const std::filesystem::path& path, bool truncate) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0);
  // The 0600 counts only when this call creates the file; an existing one keeps its permission
  // bits.
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return std::unexpected(systemError("open", path, errno));
  return File(fd, path);
}

Result<int64_t> File::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(systemError("stat", path_, errno));
  return static_cast<int64_t>(st.st_size);
}

namespace {
FileFacts factsOf(const struct stat& st) {
  FileFacts f;
  f.regular = S_ISREG(st.st_mode);
  f.directory = S_ISDIR(st.st_mode);
  f.size = static_cast<int64_t>(st.st_size);
  f.mtimeSeconds = static_cast<int64_t>(st.st_mtim.tv_sec);
  f.mtimeNanos = static_cast<int64_t>(st.st_mtim.tv_nsec);
  // The mask drops the file type and keeps the permission, set-id and sticky bits: 0100644 becomes
  // 0644.
  f.permissions = static_cast<unsigned>(st.st_mode & 07777);
  // Inode numbers repeat across file systems, so the device number belongs to the identity.
  f.identity = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  return f;
}
}  // namespace

Result<FileFacts> File::facts() const {
  struct stat st {};
  if (::fstat(static_cast<int>(fd_), &st) != 0) return std::unexpected(systemError("stat", path_, errno));
  return factsOf(st);
}

bool isDeviceFileName(std::string_view) { return false; }

Result<FileFacts> fileFacts(const std::filesystem::path& path, bool followLinks) {
  struct stat st {};
  // lstat describes a link itself, so without followLinks a link is neither regular nor a
  // directory.
  int rc = followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return std::unexpected(systemError("lstat", path, errno));
  return factsOf(st);
}

Result<std::vector<std::filesystem::path>> folderEntries(const std::filesystem::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::unexpected(systemError("open", dir, errno));
  std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
  std::vector<std::filesystem::path> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared before each call because storing the name may have changed it.
    errno = 0;
  }
  if (errno != 0) return std::unexpected(systemError("read", dir, errno));
  return names;
}

Result<size_t> File::readAt(void* buffer, size_t size, int64_t offset) const {
  for (;;) {
    ssize_t n = ::pread(fd_, buffer, size, static_cast<off_t>(offset));
    // This may be fewer bytes than asked for, and 0 means end of file; only an interrupted call is
    // repeated.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(systemError("read", path_, errno));
  }
}

Status File::writeAt(const void* data, size_t size, int64_t offset) const {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::pwrite(fd_, p, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(systemError("write", path_, errno));
    }
    // pwrite may take only part: if 4 of 10 bytes go out at offset 100, the next round writes 6 at
    // 104.
    p += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return {};
}

Status File::close() {
  if (fd_ < 0) return {};
  // The member is cleared first, so even after a failed close the destructor leaves the number
  // alone, which another open may already have been given.
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return std::unexpected(systemError("close", path_, errno));
  return {};
}

}  // namespace inkfold
