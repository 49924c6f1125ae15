// Small helpers of the emulator: its switches, its output in MinerU's styles, Python's forms.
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
// Small helpers

std::string env(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : fallback;
}

long envNumber(const char* name, long fallback) {
  std::string v = env(name);
  if (v.empty()) return fallback;
  char* end = nullptr;
  long n = std::strtol(v.c_str(), &end, 10);
  return end != nullptr && *end == '\0' ? n : fallback;
}

void setEnv(const std::string& name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name.c_str(), value.c_str());
#else
  setenv(name.c_str(), value.c_str(), 1);
#endif
}

fs::path fromUtf8(const std::string& text) { return inkfold::pathFromUtf8(text); }
std::string toUtf8(const fs::path& path) { return inkfold::pathToUtf8(path); }

void sleepMs(long ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

long ownPid() {
#ifdef _WIN32
  return static_cast<long>(GetCurrentProcessId());
#else
  return static_cast<long>(getpid());
#endif
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool writeFile(const fs::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
  return static_cast<bool>(out);
}

// Importing torch costs seconds of CPU on every start, even for --version (mineru/cli/client.py:29
// imports mineru/utils/config_reader.py, which imports torch). Burnt as CPU time, not slept.
void burnImportCpu() {
  long ms = envNumber("MINERU_EMU_IMPORT_CPU_MS");
  if (ms <= 0) return;
  std::clock_t start = std::clock();
  volatile double sink = 1.0;
  while ((std::clock() - start) * 1000.0 / CLOCKS_PER_SEC < static_cast<double>(ms)) {
    for (int i = 0; i < 100000; ++i) sink = sink * 1.0000001 + 0.5;
  }
}

// The writes go to the stream unbuffered, so that the service's lines and the CLI's lines interleave
// on the shared stderr as they happen.
std::mutex g_errMu;
void errWrite(const std::string& text) {
  std::lock_guard lock(g_errMu);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void outLine(const std::string& text) {
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// loguru's default format (the CLI adds its sink with it, mineru/cli/client.py:304-306):
// "2026-01-01 12:00:00.123 | INFO     | module:function:line - message".
void logLine(const std::string& level, const std::string& where, const std::string& message) {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  char head[160];
  std::snprintf(head, sizeof head, "%s.%03ld | %-8s | ", stamp, ms, level.c_str());
  errWrite(head + where + " - " + message + "\n");
}

// A Python traceback as loguru's logger.exception or an uncaught exception prints it.
std::string traceback(const std::vector<std::string>& frames, const std::string& last) {
  std::string text = "Traceback (most recent call last):\n";
  for (const auto& f : frames) text += f + "\n";
  return text + last;
}

// json.dumps(payload, ensure_ascii=False): ", " and ": " between items, non-ASCII kept.
std::string pyDumps(const Json& j) {
  if (j.is_object()) {
    std::string s = "{";
    bool first = true;
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!first) s += ", ";
      first = false;
      s += Json(it.key()).dump() + ": " + pyDumps(it.value());
    }
    return s + "}";
  }
  if (j.is_array()) {
    std::string s = "[";
    for (size_t i = 0; i < j.size(); ++i) s += (i > 0 ? ", " : "") + pyDumps(j[i]);
    return s + "]";
  }
  return j.dump();
}

std::string nowIso() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &t);
#else
  gmtime_r(&t, &tm);
#endif
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
  return stamp;
}

}  // namespace mineru_emu
