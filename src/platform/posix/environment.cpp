// Environment variables through getenv: POSIX keeps them as bytes, UTF-8 by convention.
#include "platform/environment.hpp"

#include <cstdlib>

namespace inkfold {

std::optional<std::string> lookupEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::map<std::string, std::string> pythonUtf8Environment() { return {}; }

}  // namespace inkfold
