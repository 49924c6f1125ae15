// crash-writer: rewrites the node state file and the parse history file through the agent's own
// savers, version after version, until it is killed. The crash-safety test kills it at random
// moments and checks that each file still holds one whole version.
//
//   crash-writer STATE_FILE HISTORY_FILE FIRST_VERSION
//
// "ready" goes to standard output once the history is loaded and writing begins.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "versions.hpp"

using namespace inkfold;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: crash-writer STATE_FILE HISTORY_FILE FIRST_VERSION\n");
    return 2;
  }
  const std::string statePath = argv[1];
  const std::string historyPath = argv[2];
  int64_t v = std::strtoll(argv[3], nullptr, 10);
  auto history = OpenHistoryStore(historyPath);
  if (!history) {
    std::fprintf(stderr, "open history: %s\n", history.error().message().c_str());
    return 3;
  }
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
  // State first, then history: a kill between the two leaves the state one version ahead.
  for (;; ++v) {
    if (auto st = SaveState(statePath, crashwriter::stateFor(v)); !st) {
      std::fprintf(stderr, "save state: %s\n", st.error().message().c_str());
      return 4;
    }
    if (auto st = (*history)->Record(crashwriter::recordFor(v)); !st) {
      std::fprintf(stderr, "save history: %s\n", st.error().message().c_str());
      return 5;
    }
  }
}
