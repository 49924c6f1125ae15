// Shared Windows helpers: text conversion, error texts, owner-only access lists, quoting.
#include "platform/windows/win_util.hpp"

#include <aclapi.h>

#include <algorithm>
#include <cwctype>
#include <mutex>

namespace inkfold::win {

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  // The length is passed explicitly, so the count n includes no terminator and embedded nulls are
  // converted like other characters. The first call measures, the second fills.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) {
    // Not valid UTF-8: keep each byte as its own code unit rather than losing the text.
    return std::wstring(utf8.begin(), utf8.end());
  }
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr,
                                nullptr);
  // A failed conversion gives an empty string, which errorText() relies on to fall back to the
  // number.
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string errorText(DWORD code) {
  // With ALLOCATE_BUFFER the system allocates the text and stores its address here, hence the cast
  // of a pointer to the pointer; LocalFree releases it once narrow() has copied it.
  wchar_t* buffer = nullptr;
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                             reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // The English texts may not be installed; language 0 lets the system choose one that is.
  if (n == 0 || buffer == nullptr) {
    n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  }
  std::string text;
  if (n > 0 && buffer != nullptr) text = narrow(std::wstring_view(buffer, n));
  if (buffer != nullptr) ::LocalFree(buffer);
  // Shapes the text to follow an "operation: " prefix: "Access is denied.\r\n" becomes "access is
  // denied". Only a leading ASCII capital is lowered, so a fallback text in another script keeps
  // its first character.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.' || text.back() == ' ')) {
    text.pop_back();
  }
  if (text.empty()) return "error " + std::to_string(code);
  if (text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Error windowsError(std::string_view op, DWORD code) { return Error(std::string(op) + ": " + errorText(code)); }

// ---- Owner-only access lists ------------------------------------------------------------------

Result<std::shared_ptr<OwnerOnlySecurity>> OwnerOnlySecurity::create(bool container) {
  auto sec = std::shared_ptr<OwnerOnlySecurity>(new OwnerOnlySecurity());
  HANDLE rawToken = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &rawToken)) {
    return std::unexpected(windowsError("open process token", ::GetLastError()));
  }
  UniqueHandle token(rawToken);
  // The first call only asks for the size; the second fills the buffer.
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> info(size);
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, info.data(), size, &size)) {
    return std::unexpected(windowsError("query process account", ::GetLastError()));
  }
  // This pointer leads into info, which is gone when the function returns, so the id is copied
  // into sid_.
  PSID user = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
  DWORD sidSize = ::GetLengthSid(user);
  sec->sid_.resize(sidSize);
  if (!::CopySid(sidSize, sec->sid_.data(), user)) {
    return std::unexpected(windowsError("copy account id", ::GetLastError()));
  }
  // ACCESS_ALLOWED_ACE already contains the first DWORD of the account id, so that part is
  // subtracted. For a 28-byte id: 8 + 12 - 4 + 28 = 44.
  DWORD aclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + sidSize;
  // An access list's size must be a multiple of four: 44 stays 44, and 45 would become 48.
  aclSize = (aclSize + 3) & ~3u;
  sec->acl_.assign(aclSize, 0);
  PACL acl = sec->acl();
  if (!::InitializeAcl(acl, aclSize, ACL_REVISION)) {
    return std::unexpected(windowsError("build access list", ::GetLastError()));
  }
  // For a folder, files and subfolders created inside inherit the entry; a file has nothing to
  // pass on.
  DWORD inherit = container ? (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) : 0;
  if (!::AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, GENERIC_ALL, sec->sid_.data())) {
    return std::unexpected(windowsError("build access list", ::GetLastError()));
  }
  // The descriptor stores a pointer to the list, not a copy, so acl_ must stay unchanged in place
  // while it is in use. The protected flag keeps the parent folder's inheritable entries out.
  if (!::InitializeSecurityDescriptor(&sec->descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorDacl(&sec->descriptor_, TRUE, acl, FALSE) ||
      !::SetSecurityDescriptorControl(&sec->descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    return std::unexpected(windowsError("build security descriptor", ::GetLastError()));
  }
  sec->attributes_.nLength = sizeof(SECURITY_ATTRIBUTES);
  sec->attributes_.lpSecurityDescriptor = &sec->descriptor_;
  sec->attributes_.bInheritHandle = FALSE;
  return sec;
}

namespace {
// Builds one object per kind on first use. The static pointers own them, which keeps the returned
// raw pointer valid after the call. A failure is not stored, so the next call tries again.
Result<SECURITY_ATTRIBUTES*> cached(bool container) {
  static std::mutex mu;
  static std::shared_ptr<OwnerOnlySecurity> file, folder;
  std::lock_guard lock(mu);
  auto& slot = container ? folder : file;
  if (!slot) {
    auto made = OwnerOnlySecurity::create(container);
    if (!made) return std::unexpected(made.error());
    slot = *made;
  }
  return slot->attributes();
}
}  // namespace

Result<SECURITY_ATTRIBUTES*> ownerOnlyFile() { return cached(false); }
Result<SECURITY_ATTRIBUTES*> ownerOnlyFolder() { return cached(true); }

// Replaces the access list of something that already exists. Owner and group are passed as null
// and stay as they are; the protected flag also drops entries inherited from the parent.
Status restrictToOwner(const std::filesystem::path& path, bool container) {
  auto made = OwnerOnlySecurity::create(container);
  if (!made) return std::unexpected(made.error());
  std::wstring name = longPath(path);
  DWORD rc = ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                     DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                     nullptr, (*made)->acl(), nullptr);
  if (rc != ERROR_SUCCESS) return std::unexpected(windowsError("chmod", path, rc));
  return {};
}

// Acts on the opened object itself, whatever its name now refers to; path serves only the error
// text. The handle must have been opened with WRITE_DAC access.
Status restrictHandleToOwner(HANDLE handle, const std::filesystem::path& path, bool container) {
  auto made = OwnerOnlySecurity::create(container);
  if (!made) return std::unexpected(made.error());
  DWORD rc = ::SetSecurityInfo(handle, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                               nullptr, nullptr, (*made)->acl(), nullptr);
  if (rc != ERROR_SUCCESS) return std::unexpected(windowsError("chmod", path, rc));
  return {};
}

std::wstring longPath(const std::filesystem::path& path) {
  std::wstring native = path.wstring();
  constexpr size_t kClassicLimit = 240;  // MAX_PATH less room for a file name appended by the system
  // The prefix works only with full paths, so a relative path is returned unchanged at any length,
  // as is one already prefixed.
  if (native.size() < kClassicLimit || !path.is_absolute() || native.starts_with(L"\\\\?\\")) return native;
  // Behind the prefix Windows no longer resolves "." and ".." or accepts forward slashes, so both
  // are settled first. C:\a\..\b turns into \\?\C:\b, and \\server\share\x into
  // \\?\UNC\server\share\x.
  std::wstring clean = path.lexically_normal().make_preferred().wstring();
  if (clean.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + clean.substr(2);
  return L"\\\\?\\" + clean;
}

// ---- Command lines --------------------------------------------------------------------------

std::wstring quoteArgument(std::wstring_view arg) {
  // An empty argument still needs quotes, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) return std::wstring(arg);
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      // Backslashes before a quote are escaped, and so is the quote.
      out.append(backslashes * 2 + 1, L'\\');
      out += L'"';
    } else {
      out.append(backslashes, L'\\');
      out += c;
    }
    backslashes = 0;
  }
  // Backslashes before the closing quote must not escape it.
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

std::wstring commandLine(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::wstring line = quoteArgument(program.wstring());
  for (const auto& a : args) {
    line += L' ';
    line += quoteArgument(widen(a));
  }
  return line;
}

std::wstring environmentBlock(const std::vector<std::string>& env) {
  std::vector<std::wstring> entries;
  entries.reserve(env.size());
  for (const auto& e : env) {
    std::wstring w = widen(e);
    // An empty entry or an embedded null would look like the end of the block and hide the entries
    // after it, so such entries are left out.
    if (w.empty() || w.find(L'\0') != std::wstring::npos) continue;
    entries.push_back(std::move(w));
  }
  auto nameOf = [](const std::wstring& e) {
    // "=C:=C:\dir" entries keep their leading "=" as part of the name.
    size_t eq = e.find(L'=', 1);
    // An entry without a later "=" gives npos, and the whole entry counts as the name.
    std::wstring name = e.substr(0, eq);
    for (auto& c : name) c = static_cast<wchar_t>(::towupper(c));
    return name;
  };
  // Windows expects the block sorted by name without regard to case. Comparing whole entries would
  // put A1=x before A=x, since "1" sorts before "=". Names that differ only in case compare equal
  // and keep their given order.
  std::stable_sort(entries.begin(), entries.end(),
                   [&](const std::wstring& a, const std::wstring& b) { return nameOf(a) < nameOf(b); });
  std::wstring block;
  for (const auto& e : entries) {
    block += e;
    block += L'\0';
  }
  // The block ends with two nulls. Normally the last entry's terminator is the first of them; an
  // empty list has none, so it is added here.
  if (entries.empty()) block += L'\0';
  block += L'\0';
  return block;
}

}  // namespace inkfold::win
