// The error text shared by every failed tool call of the start-up tasks.
#include "platform/command_runner.hpp"

namespace inkfold {

Error toolFailure(std::string_view prefix, const CommandOutcome& outcome) {
  const Error& cause = outcome.status.error();
  return Error::withCause(std::string(prefix) + ": " + cause.message() + ": " + outcome.output, cause);
}

}  // namespace inkfold
