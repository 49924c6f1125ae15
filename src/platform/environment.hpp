// The agent's own environment variables as UTF-8 texts (Windows keeps them in UTF-16, and the
// narrow getenv there answers in the ANSI code page, which loses a Chinese account folder).
#pragma once

#include <optional>
#include <string>

namespace inkfold {

// The variable's value, or nothing when it is not set.
std::optional<std::string> lookupEnv(const std::string& name);

}  // namespace inkfold
