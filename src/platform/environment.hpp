// The agent's own environment variables as UTF-8 texts (Windows keeps them in UTF-16, and the
// narrow getenv there answers in the ANSI code page, which loses a Chinese account folder).
#pragma once

#include <map>
#include <optional>
#include <string>

namespace inkfold {

// The variable's value, or nothing when it is not set.
std::optional<std::string> lookupEnv(const std::string& name);

// What a Python child needs here to print UTF-8 whatever the system's code page (Windows:
// PYTHONUTF8=1, PYTHONIOENCODING=utf-8; the agent reads every child's output as UTF-8). None
// where UTF-8 is the convention already.
std::map<std::string, std::string> pythonUtf8Environment();

}  // namespace inkfold
