// Backend names, the output folder layout and tqdm's bars.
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

// ---------------------------------------------------------------------------------------------
// Backends (mineru/cli/backend_options.py:3-28) and the output folder (mineru/cli/output_paths.py:9-26)

const std::vector<std::string> kBackends = {"pipeline", "vlm-engine", "hybrid-engine", "vlm-http-client",
                                            "hybrid-http-client"};

std::optional<std::string> normalizeBackend(const std::string& name) {
  if (name == "vlm-auto-engine") return "vlm-engine";
  if (name == "hybrid-auto-engine") return "hybrid-engine";
  if (std::find(kBackends.begin(), kBackends.end(), name) != kBackends.end()) return name;
  return std::nullopt;
}

std::string parseSubdir(const std::string& backend, const std::string& method) {
  if (backend.starts_with("pipeline")) return method;
  if (backend.starts_with("vlm")) return "vlm";
  return "hybrid_" + method;
}

const std::vector<std::string> kSuffixes = {".pdf", ".png", ".jpg", ".jpeg", ".jp2", ".webp", ".gif", ".bmp",
                                            ".tiff", ".docx", ".pptx", ".xlsx"};

std::string lowerExt(const fs::path& p) {
  std::string ext = toUtf8(p.extension());
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// ---------------------------------------------------------------------------------------------
// tqdm bars, drawn the way tqdm draws them into a file that is not a terminal: "\r" + the bar,
// a line feed only when the bar closes.

std::string clock2(double seconds) {
  long s = static_cast<long>(seconds);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02ld:%02ld", s / 60, s % 60);
  return buf;
}

// tqdm's format_meter: "{desc}: {percentage:3.0f}%|{bar}| {n}/{total} [{elapsed}<{remaining}, {rate}]",
// with the ASCII bar of ten cells whose last partial cell is a digit ("######6   ").
std::string barText(const std::string& desc, long n, long total, double elapsed) {
  double frac = total > 0 ? static_cast<double>(n) / static_cast<double>(total) : 0.0;
  long steps = static_cast<long>(frac * 10 * 10);
  std::string bar(static_cast<size_t>(steps / 10), '#');
  if (bar.size() < 10) {
    if (steps % 10 > 0) bar += static_cast<char>('0' + steps % 10);
    bar.resize(10, ' ');
  }
  char pct[16], rate[64], buf[256];
  std::snprintf(pct, sizeof pct, "%3.0f", frac * 100);
  std::string remaining = "?";
  if (n == 0 || elapsed <= 0) {
    std::snprintf(rate, sizeof rate, "?it/s");
  } else {
    double r = static_cast<double>(n) / elapsed;
    remaining = clock2(static_cast<double>(total - n) / r);
    if (r >= 1) {
      std::snprintf(rate, sizeof rate, "%5.2fit/s", r);
    } else {
      std::snprintf(rate, sizeof rate, "%5.2fs/it", 1 / r);
    }
  }
  std::snprintf(buf, sizeof buf, "%s: %s%%|%s| %ld/%ld [%s<%s, %s]", desc.c_str(), pct, bar.c_str(), n, total,
                clock2(elapsed).c_str(), remaining.c_str(), rate);
  return buf;
}

}  // namespace mineru_emu
