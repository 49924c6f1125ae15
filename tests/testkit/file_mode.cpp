// Permission bits on POSIX; the owner-only access list read back on Windows.
#include "testkit/file_mode.hpp"

#ifdef _WIN32
#include <winsock2.h>  // before windows.h, which would bring the old winsock.h along
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "platform/windows/win_util.hpp"

#include <memory>
#include <string>
#include <vector>
#else
#include <sys/stat.h>
#endif

namespace inkfold::testkit {

#ifdef _WIN32
namespace {

// Reports how private a path is as a POSIX-style mode. On Windows fileMode() returns 0700 or 0600
// only if ownerOnly() finds a protected access list whose entries all allow the account that
// currentUserSid() reads from the process token. accessModesKept() puts a probe file through the
// same ownerOnly() check once and keeps the result for the run. On POSIX the mode comes straight
// from lstat().
std::vector<unsigned char> currentUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  // Called without a buffer, this fails and only reports the size needed. If it reports none, size
  // stays 0 and the second call is skipped.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  bool ok = size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  CloseHandle(token);
  if (!ok) return {};
  PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  // The SID lies inside `buffer`, so its bytes are copied out before the buffer is freed.
  return {static_cast<unsigned char*>(sid), static_cast<unsigned char*>(sid) + GetLengthSid(sid)};
}

// Protected from inheritance, and every entry an allowing one for the current account.
bool ownerOnly(const std::filesystem::path& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                            nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  // `dacl` points into the descriptor, so this owner must live until the loop over the entries is
  // done.
  std::unique_ptr<void, decltype(&LocalFree)> owned(descriptor, &LocalFree);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  // A null list grants everyone full access and an empty one grants nobody any; neither counts as
  // owner-only.
  if (dacl == nullptr || !GetSecurityDescriptorControl(descriptor, &control, &revision) ||
      (control & SE_DACL_PROTECTED) == 0 || dacl->AceCount == 0) {
    return false;
  }
  std::vector<unsigned char> user = currentUserSid();
  if (user.empty()) return false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return false;
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return false;
    // The SID is stored inline from SidStart on. The type check has to come first, since other
    // entry types may be laid out differently.
    PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    if (!EqualSid(sid, user.data())) return false;
  }
  return true;
}

}  // namespace

bool accessModesKept() {
  // Once per run: a file made with the agent's owner-only access must read back as such.
  static const bool kept = [] {
    wchar_t dir[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, dir);
    auto security = win::ownerOnlyFile();
    if (n == 0 || n > MAX_PATH || !security) return true;  // no probe: assume Windows itself
    std::filesystem::path probe = std::filesystem::path(dir) /
                                  ("inkfold-acl-probe-" + std::to_string(GetCurrentProcessId()));
    HANDLE h = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, *security, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return true;
    // The file was opened without sharing, so DeleteFileW could not remove it while this handle is
    // open.
    CloseHandle(h);
    bool ok = ownerOnly(probe);
    DeleteFileW(probe.c_str());
    return ok;
  }();
  return kept;
}

unsigned fileMode(const std::filesystem::path& path) {
  std::error_code ec;
  auto status = std::filesystem::symlink_status(path, ec);
  if (ec || !std::filesystem::exists(status)) return 0;
  if (!ownerOnly(path)) return 0;
  bool folder = std::filesystem::is_directory(status);
  return folder || path.extension() == ".exe" ? 0700u : 0600u;
}
#else
bool accessModesKept() { return true; }

unsigned fileMode(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  // Drops the file type bits: a regular file with st_mode 0100600 gives 0600.
  return st.st_mode & 07777;
}
#endif

}  // namespace inkfold::testkit
