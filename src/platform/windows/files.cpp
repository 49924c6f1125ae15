// The file helpers of base/files.hpp on Win32: UTF-16 names, owner-only access lists given at
// creation, and the atomic replace that waits out a scanner holding the old file for a moment.
#include "base/files.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "base/paths.hpp"
#include "platform/windows/win_util.hpp"

namespace inkfold {

namespace {
struct NotExist {};

bool isMissing(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_INVALID_NAME ||
         code == ERROR_BAD_NETPATH || code == ERROR_BAD_NET_NAME;
}

Status writeAll(HANDLE h, const std::filesystem::path& path, std::string_view data) {
  while (!data.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(h, data.data(), chunk, &written, nullptr)) {
      return std::unexpected(win::windowsError("write", path, ::GetLastError()));
    }
    data.remove_prefix(written);
  }
  return {};
}
}  // namespace

Error win::windowsError(std::string_view op, const std::filesystem::path& path, DWORD code) {
  std::string msg = std::string(op) + " " + pathToUtf8(path) + ": " + errorText(code);
  if (isMissing(code)) return Error::typed(std::move(msg), NotExist{});
  return Error(std::move(msg));
}

Error systemError(std::string_view op, const std::filesystem::path& path, int err) {
  std::string msg = std::string(op) + " " + pathToUtf8(path) + ": " + std::strerror(err);
  if (err == ENOENT || err == ENOTDIR) return Error::typed(std::move(msg), NotExist{});
  return Error(std::move(msg));
}

bool isNotExist(const Error& e) { return e.as<NotExist>() != nullptr; }

Result<std::string> readFile(const std::filesystem::path& path) {
  const std::wstring name = win::longPath(path);
  DWORD attrs = ::GetFileAttributesW(name.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return std::unexpected(Error("read " + pathToUtf8(path) + ": is a directory"));
  }
  win::UniqueHandle h(::CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return std::unexpected(win::windowsError("open", path, ::GetLastError()));
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) {
      return std::unexpected(win::windowsError("read", path, ::GetLastError()));
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

Status makeDirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  auto security = win::ownerOnlyFolder();
  if (!security) return std::unexpected(security.error());
  std::filesystem::path current;
  for (const auto& part : dir) {
    current /= part;
    // "C:", "C:\" and "\\server\share\" are there or not; they cannot be made.
    if (part.empty() || !current.has_relative_path()) continue;
    const std::wstring name = win::longPath(current);
    if (::CreateDirectoryW(name.c_str(), *security)) continue;
    DWORD err = ::GetLastError();
    // Whatever the refusal (there already; a share's root, which cannot be made), a folder that
    // is there will do.
    DWORD attrs = ::GetFileAttributesW(name.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    if (err == ERROR_ALREADY_EXISTS) return std::unexpected(Error("mkdir " + pathToUtf8(current) + ": not a directory"));
    return std::unexpected(win::windowsError("mkdir", current, err));
  }
  return {};
}

Status writeFilePrivate(const std::filesystem::path& path, std::string_view data) {
  auto security = win::ownerOnlyFile();
  if (!security) return std::unexpected(security.error());
  win::UniqueHandle h(::CreateFileW(win::longPath(path).c_str(), GENERIC_WRITE | WRITE_DAC, FILE_SHARE_READ, *security,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return std::unexpected(win::windowsError("open", path, ::GetLastError()));
  // An existing file keeps its old access list through CREATE_ALWAYS; it gets ours instead.
  if (::GetLastError() == ERROR_ALREADY_EXISTS) {
    if (auto st = win::restrictHandleToOwner(h.get(), path, false); !st) return st;
  }
  if (auto st = writeAll(h.get(), path, data); !st) return st;
  if (!::CloseHandle(h.release())) return std::unexpected(win::windowsError("close", path, ::GetLastError()));
  return {};
}

namespace {
// Repeats `attempt` (true on success) while it fails because another process holds the file, for
// about two seconds in all: a scanner or indexer typically lets go within milliseconds. Returns 0
// on success, else the last error.
// `permanent` tells a denial that no waiting ends (a folder in the way) from a held file.
template <typename Attempt>
DWORD retryWhileHeld(Attempt attempt, const std::function<bool(DWORD)>& permanent = nullptr) {
  auto delay = std::chrono::milliseconds(5);
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    if (attempt()) return 0;
    DWORD err = ::GetLastError();
    bool held = err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION || err == ERROR_ACCESS_DENIED;
    if (!held || (permanent && permanent(err)) || std::chrono::steady_clock::now() >= giveUp) return err;
    std::this_thread::sleep_for(delay);
    delay = std::min(delay * 2, std::chrono::milliseconds(200));
  }
}
}  // namespace

Status win::replaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  const std::wstring source = longPath(from);
  const std::wstring target = longPath(to);
  DWORD err = retryWhileHeld([&] {
    return ::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  }, [&](DWORD err) {
    // A folder where the file belongs denies access for good: no scanner is going to let go of it.
    const DWORD attributes = ::GetFileAttributesW(target.c_str());
    return err == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  });
  if (err != 0) return std::unexpected(Error("rename " + pathToUtf8(from) + " " + pathToUtf8(to) + ": " + errorText(err)));
  return {};
}

// MoveFileExW with MOVEFILE_WRITE_THROUGH returns only once the rename is on disk, and the
// content was flushed (FlushFileBuffers) before it: nothing is left to sync in the folder.
Status syncFolder(const std::filesystem::path&) { return {}; }

Status writeFileAtomic(const std::filesystem::path& path, std::string_view data) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  const std::wstring tmpName = win::longPath(tmp);
  auto security = win::ownerOnlyFile();
  if (!security) return std::unexpected(security.error());
  {
    // A left-over ".tmp" is removed rather than opened: writing through a link planted there
    // would put the content (credentials) into another file. (Wine, like a scanner, can still
    // hold the name of the last save's ".tmp" for a moment after its rename.)
    // A name whose removal is still pending (a handle someone else holds, or Wine just after the
    // rename) reads as existing to the create: both steps are tried again together.
    win::UniqueHandle h;
    const char* step = "remove";
    DWORD openErr = 0;
    DWORD err = retryWhileHeld([&] {
      step = "remove";
      if (::DeleteFileW(tmpName.c_str()) == 0 && ::GetLastError() != ERROR_FILE_NOT_FOUND) return false;
      step = "open";
      h.reset(::CreateFileW(tmpName.c_str(), GENERIC_WRITE, 0, *security, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
      if (h) return true;
      openErr = ::GetLastError();
      if (openErr == ERROR_FILE_EXISTS) ::SetLastError(ERROR_SHARING_VIOLATION);
      return false;
    });
    if (err != 0 && std::string_view(step) == "open") err = openErr;
    if (err != 0) return std::unexpected(win::windowsError(step, tmp, err));
    auto abandon = [&](Error e) -> Status {
      h.reset();
      ::DeleteFileW(tmpName.c_str());
      return std::unexpected(std::move(e));
    };
    if (auto st = writeAll(h.get(), tmp, data); !st) return abandon(st.error());
    // The new content must be on disk before the rename makes it the file.
    if (!::FlushFileBuffers(h.get())) return abandon(win::windowsError("sync", tmp, ::GetLastError()));
    if (!::CloseHandle(h.release())) return abandon(win::windowsError("close", tmp, ::GetLastError()));
  }
  if (auto st = win::replaceFile(tmp, path); !st) {
    ::DeleteFileW(tmpName.c_str());
    return st;
  }
  return {};
}

}  // namespace inkfold
