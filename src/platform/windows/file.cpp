// File on Win32 handles: ReadFile/WriteFile with an explicit offset for positioned access, shared
// for reading and deleting so a scanner or a second reader never locks the agent out.
#include "platform/file.hpp"
#include "base/paths.hpp"

#include <utility>

#include "base/files.hpp"
#include "platform/windows/win_util.hpp"

namespace inkfold {

namespace {

// Keeps one Win32 handle per File, stored as an integer with kClosed standing for none, and reads
// facts and folder listings by path. The open functions hand the handle to a File, which owns it
// until close(), a move or the destructor. Reads and writes carry their own offset, so callers
// such as copyFileReplacing keep the position themselves. Win32 failures come back as errors
// naming the operation and the path.
HANDLE handleOf(intptr_t fd) { return reinterpret_cast<HANDLE>(fd); }

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// 100-nanosecond ticks between 1601-01-01 and 1970-01-01.
constexpr int64_t kEpochTicks = 116444736000000000LL;

FileFacts factsOf(const BY_HANDLE_FILE_INFORMATION& info, bool followed) {
  FileFacts f;
  // A link that was not followed counts as neither folder nor regular file, whatever its other
  // attributes say.
  const bool link = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && !followed;
  f.directory = !link && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  f.regular = !link && !f.directory && (info.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0;
  f.size = static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  int64_t ticks = static_cast<int64_t>((static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                                       info.ftLastWriteTime.dwLowDateTime) -
                  kEpochTicks;
  f.mtimeSeconds = ticks / 10000000;
  f.mtimeNanos = (ticks % 10000000) * 100;
  // Division rounds toward zero, so a time before 1970 leaves a negative remainder: -1 tick gives
  // 0 s and -100 ns, which becomes -1 s and 999999900 ns.
  if (f.mtimeNanos < 0) {
    f.mtimeNanos += 1000000000;
    f.mtimeSeconds -= 1;
  }
  // The bits Go derives from the attributes: read-only files lose the write bits.
  unsigned perm = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;
  // Folders gain the search bits: 0777, or 0555 when read-only.
  if (f.directory) perm |= 0111;
  f.permissions = perm;
  // Volume serial and file index together tell whether two paths lead to the same file.
  f.identity = {info.dwVolumeSerialNumber,
                (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
  return f;
}

}  // namespace

// The source is left at kClosed, so only one of the two objects closes the handle.
File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, kClosed)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  // Without this check, self-assignment would close the handle and then store it again as if open.
  if (this != &other) {
    if (fd_ != kClosed) ::CloseHandle(handleOf(fd_));
    fd_ = std::exchange(other.fd_, kClosed);
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() {
  if (fd_ != kClosed) ::CloseHandle(handleOf(fd_));
}

Result<File> File::openRead(const std::filesystem::path& path) {
  HANDLE h = ::CreateFileW(win::longPath(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(win::windowsError("open", path, ::GetLastError()));
  return File(reinterpret_cast<intptr_t>(h), path);
}

// Opens a link itself rather than its target and checks the handle it got, so the answer concerns
// the very file that will be read. A link yields a default File, not an error, and callers must
// tell the two apart.
Result<File> File::openListed(const std::filesystem::path& path) {
  HANDLE h = ::CreateFileW(win::longPath(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(win::windowsError("open", path, ::GetLastError()));
  File file(reinterpret_cast<intptr_t>(h), path);
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return File();  // a link took the listed file's place
  }
  return file;
}

// Opens for reading as well, and creates the file when it is missing. With `truncate` an existing
// file is emptied; without it the content stays.
Result<File> File::openWrite(const std::filesystem::path& path, bool truncate) {
  auto security = win::ownerOnlyFile();
  if (!security) return std::unexpected(security.error());
  HANDLE h = ::CreateFileW(win::longPath(path).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, *security,
                           truncate ? CREATE_ALWAYS : OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(win::windowsError("open", path, ::GetLastError()));
  return File(reinterpret_cast<intptr_t>(h), path);
}

Result<int64_t> File::size() const {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(handleOf(fd_), &size)) return std::unexpected(win::windowsError("stat", path_, ::GetLastError()));
  return static_cast<int64_t>(size.QuadPart);
}

Result<FileFacts> File::facts() const {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handleOf(fd_), &info)) {
    return std::unexpected(win::windowsError("stat", path_, ::GetLastError()));
  }
  return factsOf(info, false);
}

bool isDeviceFileName(std::string_view name) { return isWindowsDeviceName(name); }

Result<FileFacts> fileFacts(const std::filesystem::path& path, bool followLinks) {
  // CreateFileW opens folders only with backup semantics. Without `followLinks` the link itself is
  // described.
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  win::UniqueHandle h(::CreateFileW(win::longPath(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                    OPEN_EXISTING, flags, nullptr));
  if (!h) return std::unexpected(win::windowsError("lstat", path, ::GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) {
    return std::unexpected(win::windowsError("lstat", path, ::GetLastError()));
  }
  return factsOf(info, followLinks);
}

Result<std::vector<std::filesystem::path>> folderEntries(const std::filesystem::path& dir) {
  std::wstring pattern = win::longPath(dir);
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW found{};
  HANDLE h = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                FIND_FIRST_EX_LARGE_FETCH);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(win::windowsError("open", dir, ::GetLastError()));
  // A search handle must be released with FindClose, not CloseHandle; the guard does so on the
  // error return too.
  std::unique_ptr<void, BOOL(WINAPI*)(HANDLE)> guard(h, ::FindClose);
  std::vector<std::filesystem::path> names;
  for (;;) {
    std::wstring_view n = found.cFileName;
    if (n != L"." && n != L"..") names.emplace_back(std::wstring(n));
    if (!::FindNextFileW(h, &found)) {
      DWORD err = ::GetLastError();
      if (err == ERROR_NO_MORE_FILES) break;
      return std::unexpected(win::windowsError("read", dir, err));
    }
  }
  return names;
}

Result<size_t> File::readAt(void* buffer, size_t size, int64_t offset) const {
  OVERLAPPED at{};
  // The offset travels in two 32-bit halves: 5 GiB gives OffsetHigh 1 and Offset 0x40000000.
  at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  DWORD got = 0;
  // ReadFile counts in 32 bits, so one call returns at most 1 GiB; a caller wanting more reads on
  // from the new offset.
  DWORD want = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
  if (!::ReadFile(handleOf(fd_), buffer, want, &got, &at)) {
    DWORD err = ::GetLastError();
    // With an explicit offset, a read starting at the end fails with this code; it becomes 0
    // bytes, which ends the loop in copyFileReplacing.
    if (err == ERROR_HANDLE_EOF) return 0;
    return std::unexpected(win::windowsError("read", path_, err));
  }
  return static_cast<size_t>(got);
}

Status File::writeAt(const void* data, size_t size, int64_t offset) const {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
    DWORD put = 0;
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
    if (!::WriteFile(handleOf(fd_), p, chunk, &put, &at)) {
      return std::unexpected(win::windowsError("write", path_, ::GetLastError()));
    }
    // Advances by what was written, not by what was asked for. After a later failure the earlier
    // chunks stay in the file.
    p += put;
    size -= put;
    offset += put;
  }
  return {};
}

Status File::close() {
  if (fd_ == kClosed) return {};
  // Marked closed before CloseHandle runs, so after a failure neither a second close() nor the
  // destructor tries the same handle again.
  HANDLE h = handleOf(std::exchange(fd_, kClosed));
  if (!::CloseHandle(h)) return std::unexpected(win::windowsError("close", path_, ::GetLastError()));
  return {};
}

}  // namespace inkfold
