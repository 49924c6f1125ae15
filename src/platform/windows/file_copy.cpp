// Copying the agent's executable into place on Windows: a ".tmp" copy created owner-only, then
// moved over the destination in one step (retried briefly while a scanner holds it).
#include "platform/file_copy.hpp"

#include "base/files.hpp"
#include "base/paths.hpp"
#include "platform/file.hpp"
#include "platform/windows/win_util.hpp"

namespace inkfold {

Status copyFileReplacing(const std::filesystem::path& source, const std::filesystem::path& destination, unsigned) {
  // Windows has no execute bit: the owner-only access list stands for 0700 and 0600 alike.
  auto in = File::openRead(source);
  if (!in) return std::unexpected(in.error());
  std::filesystem::path tmp = destination;
  tmp += ".tmp";
  const std::wstring tmpName = win::longPath(tmp);
  if (!::DeleteFileW(tmpName.c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND) {
    return std::unexpected(win::windowsError("remove", tmp, ::GetLastError()));
  }
  auto out = File::openWrite(tmp, true);
  if (!out) return std::unexpected(out.error());
  auto abandon = [&](Error e) -> Status {
    (void)out->close();
    ::DeleteFileW(tmpName.c_str());
    return std::unexpected(std::move(e));
  };
  std::vector<char> buf(1 << 16);
  int64_t offset = 0;
  for (;;) {
    auto n = in->readAt(buf.data(), buf.size(), offset);
    if (!n) return abandon(n.error());
    if (*n == 0) break;
    if (auto st = out->writeAt(buf.data(), *n, offset); !st) return abandon(st.error());
    offset += static_cast<int64_t>(*n);
  }
  if (auto st = out->close(); !st) return abandon(st.error());
  if (auto st = win::replaceFile(tmp, destination); !st) {
    ::DeleteFileW(tmpName.c_str());
    return st;
  }
  return {};
}

}  // namespace inkfold
