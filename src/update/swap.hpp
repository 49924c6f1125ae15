// Putting a staged build in place of the running executable, undoing it, and finishing or
// undoing a swap that a crash or power cut interrupted. A journal in the updates folder names
// the files of the swap in progress from before its first change until it is confirmed or undone.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "base/error.hpp"

namespace inkfold {

struct ExecutableSwap {
  std::string version;                 // the staged build's version
  std::filesystem::path executable;    // the running agent's own path
  std::filesystem::path backup;        // where the running file is kept: executable + ".old"
  std::filesystem::path staged;        // the verified new build
  std::filesystem::path updatesDir;    // holds the journal and the confirmation
};

struct SwapOptions {
  // Tests end the swap after this many of its steps, as a crash there would: 1 the journal is
  // written, 2 the running file is kept as the backup, 3 the new file is in place. Negative: all.
  int stopAfterStep = -1;
  // Tests that kill the process at a step: called after each step (the handover adds 4, the new
  // agent started). Empty: nothing.
  std::function<void(int step)> afterStep;
};

inline constexpr std::string_view kHandoverJournalName = "handover.json";
inline constexpr std::string_view kHandoverConfirmedName = "handover-confirmed";

// Writes the journal, keeps the running file as the backup and moves the staged file into the
// executable's name. On a failure the executable is put back as it was.
Status swapExecutable(const ExecutableSwap& swap, const SwapOptions& options = {});

// Puts the backup back in the executable's name and the new build back as the staged file
// (kept aside for the caller to reject), then removes the journal.
Status undoSwap(const ExecutableSwap& swap);

// The new process, after its first successful heartbeat: writes the confirmation when a swap to
// `ownVersion` is in progress. Nothing happens otherwise.
Status confirmSwap(const std::filesystem::path& updatesDir, const std::string& ownVersion);

// Whether this process is a new agent on trial: a swap to `ownVersion` stands in the journal and
// the process that made it (another one) still watches.
bool swapOnTrial(const std::filesystem::path& updatesDir, const std::string& ownVersion);

// Whether the swap in the journal has been confirmed by the new process.
bool swapConfirmed(const std::filesystem::path& updatesDir);

// Ends the swap after the confirmation: removes the journal and the confirmation.
Status finishSwap(const std::filesystem::path& updatesDir);

// What the start-up recovery did.
enum class SwapRecovery { kNothing, kFinished, kUndone };

// At start-up, before anything else: a confirmed swap is finished; an unconfirmed one (the old
// process died while the new one was on trial, or between the steps) is undone, so the executable
// is the build that last ran well. The journal is gone afterwards.
Result<SwapRecovery> recoverSwap(const std::filesystem::path& updatesDir);

}  // namespace inkfold
