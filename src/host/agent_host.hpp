// The agent host: runs the Runner, the local dashboard and the tray until the agent stops.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "config/config.hpp"
#include "platform/launcher.hpp"
#include "platform/tray.hpp"

namespace inkfold {

class Runner;

// What `runAgent` fixes, open to tests.
struct HostOptions {
  int dashboardPort = 18089;  // 0: any free port
  std::chrono::milliseconds shutdownLimit{3000};  // for the dashboard, then again for the Runner
  std::function<std::unique_ptr<Tray>()> makeTray;  // default: the platform's tray
  std::function<void(Runner&)> prepareRunner;       // called after NewRunner (tests shorten periods)
  std::function<void(int port)> onListening;        // called once the dashboard listens
  Launcher launcher = Launcher::platformDefault();
  bool watchSignals = true;
  // The run command's arguments, for the new agent of an update (same arguments as ours).
  std::vector<std::string> runArguments;
};

// The "run" command: returns when the agent has stopped, with the Runner's result.
Status runAgent(Logger& logger, const Config& config);
Status runAgent(Logger& logger, const Config& config, const HostOptions& options);

}  // namespace inkfold
