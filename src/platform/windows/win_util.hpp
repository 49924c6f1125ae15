// Helpers shared by the Windows platform files: UTF-8/UTF-16 conversion, system error texts,
// owned handles, owner-only security descriptors and command-line quoting.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace inkfold::win {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The system's text for `code`, lower-case first letter, no trailing period or line break.
std::string errorText(DWORD code);

// "OP PATH: reason" from a Win32 error code; a missing file or folder is recognised by
// isNotExist (base/files.hpp).
Error windowsError(std::string_view op, const std::filesystem::path& path, DWORD code);
// "OP: reason" from a Win32 error code.
Error windowsError(std::string_view op, DWORD code);

class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~UniqueHandle() { reset(); }
  UniqueHandle(UniqueHandle&& o) noexcept : h_(o.release()) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (h_ != nullptr) ::CloseHandle(h_);
    h_ = (h == INVALID_HANDLE_VALUE) ? nullptr : h;
  }

 private:
  HANDLE h_ = nullptr;
};

// A security descriptor whose access list names only the account the process runs as (full
// control), protected from the parent folder's inherited entries: the Windows form of 0600/0700.
class OwnerOnlySecurity {
 public:
  // `container`: the entry is inherited by what is created inside (folders).
  static Result<std::shared_ptr<OwnerOnlySecurity>> create(bool container);
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }
  PACL acl() const { return reinterpret_cast<PACL>(const_cast<unsigned char*>(acl_.data())); }

 private:
  std::vector<unsigned char> sid_;
  std::vector<unsigned char> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

// The owner-only descriptors for files and folders, built once per process.
Result<SECURITY_ATTRIBUTES*> ownerOnlyFile();
Result<SECURITY_ATTRIBUTES*> ownerOnlyFolder();

// Puts the owner-only access list on an existing file or folder (for one that was not created
// by us, or that a rename brought in).
Status restrictToOwner(const std::filesystem::path& path, bool container);

// Same for an open handle (needs WRITE_DAC access).
Status restrictHandleToOwner(HANDLE handle, const std::filesystem::path& path, bool container);

// The UTF-16 name to hand to the -W file functions; an absolute path too long for the classic
// limit gets the "\\?\" prefix so deep work folders and long names still work.
std::wstring longPath(const std::filesystem::path& path);

// Renames `from` over `to` in one step (MoveFileExW with replace, written through). An
// antivirus scanner or the search indexer may hold the target open for a moment; a sharing
// violation is retried briefly before it counts. Errors read "rename FROM TO: reason".
Status replaceFile(const std::filesystem::path& from, const std::filesystem::path& to);

// One argument quoted the way CommandLineToArgvW and the C runtime split a command line.
std::wstring quoteArgument(std::wstring_view arg);
// The whole command line: program first, then each argument.
std::wstring commandLine(const std::filesystem::path& program, const std::vector<std::string>& args);

// A "NAME=value" list as the UTF-16 block CreateProcessW takes, sorted by name without regard
// to case as Windows expects.
std::wstring environmentBlock(const std::vector<std::string>& env);

}  // namespace inkfold::win
