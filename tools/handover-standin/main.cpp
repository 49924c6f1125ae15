// Stands in for the agent in the handover tests, as a real executable (the Windows rename of a
// running image and the kills need one). What it does depends on a line appended to its own file
// ("inkfold-standin-mode:<mode>"), so the old and the new build get the very same arguments, as
// in a real handover:
//   handover-standin <updates folder>          acts as its mode says
//   handover-standin <updates folder> --which  prints its mode and ends with 0
// Modes: "old" hands over to the build staged for 1.2.0 (INKFOLD_HANDOVER_PAUSE_AT=<step> stops
// it for good after that step, for the test to kill it, after writing the step into "paused"
// beside the updates folder); "new-good" confirms itself; "new-crash" exits with 3 at once;
// "new-wait" waits, without confirming, until the agent that started it is gone (at most 30 s),
// then writes "new-ended" beside the updates folder.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "platform/environment.hpp"
#include "platform/self_update.hpp"
#include "platform/system_info.hpp"
#include "update/handover.hpp"
#include "update/swap.hpp"

namespace inkfold {
namespace {

constexpr std::string_view kModeMark = "inkfold-standin-mode:";

std::string ownMode() {
  auto self = runningExecutablePath();
  if (!self) return "";
  auto bytes = readFile(*self);
  if (!bytes) return "";
  const size_t at = bytes->rfind(kModeMark);
  if (at == std::string::npos) return "";
  std::string mode = bytes->substr(at + kModeMark.size());
  while (!mode.empty() && (mode.back() == '\n' || mode.back() == '\r')) mode.pop_back();
  return mode;
}

int actAsOld(const std::filesystem::path& updates, const std::vector<std::string>& args) {
  static Logger logger(std::cout);
  auto self = runningExecutablePath();
  if (!self) return 2;
  int pauseAt = -1;
  if (auto v = lookupEnv("INKFOLD_HANDOVER_PAUSE_AT"); v && !v->empty()) pauseAt = std::atoi(v->c_str());
  HandoverOptions o;
  o.executable = *self;
  o.args = args;
  o.updatesDir = updates;
  o.goodWithin = std::chrono::seconds(20);
  o.watchEvery = std::chrono::milliseconds(20);
  o.logger = &logger;
  o.swap.afterStep = [&](int step) {
    if (step != pauseAt) return;
    std::cout.flush();
    (void)writeFileAtomic(updates.parent_path() / "paused", std::to_string(step));
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));  // until killed
  };
  UpdateCheckerOptions c;
  c.manifestURL = "http://127.0.0.1:9/manifest.json";
  c.updatesDir = updates;
  c.currentVersion = "1.1.0";
  UpdateChecker checker(c);
  auto outcome = handOver(Context::background(), {"1.2.0", updates / "1.2.0" / pathFromUtf8(agentExecutableName())},
                          checker, o);
  std::cout.flush();
  if (!outcome) return 4;
  return *outcome == HandoverOutcome::kHandedOver ? 0 : 10;
}

int run(const std::vector<std::string>& args) {
  const std::string mode = ownMode();
  if (args.empty()) return 2;
  if (args.size() > 1 && args[1] == "--which") {
    std::cout << mode << "\n";
    return 0;
  }
  const auto updates = pathFromUtf8(args[0]);
  if (mode == "old") return actAsOld(updates, args);
  if (mode == "new-good") return confirmSwap(updates, "1.2.0") ? 0 : 5;
  if (mode == "new-crash") return 3;
  if (mode == "new-wait") {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (swapOnTrial(updates, "1.2.0") && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    (void)writeFileAtomic(updates.parent_path() / "new-ended", "");
    return 0;
  }
  std::cerr << "handover-standin: no mode line in its own file\n";
  return 2;
}

}  // namespace
}  // namespace inkfold

int main(int argc, char** argv) { return inkfold::run(std::vector<std::string>(argv + 1, argv + argc)); }
