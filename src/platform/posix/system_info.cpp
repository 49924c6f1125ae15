// Host name, account and executable path from the POSIX and Linux interfaces.
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "platform/system_info.hpp"

namespace inkfold {

Result<std::string> hostName() {
  char buf[256] = {};
  // The last byte is held back and stays zero, so the text is terminated even if the name was cut
  // short.
  if (::gethostname(buf, sizeof buf - 1) != 0) return fail(std::string("hostname: ") + std::strerror(errno));
  return std::string(buf);
}

Result<std::string> currentAccountName() {
  uid_t uid = ::geteuid();
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no limit; 16384 bytes are used then.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  int err = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
  // A missing account is reported as a null `found` with err 0, so err alone cannot tell success.
  // The error code is the return value, not errno.
  if (found == nullptr) {
    std::string reason = err != 0 ? std::strerror(err) : "no such account";
    return fail("user: lookup uid " + std::to_string(uid) + ": " + reason);
  }
  // pw_name points into `buf`, so the name is copied before the buffer goes.
  return std::string(found->pw_name);
}

Result<std::filesystem::path> runningExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("executable path: " + ec.message());
  return p;
}

bool runningUnderWine() { return false; }

bool tlsUsesSystemStore() { return false; }

}  // namespace inkfold
