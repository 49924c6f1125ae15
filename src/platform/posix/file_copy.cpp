// File copy on POSIX descriptors, so the permission bits are set at creation.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.hpp"
#include "platform/file_copy.hpp"
#include "platform/posix/unique_fd.hpp"

namespace inkfold {

namespace {

// Copies a file by filling a ".tmp" sibling of the destination and renaming it into place, so the
// destination name never shows a half-written copy. The order carries the guarantee: permissions,
// content, sync, close, rename, then a sync of the folder. A failure from the chmod up to the
// rename removes the temporary file and leaves the old destination as it was.
Status copyInto(int in, const std::filesystem::path& source, int out, const std::filesystem::path& tmp) {
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(systemError("read", source, errno));
    }
    if (n == 0) return {};
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(systemError("write", tmp, errno));
      }
      off += w;
    }
  }
}
}  // namespace

Status copyFileReplacing(const std::filesystem::path& source, const std::filesystem::path& destination,
                         unsigned mode) {
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return std::unexpected(systemError("open", source, errno));
  std::filesystem::path tmp = destination;
  tmp += ".tmp";
  UniqueFd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode)));
  if (out.get() < 0) return std::unexpected(systemError("open", tmp, errno));
  // The Error argument is built before this body runs, so unlink cannot disturb the errno it
  // reports.
  auto abandon = [&](Error e) -> Status {
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  };
  // open's mode is cut by the umask and ignored for a left-over file: 0666 under umask 022 would
  // create 0644.
  if (::fchmod(out.get(), static_cast<mode_t>(mode)) != 0) return abandon(systemError("chmod", tmp, errno));
  if (auto st = copyInto(in.get(), source, out.get(), tmp); !st) return abandon(st.error());
  if (::fsync(out.get()) != 0) return abandon(systemError("sync", tmp, errno));
  if (::close(out.release()) != 0) return abandon(systemError("close", tmp, errno));
  if (::rename(tmp.c_str(), destination.c_str()) != 0) {
    int err = errno;
    return abandon(Error("rename " + tmp.string() + " " + destination.string() + ": " + std::strerror(err)));
  }
  // The rename has already happened here, so an error means the new file is in place but its
  // folder entry may not be on disk. A bare file name has no parent, hence ".".
  return syncFolder(destination.has_parent_path() ? destination.parent_path() : std::filesystem::path("."));
}

}  // namespace inkfold
