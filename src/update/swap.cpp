// The executable swap with its journal, and the recovery of an interrupted one.
#include "update/swap.hpp"

#include <system_error>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "platform/file.hpp"
#include "platform/self_update.hpp"

namespace inkfold {

namespace {

bool present(const std::filesystem::path& p) { return fileFacts(p, false).has_value(); }

std::filesystem::path journalPath(const std::filesystem::path& dir) { return dir / pathFromUtf8(kHandoverJournalName); }
std::filesystem::path confirmedPath(const std::filesystem::path& dir) {
  return dir / pathFromUtf8(kHandoverConfirmedName);
}

Status writeJournal(const ExecutableSwap& s) {
  Json j = {{"version", s.version},
            {"executable", pathToUtf8(s.executable)},
            {"backup", pathToUtf8(s.backup)},
            {"staged", pathToUtf8(s.staged)},
            {"watcher", currentProcessId()}};
  if (auto st = makeDirs(s.updatesDir); !st) return st;
  return writeFileAtomic(journalPath(s.updatesDir), dumpJson(j));
}

Result<ExecutableSwap> readJournal(const std::filesystem::path& dir) {
  auto text = readFile(journalPath(dir));
  if (!text) return std::unexpected(text.error());
  auto j = parseJson(*text);
  if (!j || !j->is_object()) return fail("handover journal is not readable");
  ExecutableSwap s;
  s.updatesDir = dir;
  for (auto [key, field] : {std::pair{"version", &s.version}}) {
    if (!j->contains(key) || !(*j)[key].is_string()) return fail("handover journal is not readable");
    *field = (*j)[key].get<std::string>();
  }
  for (auto [key, field] : {std::pair{"executable", &s.executable}, std::pair{"backup", &s.backup},
                            std::pair{"staged", &s.staged}}) {
    if (!j->contains(key) || !(*j)[key].is_string()) return fail("handover journal is not readable");
    *field = pathFromUtf8((*j)[key].get<std::string>());
  }
  return s;
}

Status removeIfThere(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);
  if (ec) return fail("remove " + pathToUtf8(p) + ": " + ec.message());
  return syncFolder(p.parent_path());
}

}  // namespace

Status swapExecutable(const ExecutableSwap& swap, const SwapOptions& options) {
  auto stopHere = [&](int step) {
    if (options.afterStep) options.afterStep(step);
    return options.stopAfterStep >= 0 && step >= options.stopAfterStep;
  };
  // The backup of an earlier swap goes first: while a journal stands, a backup is this swap's own,
  // and an undo can never bring back an older build.
  if (auto st = removeIfThere(swap.backup); !st) return failWrap("remove the previous backup", st.error());
  if (auto st = writeJournal(swap); !st) return failWrap("write handover journal", st.error());
  if (stopHere(1)) return {};
  if (auto st = keepRunningExecutable(swap.executable, swap.backup); !st) {
    (void)removeIfThere(journalPath(swap.updatesDir));
    return failWrap("keep the running executable", st.error());
  }
  if (stopHere(2)) return {};
  if (auto st = moveFileDurably(swap.staged, swap.executable); !st) {
    if (!present(swap.executable)) (void)moveFileDurably(swap.backup, swap.executable);
    (void)removeIfThere(journalPath(swap.updatesDir));
    return failWrap("put the new executable in place", st.error());
  }
  (void)stopHere(3);
  return {};
}

Status undoSwap(const ExecutableSwap& swap) {
  if (present(swap.backup)) {
    // The new build goes back to where it was staged, so the caller can keep it aside as rejected:
    // kept the way the running file was (POSIX copies it, and the backup then replaces the name in
    // one rename, so it never stands empty; Windows moves it, since it may be the running image).
    if (present(swap.executable) && !present(swap.staged)) {
      if (auto st = keepRunningExecutable(swap.executable, swap.staged); !st) {
        return failWrap("undo the swap", st.error());
      }
    }
    if (auto st = moveFileDurably(swap.backup, swap.executable); !st) return failWrap("undo the swap", st.error());
  }
  (void)removeIfThere(confirmedPath(swap.updatesDir));
  return removeIfThere(journalPath(swap.updatesDir));
}

Status confirmSwap(const std::filesystem::path& updatesDir, const std::string& ownVersion) {
  auto swap = readJournal(updatesDir);
  if (!swap || swap->version != ownVersion) return {};
  return writeFileAtomic(confirmedPath(updatesDir), ownVersion);
}

bool swapOnTrial(const std::filesystem::path& updatesDir, const std::string& ownVersion) {
  auto text = readFile(journalPath(updatesDir));
  if (!text) return false;
  auto j = parseJson(*text);
  if (!j || !j->is_object() || !j->contains("watcher") || !(*j)["watcher"].is_number_integer()) return false;
  auto swap = readJournal(updatesDir);
  const int64_t watcher = (*j)["watcher"].get<int64_t>();
  return swap && swap->version == ownVersion && watcher != currentProcessId() && processAlive(watcher);
}

bool swapConfirmed(const std::filesystem::path& updatesDir) {
  auto swap = readJournal(updatesDir);
  if (!swap) return false;
  auto text = readFile(confirmedPath(updatesDir));
  return text && *text == swap->version;
}

Status finishSwap(const std::filesystem::path& updatesDir) {
  if (auto st = removeIfThere(journalPath(updatesDir)); !st) return st;
  return removeIfThere(confirmedPath(updatesDir));
}

Result<SwapRecovery> recoverSwap(const std::filesystem::path& updatesDir) {
  if (!present(journalPath(updatesDir))) return SwapRecovery::kNothing;
  auto swap = readJournal(updatesDir);
  if (!swap) {
    // A torn journal cannot be: it is written in one step. What is unreadable names nothing to undo.
    if (auto st = removeIfThere(journalPath(updatesDir)); !st) return std::unexpected(st.error());
    return SwapRecovery::kNothing;
  }
  if (swapConfirmed(updatesDir) && present(swap->executable)) {
    if (auto st = finishSwap(updatesDir); !st) return std::unexpected(st.error());
    return SwapRecovery::kFinished;
  }
  if (auto st = undoSwap(*swap); !st) return std::unexpected(st.error());
  return SwapRecovery::kUndone;
}

}  // namespace inkfold
