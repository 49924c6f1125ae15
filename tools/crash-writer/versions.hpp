// The content crash-writer saves as version v, shared with the crash-safety test that checks
// every file it finds against it.
#pragma once

#include <cstdint>
#include <string>

#include "history/history.hpp"
#include "state/state.hpp"

namespace inkfold::crashwriter {

// The history keeps this many entries; version v replaces the entry of slot v % kSlots.
inline constexpr int64_t kSlots = 20;

// Sizes vary with the version, so a file cut short or mixed from two versions cannot pass as whole.
inline State stateFor(int64_t v) {
  State s;
  s.StableNodeID = "host-0123456789abcdef0123456789abcdef";
  s.NodeID = "n-" + std::to_string(v);
  s.NodeToken = "tok-" + std::to_string(v) + "-" + std::string(static_cast<size_t>(300 + v % 97 * 7), 'k');
  s.ApprovedSlots = v;
  return s;
}

inline ParseRecord recordFor(int64_t v) {
  ParseRecord r;
  r.AssignmentID = "a-" + std::to_string(v % kSlots);
  r.TaskID = "t-" + std::to_string(v);
  r.Filename = "doc-" + std::to_string(v) + "-" + std::string(static_cast<size_t>(800 + v % 89 * 5), 'x') + ".pdf";
  r.Status = "completed";
  r.StartedAt = v;
  r.CompletedAt = v;
  r.DurationMS = v;
  return r;
}

}  // namespace inkfold::crashwriter
