// Tool calls ("schtasks.exe", "systemctl") through the same process layer as the engine: the
// program is looked up along PATH (never in the current folder), started with one pipe for its
// output and standard input closed, and waited for; its text and status are the outcome.
#include "platform/command_runner.hpp"

#include "base/context.hpp"
#include "platform/process.hpp"

namespace inkfold {

Error toolFailure(std::string_view prefix, const CommandOutcome& outcome) {
  const Error& cause = outcome.status.error();
  return Error::withCause(std::string(prefix) + ": " + cause.message() + ": " + outcome.output, cause);
}

namespace {

class SystemCommandRunner final : public CommandRunner {
 public:
  CommandOutcome run(const std::string& program, const std::vector<std::string>& args) override {
    CommandOutcome outcome{{}, ""};
    auto path = lookPath(program);
    if (!path) {
      outcome.status = std::unexpected(path.error());
      return outcome;
    }
    ProcessLaunch launch;
    launch.program = *path;
    launch.args = args;
    // runProcess stops reading a short while after the tool has exited, so a helper it left
    // holding the pipe cannot keep the installer waiting.
    outcome.status = runProcess(Context::background(), launch,
                                [&](std::string_view bytes) { outcome.output.append(bytes); });
    return outcome;
  }
};

}  // namespace

CommandRunner& systemCommandRunner() {
  static SystemCommandRunner runner;
  return runner;
}

}  // namespace inkfold
