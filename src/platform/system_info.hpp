// Facts about the running process and its machine that the installer needs: host name, the
// current account and the path of the running executable.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.hpp"

namespace inkfold {

// The computer's host name.
Result<std::string> hostName();

// The name of the account the process runs as.
Result<std::string> currentAccountName();

// The absolute path of the running executable.
Result<std::filesystem::path> runningExecutablePath();

// Whether the agent runs under Wine (never on a POSIX build).
bool runningUnderWine();

// Whether TLS checks certificates against the system's own store (Windows) rather than the CA
// bundle the TLS library finds.
bool tlsUsesSystemStore();

}  // namespace inkfold
