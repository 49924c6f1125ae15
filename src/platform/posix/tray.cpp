// Linux has no notification area for the agent: its tray is the in-memory one.
#include <memory>

#include "platform/headless_tray.hpp"

namespace inkfold {

std::unique_ptr<Tray> newPlatformTray() { return std::make_unique<HeadlessTray>(); }

}  // namespace inkfold
