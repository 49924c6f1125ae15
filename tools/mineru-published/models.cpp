// The models, loaded inside the first task.
#ifdef _WIN32
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "emulator.hpp"

namespace mineru_emu {

// Models, loaded inside the first task

// 3.4.4 loads its models lazily, inside the first task that needs them: doc_analyze asks
// ModelSingleton().get_model (mineru/backend/vlm/vlm_analyze.py:437), which loads them on first
// use (:54-81) and first downloads them when absent (:80-81, auto_download_and_get_model_root_path;
// mineru/utils/models_download_utils.py: huggingface_hub's snapshot_download, falling back to
// ModelScope), whose tqdm bar reads "Fetching N files". Once per process, as the singleton is.
// MINERU_EMU_MODEL_DIR: the model folder; when it is missing or empty, the download runs first
// (its bar redrawn for MINERU_EMU_DOWNLOAD_MS in all) and leaves a file there.
// MINERU_EMU_DOWNLOAD_STALL=1: the download prints its first bars and then hangs without a word.
// MINERU_EMU_LAZY_LOAD_MS: the model load inside the first task, after the download.
void loadModelsInFirstTask() {
  static std::mutex mu;
  static bool loaded = false;
  std::lock_guard lock(mu);
  if (loaded) return;
  const std::string dir = env("MINERU_EMU_MODEL_DIR");
  std::error_code ec;
  if (!dir.empty() && (!fs::exists(fromUtf8(dir), ec) || fs::is_empty(fromUtf8(dir), ec))) {
    constexpr long kFiles = 12;
    const long total = envNumber("MINERU_EMU_DOWNLOAD_MS");
    const auto started = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
    // A line of the emulator's own, in MinerU's log style (before the library's bar).
    logLine("INFO", "mineru.utils.models_download_utils:auto_download_and_get_model_root_path:279",
            "Downloading models, this may take a while...");
    for (long n = 0; n <= kFiles; ++n) {
      errWrite("\r" + barText("Fetching " + std::to_string(kFiles) + " files", n, kFiles, elapsed()));
      if (n == 1 && env("MINERU_EMU_DOWNLOAD_STALL") == "1") {
        for (;;) sleepMs(60000);
      }
      if (n < kFiles) sleepMs(total / kFiles);
    }
    errWrite("\n");
    fs::create_directories(fromUtf8(dir), ec);
    writeFile(fromUtf8(dir) / "model.safetensors", "emulated weights\n");
  }
  long ms = envNumber("MINERU_EMU_LAZY_LOAD_MS");
  if (ms > 0) sleepMs(ms);
  loaded = true;
}

// ---------------------------------------------------------------------------------------------

}  // namespace mineru_emu
