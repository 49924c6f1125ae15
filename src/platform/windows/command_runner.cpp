// Tool calls on Windows ("schtasks.exe"): the program is looked up along PATH (never in the
// current folder), started in a job with one pipe for its output, and waited for.
#include "platform/command_runner.hpp"

#include "base/context.hpp"
#include "platform/process.hpp"

namespace inkfold {

namespace {

class WindowsCommandRunner final : public CommandRunner {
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
  static WindowsCommandRunner runner;
  return runner;
}

}  // namespace inkfold
