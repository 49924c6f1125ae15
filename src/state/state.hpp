// The node state file (agent-state.json): the node's stable id and its credentials.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error.hpp"

namespace inkfold {

struct State {
  std::string StableNodeID;   // "stable_node_id"
  std::string NodeID;         // "node_id"
  std::string NodeToken;      // "node_token" (a credential: never logged)
  int64_t ApprovedSlots = 0;  // "approved_slots"
  bool operator==(const State&) const = default;
};

Result<State> LoadState(const std::filesystem::path& path);
Status SaveState(const std::filesystem::path& path, const State& state);
Result<std::string> newStableID();

}  // namespace inkfold
