// The file helpers of base/files.hpp on POSIX descriptors, so permission bits are set at creation.
#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/paths.hpp"
#include "platform/posix/unique_fd.hpp"

namespace inkfold {

namespace {
// Reads and writes whole files, makes folder chains and turns errno values into errors that name
// the operation and path. Errors for a missing path carry the NotExist tag, which isNotExist looks
// for, so callers need not compare message text. New files are created with 0600 and new folders
// with 0700. writeFilePrivate rewrites a file in place, while writeFileAtomic fills a ".tmp"
// sibling, syncs it, renames it over the target and then syncs the folder.
struct NotExist {};
}  // namespace

Error systemError(std::string_view op, const std::filesystem::path& path, int err) {
  std::string msg = std::string(op) + " " + pathToUtf8(path) + ": " + std::strerror(err);
  // ENOTDIR counts as missing too: it comes up when a parent in the path is a plain file, as in
  // "a.txt/b".
  if (err == ENOENT || err == ENOTDIR) return Error::typed(std::move(msg), NotExist{});
  return Error(std::move(msg));
}

bool isNotExist(const Error& e) { return e.as<NotExist>() != nullptr; }

Result<std::string> readFile(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(systemError("open", path, errno));
  struct stat st {};
  // Opening a folder read-only succeeds, so it is caught here. If fstat itself fails, the read
  // below still decides.
  if (::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) return std::unexpected(systemError("read", path, EISDIR));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(systemError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status makeDirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  std::filesystem::path current;
  for (const auto& part : dir) {
    current /= part;
    // For "/a/b/" the parts are "/", "a", "b" and an empty one from the trailing slash; the first
    // and last leave nothing to make.
    if (part == current.root_path() || part.empty()) continue;
    // Trying mkdir before looking means a folder that another process makes at the same moment
    // counts as success. Folders already there keep their permissions.
    if (::mkdir(current.c_str(), 0700) == 0) continue;
    int err = errno;
    if (err == EEXIST) {
      struct stat st {};
      // stat follows links, so a link to a folder is accepted as a folder.
      if (::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return std::unexpected(systemError("mkdir", current, ENOTDIR));
    }
    return std::unexpected(systemError("mkdir", current, err));
  }
  return {};
}

namespace {
Status writeAll(int fd, const std::filesystem::path& path, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(systemError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}
}  // namespace

Status writeFilePrivate(const std::filesystem::path& path, std::string_view data) {
  // The old content is gone as soon as this opens, so a failed write leaves a partial file.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected(systemError("open", path, errno));
  ::fchmod(fd.get(), 0600);
  if (auto st = writeAll(fd.get(), path, data); !st) return st;
  if (::close(fd.release()) != 0) return std::unexpected(systemError("close", path, errno));
  return {};
}

Status writeFileAtomic(const std::filesystem::path& path, std::string_view data) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  {
    // A left-over ".tmp" is removed rather than opened: writing through a link planted there
    // would put the content (credentials) into another file.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return std::unexpected(systemError("remove", tmp, errno));
    // O_EXCL fails if the name has come back since the unlink, even as a link, so the content goes
    // only into a file created here.
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return std::unexpected(systemError("open", tmp, errno));
    ::fchmod(fd.get(), 0600);
    if (auto st = writeAll(fd.get(), tmp, data); !st) {
      ::unlink(tmp.c_str());
      return st;
    }
    // The new content must be on disk before the rename makes it the file.
    if (::fsync(fd.get()) != 0) {
      // unlink may overwrite errno, so the cause is saved first.
      int err = errno;
      ::unlink(tmp.c_str());
      return std::unexpected(systemError("sync", tmp, err));
    }
    // release gives up ownership, so the guard does not close the same number again at the end of
    // the block.
    if (::close(fd.release()) != 0) {
      int err = errno;
      ::unlink(tmp.c_str());
      return std::unexpected(systemError("close", tmp, err));
    }
  }
  // Both names share a folder, so the rename replaces the target in one step and readers see
  // either the old or the new content.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(Error("rename " + pathToUtf8(tmp) + " " + pathToUtf8(path) + ": " + std::strerror(err)));
  }
  // A failure here is reported although the new content already stands under the name.
  return syncFolder(path.has_parent_path() ? path.parent_path() : std::filesystem::path("."));
}

Status syncFolder(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(systemError("open", dir, errno));
  // A file system that cannot sync a folder (EINVAL) keeps its entries by its own rules.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return std::unexpected(systemError("sync", dir, errno));
  return {};
}

}  // namespace inkfold
