// An emulator of the MinerU that users install with `pip install "mineru[all]"` (release 3.4.4), as
// far as the agent can see it: its command line, its output on stderr, its temporary local service,
// its HTTP service `mineru-api`, and the folder it leaves behind. It does no model work: it takes the
// text of each PDF page (poppler's pdftotext; on Windows a small reader of uncompressed "(...) Tj"
// streams, as the stand-in engine does). References "file:line" are to opendatalab/MinerU at commit
// 79d6d8d7 (mineru/version.py = "3.4.4").
//
// Installed under two names (the build copies it to build/tools/mineru-published/mineru and
// .../mineru-api), it behaves by the name it is started as:
//   mineru --version | -v | --help
//   mineru -p PATH -o OUT [-m auto|txt|ocr] [-b BACKEND] [-s N] [-e N] [--api-url URL] [unknown args...]
//   mineru-api [--host 127.0.0.1] [--port 8000] [unknown args...]
// Without --api-url, `mineru` starts itself as its temporary service (hidden first argument
// --as-mineru-api), in a session of its own on POSIX, and stops it when the run ends.
//
// Switches (environment variables, inherited by the temporary service):
//   MINERU_EMU_IMPORT_CPU_MS      CPU time every start burns first, as importing torch does (busy loop,
//                                 measured in process CPU time), also for --version and --help
//   MINERU_EMU_MODEL_LOAD_MS      time the service takes to load its models; /health answers 503 meanwhile
//   MINERU_EMU_PAGE_DELAY_MS      time each page takes to parse
//   MINERU_EMU_OOM_AFTER_BYTES    the service writes this many bytes of bar redraws ("\r", no line
//                                 feed) into stderr, then fails the task with "torch.OutOfMemoryError:
//                                 CUDA out of memory. ..."
//   MINERU_EMU_POLL_MS            how often the CLI polls the service (default 1000, as published)
//   MINERU_EMU_SERVICE_STUBBORN   1: the service ignores SIGINT; 2: it also ignores SIGTERM and the end
//                                 of its standard input (only a kill ends it)
//   MINERU_EMU_SERVICE_PID_FILE   the service writes its process id there when it starts
//   MINERU_EMU_HEALTH_FLAPS       the service's first N /health answers after loading flap: 503,
//                                 a 200 that is not JSON, a 200 with "status" "starting", in turn
//   MINERU_EMU_RESULT_ESCAPE      1: every result zip also holds an entry "../escaped.txt" (a
//                                 hostile or broken service)
//   MINERU_EMU_RESULT_ZIP_MS      time the service takes to build a result zip, before its headers
//   MINERU_EMU_SLOW_POLLS         the service's first N answers to GET /tasks/{id} come only after
//                                 MINERU_EMU_SLOW_POLL_MS (default 2000), as at a cold start
//   MINERU_EMU_SERVICE_ENV_FILE   the service writes there, when it starts, a JSON object of what it
//                                 was started with: "cwd", "output_root", "access_log", "stdin_eof_watch",
//                                 "stdin_pipe"
//   MINERU_EMU_MODEL_DIR, MINERU_EMU_DOWNLOAD_MS, MINERU_EMU_DOWNLOAD_STALL, MINERU_EMU_LAZY_LOAD_MS:
//                                 the models of the first task (see loadModelsInFirstTask)
// MinerU's own settings that the emulator keeps: MINERU_API_OUTPUT_ROOT (default "./output" in the
// service's working folder), MINERU_API_DISABLE_ACCESS_LOG, MINERU_API_SHUTDOWN_ON_STDIN_EOF,
// MINERU_API_MAX_CONCURRENT_REQUESTS (default 3; not a
// positive integer: the start fails), MINERU_PROCESSING_WINDOW_SIZE (default 64 pages per window; the
// page bar moves once per window), MINERU_LOCAL_API_STARTUP_TIMEOUT_SECONDS (default 300).
#include <httplib.h>  // first: it brings winsock2.h, which must come before windows.h
#include <archive.h>
#include <archive_entry.h>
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

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "platform/process.hpp"
#include "../common/simple_pdf.hpp"

namespace fs = std::filesystem;
using inkfold::Json;

namespace {

constexpr const char* kVersion = "3.4.4";  // mineru/version.py:1
constexpr int kProtocolVersion = 2;        // mineru/cli/api_protocol.py:2

// ---------------------------------------------------------------------------------------------
// Small helpers

std::string env(const char* name, const std::string& fallback = "") {
  const char* v = std::getenv(name);
  return v != nullptr ? v : fallback;
}

long envNumber(const char* name, long fallback = 0) {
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

// ---------------------------------------------------------------------------------------------
// Page text of a PDF

#ifdef _WIN32
bool readPages(const fs::path& path, std::vector<std::string>* pages, std::string* error) {
  return inkfold::tools::readSimplePdfPages(readFile(path), pages, error);
}
#else
// pdftotext ends every page with a form feed.
bool readPages(const fs::path& path, std::vector<std::string>* pages, std::string* error) {
  auto tool = inkfold::lookPath("pdftotext");
  if (!tool) {
    *error = tool.error().message();
    return false;
  }
  inkfold::ProcessLaunch launch;
  launch.program = *tool;
  launch.args = {"-enc", "UTF-8", toUtf8(path), "-"};
  std::string out;
  auto st = inkfold::runProcess(inkfold::Context::background(), launch, [&](std::string_view b) { out.append(b); });
  if (!st) {
    *error = "pdftotext: " + st.error().message();
    return false;
  }
  size_t start = 0;
  for (size_t ff = out.find('\f'); ff != std::string::npos; ff = out.find('\f', start)) {
    std::string text = out.substr(start, ff - start);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    pages->push_back(text);
    start = ff + 1;
  }
  if (pages->empty()) {
    *error = "no pages";
    return false;
  }
  return true;
}
#endif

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

// ---------------------------------------------------------------------------------------------
// Zip archives (libarchive)

bool writeZip(const fs::path& zipPath, const fs::path& root, std::string* error) {
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), archive_write_free);
  archive_write_set_format_zip(a.get());
  if (archive_write_open_filename(a.get(), toUtf8(zipPath).c_str()) != ARCHIVE_OK) {
    *error = archive_error_string(a.get());
    return false;
  }
  std::vector<fs::path> entries;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // The uploads beside the results are not part of a result (mineru/cli/fast_api.py:484-492).
    if (*fs::relative(e.path(), root).begin() != "uploads") entries.push_back(e.path());
  }
  std::sort(entries.begin(), entries.end());
  for (const auto& p : entries) {
    std::string name = toUtf8(fs::relative(p, root));
    std::replace(name.begin(), name.end(), '\\', '/');
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
    bool dir = fs::is_directory(p);
    archive_entry_set_pathname_utf8(entry.get(), (dir ? name + "/" : name).c_str());
    archive_entry_set_filetype(entry.get(), dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(entry.get(), dir ? 0755 : 0644);
    std::string data = dir ? std::string() : readFile(p);
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(data.size()));
    if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK ||
        (!data.empty() && archive_write_data(a.get(), data.data(), data.size()) < 0)) {
      *error = archive_error_string(a.get());
      return false;
    }
  }
  if (envNumber("MINERU_EMU_RESULT_ESCAPE") == 1) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
    const std::string data = "outside\n";
    archive_entry_set_pathname_utf8(entry.get(), "../escaped.txt");
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(data.size()));
    if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK ||
        archive_write_data(a.get(), data.data(), data.size()) < 0) {
      *error = archive_error_string(a.get());
      return false;
    }
  }
  if (archive_write_close(a.get()) != ARCHIVE_OK) {
    *error = archive_error_string(a.get());
    return false;
  }
  return true;
}

// Unpacks a result zip into the output folder, refusing entries that would leave it
// (mineru/cli/api_client.py:1042-1065).
bool extractZip(const std::string& zip, const fs::path& outDir, std::string* error) {
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  archive_read_support_format_zip(a.get());
  if (archive_read_open_memory(a.get(), zip.data(), zip.size()) != ARCHIVE_OK) {
    *error = archive_error_string(a.get());
    return false;
  }
  fs::create_directories(outDir);
  archive_entry* entry = nullptr;
  int rc;
  while ((rc = archive_read_next_header(a.get(), &entry)) == ARCHIVE_OK) {
    const char* raw = archive_entry_pathname_utf8(entry);
    std::string name = raw != nullptr ? raw : archive_entry_pathname(entry);
    fs::path rel = fromUtf8(name);
    bool unsafe = name.empty() || name[0] == '/' || rel.has_root_path();
    for (const auto& part : rel) unsafe = unsafe || part == "..";
    if (unsafe) {
      *error = "Refusing to extract unsafe ZIP entry: " + name;
      return false;
    }
    fs::path target = outDir / rel;
    if (archive_entry_filetype(entry) == AE_IFDIR) {
      fs::create_directories(target);
      continue;
    }
    fs::create_directories(target.parent_path());
    std::string data;
    char buf[65536];
    la_ssize_t n;
    while ((n = archive_read_data(a.get(), buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
    if (n < 0 || !writeFile(target, data)) {
      *error = "cannot write " + toUtf8(target);
      return false;
    }
  }
  if (rc != ARCHIVE_EOF) {
    *error = archive_error_string(a.get());
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Click's help and usage errors (click 8: HelpFormatter width 78, first column at most 30 wide)

struct HelpRow {
  std::string first, help;
};

// textwrap-style filling of one paragraph; "\b" paragraphs keep their lines as written.
std::vector<std::string> wrapHelp(const std::string& text, size_t width) {
  std::vector<std::string> out;
  std::vector<std::string> paragraphs;
  size_t start = 0;
  while (true) {
    size_t at = text.find("\n\n", start);
    paragraphs.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 2;
  }
  for (size_t p = 0; p < paragraphs.size(); ++p) {
    if (p > 0) out.push_back("");
    const std::string& para = paragraphs[p];
    if (para.rfind("\b\n", 0) == 0) {
      std::istringstream lines(para.substr(2));
      for (std::string line; std::getline(lines, line);) out.push_back(line);
      continue;
    }
    // Runs of spaces inside a line are kept ("help  [required]"); a line break replaces them.
    std::string line, gap;
    for (size_t i = 0; i < para.size();) {
      size_t end = para.find_first_of(" \n", i);
      if (end == i) {
        gap += ' ';
        ++i;
        continue;
      }
      if (end == std::string::npos) end = para.size();
      std::string w = para.substr(i, end - i);
      i = end;
      if (!line.empty() && line.size() + gap.size() + w.size() > width) {
        out.push_back(line);
        line.clear();
      }
      line += (line.empty() ? "" : (gap.empty() ? " " : gap)) + w;
      gap.clear();
    }
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

std::string formatHelp(const std::string& usage, const std::vector<HelpRow>& rows) {
  const size_t indent = 2, colMax = 30, spacing = 2, width = 78;
  size_t widest = 0;
  for (const auto& r : rows) widest = std::max(widest, r.first.size());
  size_t firstCol = std::min(widest, colMax) + spacing;
  std::string out = "Usage: " + usage + "\n\nOptions:\n";
  for (const auto& r : rows) {
    out += std::string(indent, ' ') + r.first;
    if (r.first.size() <= firstCol - spacing) {
      out += std::string(firstCol - r.first.size(), ' ');
    } else {
      out += "\n" + std::string(firstCol + indent, ' ');
    }
    auto lines = wrapHelp(r.help, std::max<size_t>(width - firstCol - 2, 10));
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) out += lines[i].empty() ? "" : std::string(firstCol + indent, ' ');
      out += lines[i] + "\n";
    }
  }
  return out;
}

std::string joined(const std::vector<std::string>& items, const std::string& sep) {
  std::string s;
  for (size_t i = 0; i < items.size(); ++i) s += (i > 0 ? sep : "") + items[i];
  return s;
}

// The options of `mineru`, in the order of their decorators (mineru/cli/client.py:1037-1184).
std::string mineruHelp() {
  const std::vector<std::string> langs = {"ch", "ch_server", "korean", "ta", "te", "ka", "th", "el",
                                          "arabic", "east_slavic", "cyrillic", "devanagari"};  // mineru/utils/ocr_language.py:3-16
  std::vector<HelpRow> rows = {
      {"-v, --version", "display the version and exit"},
      {"-p, --path PATH", "local filepath or directory. support pdf, image, docx, pptx, xlsx files  [required]"},
      {"-o, --output PATH", "output local directory  [required]"},
      {"--api-url TEXT",
       "MinerU FastAPI base URL. If omitted, mineru starts a temporary local mineru-api service."},
      {"-m, --method [auto|txt|ocr]",
       "\b\nthe method for parsing pdf:\n  auto: Automatically determine the method based on the file type.\n"
       "  txt: Use text extraction method.\n  ocr: Use OCR method for image-based PDFs.\n"
       "Without method specified, 'auto' will be used by default.\n"
       "Adapted only for the case where the backend is set to 'pipeline' and 'hybrid-*'."},
      {"-b, --backend [" + joined(kBackends, "|") + "]",
       "\b\nthe backend for parsing pdf:\n  pipeline: More general.\n"
       "  vlm-engine: High accuracy via local computing power.\n"
       "  vlm-http-client: High accuracy via remote computing power(client suitable for openai-compatible servers).\n"
       "  hybrid-engine: Next-generation high accuracy solution via local computing power.\n"
       "  hybrid-http-client: High accuracy but requires a little local computing power(client suitable for "
       "openai-compatible servers).\nWithout backend specified, hybrid-engine will be used by default."},
      {"--effort [medium|high]",
       "\b\nHybrid parsing effort:\n  medium: Faster parsing for most documents, balancing accuracy and efficiency. "
       "Image/chart analysis is disabled.\n  high: Higher-accuracy parsing with image/chart analysis support, which "
       "may take longer.\nWithout effort specified, medium will be used by default.\n"
       "Adapted only for the case where the backend is set to 'hybrid-*'."},
      {"-l, --lang [" + joined(langs, "|") + "]",
       "Input the languages in the pdf (if known) to improve OCR accuracy. Without languages specified, 'ch' will "
       "be used by default. Specify document language (improves OCR accuracy, pipeline backend only)."},
      {"-u, --url TEXT",
       "When the backend is `<vlm/hybrid>-http-client`, you need to specify the server_url, for "
       "example:`http://127.0.0.1:30000`"},
      {"-s, --start INTEGER", "The starting page for PDF parsing, beginning from 0."},
      {"-e, --end INTEGER", "The ending page for PDF parsing, beginning from 0."},
      {"-f, --formula BOOLEAN", "Enable formula parsing. Default is True."},
      {"-t, --table BOOLEAN", "Enable table parsing. Default is True."},
      {"--image-analysis BOOLEAN",
       "Enable image/chart analysis for VLM and hybrid backends. Hybrid medium effort automatically disables "
       "image/chart analysis. Default is True."},
      {"--client-side-output-generation BOOLEAN",
       "Generate markdown and content lists locally from server-returned middle json, images, and original files."},
      {"--help", "Show this message and exit."},
  };
  return formatHelp("mineru [OPTIONS]", rows);
}

// mineru/cli/fast_api.py:1395-1416
std::string mineruApiHelp() {
  std::vector<HelpRow> rows = {
      {"--host TEXT", "Server host (default: 127.0.0.1)"},
      {"--port INTEGER", "Server port (default: 8000)"},
      {"--reload", "Enable auto-reload (development mode)"},
      {"--allow-public-http-client",
       "Allow *-http-client backends and server_url even when binding the API to 0.0.0.0 or ::."},
      {"--enable-vlm-preload BOOLEAN", "Preload the local VLM model during mineru-api startup."},
      {"--help", "Show this message and exit."},
  };
  return formatHelp("mineru-api [OPTIONS]", rows);
}

// click.UsageError / BadParameter as click prints them: exit status 2.
int usageError(const std::string& prog, const std::string& message) {
  errWrite("Usage: " + prog + " [OPTIONS]\nTry '" + prog + " --help' for help.\n\nError: " + message + "\n");
  return 2;
}

// click.ClickException: exit status 1.
int clickError(const std::string& message) {
  errWrite("Error: " + message + "\n");
  return 1;
}

// MINERU_API_MAX_CONCURRENT_REQUESTS (mineru/utils/config_reader.py:172-192): unset means 3; anything
// but a positive integer is a ValueError.
std::optional<long> maxConcurrentRequests(std::string* error) {
  std::string value = env("MINERU_API_MAX_CONCURRENT_REQUESTS");
  const char* set = std::getenv("MINERU_API_MAX_CONCURRENT_REQUESTS");
  if (set == nullptr) return 3;
  std::string trimmed = value;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.pop_back();
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) trimmed.erase(0, 1);
  char* end = nullptr;
  long n = trimmed.empty() ? 0 : std::strtol(trimmed.c_str(), &end, 10);
  if (trimmed.empty() || *end != '\0' || n <= 0) {
    *error = "ValueError: Invalid MINERU_API_MAX_CONCURRENT_REQUESTS value: " + value + ". Expected a positive integer.";
    return std::nullopt;
  }
  return n;
}

long processingWindowSize() {
  long n = envNumber("MINERU_PROCESSING_WINDOW_SIZE", 64);
  return std::max(1L, n);
}

// ---------------------------------------------------------------------------------------------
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
// The service (mineru/cli/fast_api.py)

struct Task {
  std::string id, status = "pending", backend, method, createdAt, error;
  std::optional<std::string> startedAt, completedAt;
  std::vector<std::string> fileNames;
  std::vector<fs::path> uploads;
  long startPage = 0, endPage = 99999;
  fs::path outputDir;
};

class Service {
 public:
  Service(long maxConcurrent, Json modelConfig, fs::path outputRoot)
      : maxConcurrent_(maxConcurrent), modelConfig_(std::move(modelConfig)), outputRoot_(std::move(outputRoot)) {}

  void loadModels() {
    long ms = envNumber("MINERU_EMU_MODEL_LOAD_MS");
    if (ms > 0) {  // a message of the emulator's own, in the service's style
      logLine("INFO", "mineru.cli.fast_api:startup_app_state:188", "Loading models, this may take a while...");
      sleepMs(ms);
    }
    ready_ = true;
  }

  void routes(httplib::Server& server) {
    server.Get("/health", [this](const httplib::Request&, httplib::Response& res) { health(res); });
    server.Post("/tasks", [this](const httplib::Request& req, httplib::Response& res) { submit(req, res); });
    server.Get(R"(/tasks/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
      // A status query waits behind the event loop while the models load at a cold start; MinerU's
      // client retries such time-outs (mineru/cli/api_client.py:946-957).
      if (slowPollsLeft_.fetch_sub(1) > 0) sleepMs(envNumber("MINERU_EMU_SLOW_POLL_MS", 2000));
      auto task = find(req.matches[1]);
      if (!task) return notFound(res, "Task not found");
      std::lock_guard lock(mu_);
      res.set_content(statusPayload(*task, req).dump(), "application/json");
    });
    server.Get(R"(/tasks/([^/]+)/result)", [this](const httplib::Request& req, httplib::Response& res) {
      result(req, res);
    });
    // FastAPI answers 404 for a path no route has, and 405 for a route asked with another method.
    auto other = [](const httplib::Request& req, httplib::Response& res) {
      static const std::vector<std::pair<std::string, std::string>> known = {
          {"GET", "/health"}, {"POST", "/tasks"}, {"GET", "/tasks/[^/]+"}, {"GET", "/tasks/[^/]+/result"},
          {"POST", "/file_parse"}};
      bool pathKnown = false;
      for (const auto& [method, pattern] : known) {
        if (std::regex_match(req.path, std::regex(pattern))) pathKnown = true;
      }
      res.status = pathKnown ? 405 : 404;
      res.set_content(pathKnown ? R"({"detail":"Method Not Allowed"})" : R"({"detail":"Not Found"})",
                      "application/json");
    };
    server.Get(".*", other);
    server.Post(".*", other);
    server.Put(".*", other);
    server.Delete(".*", other);
    server.Patch(".*", other);
  }

 private:
  static void notFound(httplib::Response& res, const std::string& detail) {
    res.status = 404;
    res.set_content(Json{{"detail", detail}}.dump(), "application/json");
  }

  std::shared_ptr<Task> find(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = tasks_.find(id);
    return it == tasks_.end() ? nullptr : it->second;
  }

  // mineru/cli/fast_api.py:1352-1392
  void health(httplib::Response& res) {
    Json j;
    if (ready_ && flapsLeft_.load() > 0) {
      long n = flapsLeft_.fetch_sub(1) - 1;
      switch (n % 3) {
        case 0:
          res.status = 503;
          res.set_content(R"({"status":"unhealthy","version":"3.4.4","error":"flapping"})", "application/json");
          return;
        case 1:
          res.set_content("<html>Bad Gateway</html>", "text/html");
          return;
        default:
          res.set_content(R"({"status":"starting","version":"3.4.4"})", "application/json");
          return;
      }
    }
    if (!ready_) {
      res.status = 503;
      j["status"] = "unhealthy";
      j["version"] = kVersion;
      j["error"] = "Task manager is not initialized";
    } else {
      std::lock_guard lock(mu_);
      std::map<std::string, int> counts;
      for (const auto& [id, t] : tasks_) counts[t->status]++;
      j["status"] = "healthy";
      j["version"] = kVersion;
      j["protocol_version"] = kProtocolVersion;
      j["queued_tasks"] = counts["pending"];
      j["processing_tasks"] = counts["processing"];
      j["completed_tasks"] = counts["completed"];
      j["failed_tasks"] = counts["failed"];
      j["max_concurrent_requests"] = maxConcurrent_;
      j["processing_window_size"] = processingWindowSize();
      j["task_retention_seconds"] = 86400;
      j["task_cleanup_interval_seconds"] = 300;
    }
    res.set_content(j.dump(), "application/json");
  }

  // mineru/cli/fast_api.py:173-196
  static Json statusPayload(const Task& t, const httplib::Request& req) {
    std::string base = "http://" + req.get_header_value("Host");
    Json j;
    j["task_id"] = t.id;
    j["status"] = t.status;
    j["backend"] = t.backend;
    j["file_names"] = t.fileNames;
    j["created_at"] = t.createdAt;
    j["started_at"] = t.startedAt ? Json(*t.startedAt) : Json(nullptr);
    j["completed_at"] = t.completedAt ? Json(*t.completedAt) : Json(nullptr);
    j["error"] = t.error.empty() ? Json(nullptr) : Json(t.error);
    j["status_url"] = base + "/tasks/" + t.id;
    j["result_url"] = base + "/tasks/" + t.id + "/result";
    return j;
  }

  void submit(const httplib::Request& req, httplib::Response& res) {
    auto field = [&](const std::string& name, const std::string& fallback) {
      return req.has_file(name) ? req.get_file_value(name).content : fallback;
    };
    auto task = std::make_shared<Task>();
    auto backend = normalizeBackend(field("backend", "hybrid-engine"));
    if (!backend) {
      res.status = 400;
      res.set_content(Json{{"detail", "Invalid backend. Allowed values: " + joined(kBackends, ", ")}}.dump(),
                      "application/json");
      return;
    }
    task->backend = *backend;
    task->method = field("parse_method", "auto");
    task->startPage = std::strtol(field("start_page_id", "0").c_str(), nullptr, 10);
    task->endPage = std::strtol(field("end_page_id", "99999").c_str(), nullptr, 10);
    task->createdAt = nowIso();
    {
      std::lock_guard lock(mu_);
      task->id = "emu-" + std::to_string(ownPid()) + "-" + std::to_string(++counter_);
    }
    // The uploads lie in the task's own folder (mineru/cli/fast_api.py:868-874, 880-886).
    task->outputDir = outputRoot_ / task->id;
    fs::path uploadDir = task->outputDir / "uploads";
    fs::create_directories(uploadDir);
    for (auto it = req.files.begin(); it != req.files.end(); ++it) {
      if (it->first != "files") continue;
      fs::path name = fromUtf8(it->second.filename).filename();
      fs::path saved = uploadDir / name;
      writeFile(saved, it->second.content);
      task->uploads.push_back(saved);
      task->fileNames.push_back(toUtf8(name.stem()));
    }
    if (task->uploads.empty()) {
      res.status = 400;
      res.set_content(R"({"detail":"No files provided"})", "application/json");
      return;
    }
    {
      std::lock_guard lock(mu_);
      tasks_[task->id] = task;
    }
    std::thread([this, task] { run(task); }).detach();
    Json j = statusPayload(*task, req);
    j["message"] = "Task submitted successfully";
    res.status = 202;
    res.set_content(j.dump(), "application/json");
  }

  void result(const httplib::Request& req, httplib::Response& res) {
    auto task = find(req.matches[1]);
    if (!task) return notFound(res, "Task not found");
    std::unique_lock lock(mu_);
    if (task->status == "pending" || task->status == "processing" || task->status == "failed") {
      bool failed = task->status == "failed";
      Json j = statusPayload(*task, req);
      j["message"] = failed ? "Task execution failed" : "Task result is not ready yet";
      res.status = failed ? 409 : 202;
      res.set_content(j.dump(), "application/json");
      return;
    }
    lock.unlock();
    // The whole zip is built before the answer's headers go out (mineru/cli/fast_api.py:618-660).
    sleepMs(envNumber("MINERU_EMU_RESULT_ZIP_MS"));
    fs::path zipPath = outputRoot_ / (task->id + ".zip");
    std::string error;
    if (!writeZip(zipPath, task->outputDir, &error)) {
      res.status = 500;
      res.set_content(Json{{"detail", error}}.dump(), "application/json");
      return;
    }
    res.set_content(readFile(zipPath), "application/zip");
    res.set_header("Content-Disposition", "attachment; filename=\"" + task->id + ".zip\"");
    fs::remove(zipPath);
  }

  void finish(const std::shared_ptr<Task>& task, const std::string& error) {
    std::lock_guard lock(mu_);
    task->status = error.empty() ? "completed" : "failed";
    task->error = error;
    task->completedAt = nowIso();
  }

  // One task: wait for a request slot, then parse every document (mineru/cli/fast_api.py:1140-1160).
  void run(std::shared_ptr<Task> task) {
    {
      std::unique_lock lock(mu_);
      slotFree_.wait(lock, [&] { return ready_ && running_ < maxConcurrent_; });
      ++running_;
      task->status = "processing";
      task->startedAt = nowIso();
    }
    std::string error;
    for (size_t i = 0; i < task->uploads.size() && error.empty(); ++i) {
      error = parseDocument(*task, task->uploads[i], task->fileNames[i]);
    }
    {
      std::lock_guard lock(mu_);
      --running_;
    }
    slotFree_.notify_all();
    if (!error.empty()) {
      size_t colon = error.find(": ");
      std::string message = colon == std::string::npos ? error : error.substr(colon + 2);
      finish(task, message);
    } else {
      finish(task, "");
    }
  }

  // The model engine takes the service's unknown options as keyword arguments
  // (mineru/utils/cli_parser.py:25-52, mineru/cli/fast_api.py:1427-1433); vLLM's engine arguments
  // refuse a keyword they do not know (mineru/backend/vlm/vlm_analyze.py:142, 174; lmdeploy: 204).
  std::string engineInitError() const {
    static const std::vector<std::string> engineKeys = {
        "gpu_memory_utilization", "tensor_parallel_size", "data_parallel_size", "max_model_len", "enforce_eager",
        "dtype", "model", "max_num_seqs", "compilation_config", "swap_space", "block_size", "seed"};
    for (auto it = modelConfig_.begin(); it != modelConfig_.end(); ++it) {
      if (std::find(engineKeys.begin(), engineKeys.end(), it.key()) == engineKeys.end()) {
        return "TypeError: AsyncEngineArgs.__init__() got an unexpected keyword argument '" + it.key() + "'";
      }
    }
    return "";
  }

  void logFailure(const Task& task, const std::vector<std::string>& frames, const std::string& last) {
    logLine("ERROR", "mineru.cli.fast_api:_run_task_with_tracking:1154",
            "Async task failed: " + task.id + "\n" + traceback(frames, last));
  }

  // Returns "" or the exception line ("Type: message").
  std::string parseDocument(Task& task, const fs::path& input, const std::string& stem) {
    const bool pipeline = task.backend.starts_with("pipeline");
    const std::string where = pipeline ? "mineru.backend.pipeline.pipeline_analyze:doc_analyze_streaming"
                                       : (task.backend.starts_with("vlm") ? "mineru.backend.vlm.vlm_analyze:doc_analyze"
                                                                          : "mineru.backend.hybrid.hybrid_analyze:doc_analyze");
    if (!pipeline && !task.backend.ends_with("http-client")) {
      std::string err = engineInitError();
      if (!err.empty()) {
        logFailure(task,
                   {"  File \"mineru/cli/fast_api.py\", line 1144, in _run_task_with_tracking\n    await self._run_task(task)",
                    "  File \"mineru/backend/vlm/vlm_analyze.py\", line 174, in get_model\n"
                    "    vllm_async_llm = AsyncLLM.from_engine_args(AsyncEngineArgs(**kwargs))\n"
                    "                                               ^^^^^^^^^^^^^^^^^^^^^^^^^"},
                   err);
        return err;
      }
    }
    if (lowerExt(input) != ".pdf") {
      std::string err = "ValueError: the emulator reads PDF documents only: " + toUtf8(input.filename());
      logFailure(task, {"  File \"mineru/cli/fast_api.py\", line 1144, in _run_task_with_tracking"}, err);
      return err;
    }
    std::vector<std::string> pages;
    std::string readError;
    if (!readPages(input, &pages, &readError)) {
      std::string err = "RuntimeError: cannot read PDF: " + readError;
      logFailure(task, {"  File \"mineru/cli/fast_api.py\", line 1144, in _run_task_with_tracking"}, err);
      return err;
    }
    long count = static_cast<long>(pages.size());
    long first = std::max(0L, task.startPage), last = std::min(task.endPage, count - 1);
    if (first > last) {
      std::string err = "ValueError: page range is empty";
      logFailure(task, {"  File \"mineru/cli/fast_api.py\", line 1144, in _run_task_with_tracking"}, err);
      return err;
    }
    loadModelsInFirstTask();
    long total = last - first + 1, window = processingWindowSize(), windows = (total + window - 1) / window;
    long delay = envNumber("MINERU_EMU_PAGE_DELAY_MS");
    long oomAfter = envNumber("MINERU_EMU_OOM_AFTER_BYTES");
    auto started = std::chrono::steady_clock::now();
    auto elapsed = [&] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    };
    bool barOpen = false;
    long done = 0;
    for (long w = 0; w < windows; ++w) {
      long a = w * window, b = std::min(total, a + window) - 1;
      // mineru/backend/pipeline/pipeline_analyze.py:264-268, vlm_analyze.py:473-477, hybrid_analyze.py:954-958
      if (pipeline) {
        logLine("INFO", where + ":264",
                "Pipeline processing window batch " + std::to_string(w + 1) + "/" + std::to_string(windows) + ": " +
                    std::to_string(b + 1) + "/" + std::to_string(total) + " pages, batch_pages=" +
                    std::to_string(b - a + 1) + ", doc_slices=doc0:" + std::to_string(a + 1) + "-" +
                    std::to_string(b + 1));
      } else {
        logLine("INFO", where + (task.backend.starts_with("vlm") ? ":473" : ":954"),
                std::string(task.backend.starts_with("vlm") ? "VLM" : "Hybrid") + " processing window " +
                    std::to_string(w + 1) + "/" + std::to_string(windows) + ": pages " + std::to_string(a + 1) + "-" +
                    std::to_string(b + 1) + "/" + std::to_string(total) + " (" + std::to_string(b - a + 1) +
                    " pages)");
      }
      if (oomAfter > 0) {
        // Model bars redrawn without a line feed, then the allocation that does not fit.
        long written = 0;
        for (long n = 0; written < oomAfter; ++n) {
          std::string redraw = "\r" + barText("Layout Predict", n % 1000, 1000, 1.0 + static_cast<double>(n) / 1000);
          errWrite(redraw);
          written += static_cast<long>(redraw.size());
        }
        // The bar is still open when the exception is logged: no line feed before the traceback.
        std::string err =
            "torch.OutOfMemoryError: CUDA out of memory. Tried to allocate 2.00 GiB. GPU 0 has a total capacity of "
            "23.65 GiB of which 1.12 GiB is free. Including non-PyTorch memory, this process has 22.51 GiB memory in "
            "use. Of the allocated memory 20.87 GiB is allocated by PyTorch, and 1.19 GiB is reserved by PyTorch but "
            "unallocated.";
        logFailure(task,
                   {"  File \"mineru/cli/fast_api.py\", line 1144, in _run_task_with_tracking\n    await self._run_task(task)",
                    "  File \"torch/nn/modules/module.py\", line 1751, in _wrapped_call_impl\n"
                    "    return self._call_impl(*args, **kwargs)"},
                   err);
        return err;
      }
      sleepMs(delay * (b - a + 1));
      done = b + 1;
      // pipeline_analyze.py:277, vlm_analyze.py:485, hybrid_analyze.py:1044: the bar appears after the
      // first window and moves once per window.
      if (!barOpen) {
        errWrite("\r" + barText("Processing pages", 0, total, 0));
        barOpen = true;
      }
      errWrite("\r" + barText("Processing pages", done, total, elapsed()));
    }
    errWrite("\n");
    writeOutputs(task, input, stem, pages, first, last);
    return "";
  }

  // The files of one document (mineru/cli/common.py:186-191, 314-346); the page images and the
  // layout drawings are not made here.
  void writeOutputs(const Task& task, const fs::path& input, const std::string& stem,
                    const std::vector<std::string>& pages, long first, long last) {
    fs::path dir = task.outputDir / fromUtf8(stem) / parseSubdir(task.backend, task.method);
    fs::create_directories(dir / "images");
    Json contentList = Json::array(), v2 = Json::array(), middlePages = Json::array(), model = Json::array();
    std::string markdown;
    for (long p = first; p <= last; ++p) {
      const std::string& text = pages[static_cast<size_t>(p)];
      contentList.push_back({{"type", "text"}, {"text", text}, {"page_idx", p - first}});
      v2.push_back(Json::array({Json{{"type", "paragraph"},
                                     {"content", {{"paragraph_content", Json::array({{{"type", "text"}, {"content", text}}})}}}}}));
      middlePages.push_back({{"page_idx", p - first}, {"para_blocks", Json::array({{{"type", "text"}, {"text", text}}})}});
      model.push_back(Json::array({{{"type", "text"}, {"bbox", {0, 0, 1, 1}}, {"content", text}}}));
      markdown += text + "\n\n";
    }
    Json middle = {{"pdf_info", middlePages}, {"_backend", task.backend}, {"_version_name", kVersion}};
    writeFile(dir / fromUtf8(stem + ".md"), markdown);
    writeFile(dir / fromUtf8(stem + "_content_list.json"), contentList.dump(4));
    writeFile(dir / fromUtf8(stem + "_content_list_v2.json"), v2.dump(4));
    writeFile(dir / fromUtf8(stem + "_middle.json"), middle.dump(4));
    writeFile(dir / fromUtf8(stem + "_model.json"), model.dump(4));
    fs::copy_file(input, dir / fromUtf8(stem + "_origin.pdf"), fs::copy_options::overwrite_existing);
  }

  long maxConcurrent_;
  Json modelConfig_;
  fs::path outputRoot_;
  std::atomic<bool> ready_{false};
  std::atomic<long> flapsLeft_{envNumber("MINERU_EMU_HEALTH_FLAPS")};
  std::atomic<long> slowPollsLeft_{envNumber("MINERU_EMU_SLOW_POLLS")};
  std::mutex mu_;
  std::condition_variable slotFree_;
  long running_ = 0, counter_ = 0;
  std::map<std::string, std::shared_ptr<Task>> tasks_;
};

// Unknown options become keyword arguments of the model engine (mineru/utils/cli_parser.py:25-52).
Json parseUnknownArgs(const std::vector<std::string>& args) {
  Json kwargs = Json::object();
  for (size_t i = 0; i < args.size(); ++i) {
    if (!args[i].starts_with("--")) continue;
    std::string raw = args[i].substr(2), name, value;
    bool hasValue = false;
    if (size_t eq = raw.find('='); eq != std::string::npos) {
      name = raw.substr(0, eq);
      value = raw.substr(eq + 1);
      hasValue = true;
    } else {
      name = raw;
      if (i + 1 < args.size() && !args[i + 1].starts_with("--")) {
        value = args[++i];
        hasValue = true;
      }
    }
    std::replace(name.begin(), name.end(), '-', '_');
    kwargs[name] = hasValue ? Json(value) : Json(true);
  }
  return kwargs;
}

#ifndef _WIN32
std::atomic<bool> g_stubbornTerm{false};
#endif

// MinerU's reading of a switch (mineru/cli/fast_api.py:100-104).
bool flagEnabled(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return false;
  std::string v = value;
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

bool stdinIsPipe() {
#ifdef _WIN32
  return GetFileType(GetStdHandle(STD_INPUT_HANDLE)) == FILE_TYPE_PIPE;
#else
  struct stat st {};
  return fstat(0, &st) == 0 && S_ISFIFO(st.st_mode);
#endif
}

// `mineru-api` (mineru/cli/fast_api.py:1395-1470).
int apiMain(const std::vector<std::string>& args) {
  std::string host = "127.0.0.1";
  long port = 8000;
  std::vector<std::string> unknown;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help") {
      std::cout << mineruApiHelp() << std::flush;
      return 0;
    }
    auto value = [&](const std::string& opt) -> std::optional<std::string> {
      if (a == opt) return i + 1 < args.size() ? std::optional(args[++i]) : std::nullopt;
      if (a.starts_with(opt + "=")) return a.substr(opt.size() + 1);
      return std::nullopt;
    };
    if (a == "--host" || a.starts_with("--host=")) {
      auto v = value("--host");
      if (!v) return usageError("mineru-api", "Option '--host' requires an argument.");
      host = *v;
    } else if (a == "--port" || a.starts_with("--port=")) {
      auto v = value("--port");
      if (!v) return usageError("mineru-api", "Option '--port' requires an argument.");
      char* end = nullptr;
      port = std::strtol(v->c_str(), &end, 10);
      if (v->empty() || *end != '\0') {
        return usageError("mineru-api", "Invalid value for '--port': '" + *v + "' is not a valid integer.");
      }
    } else if (a == "--reload" || a == "--allow-public-http-client") {
    } else if (a == "--enable-vlm-preload" || a.starts_with("--enable-vlm-preload=")) {
      value("--enable-vlm-preload");
    } else {
      unknown.push_back(a);
    }
  }
  // The app is made when the module is imported (mineru/cli/fast_api.py:223-236), which reads the
  // concurrency limit: a bad value ends the start with the ValueError.
  std::string error;
  auto limit = maxConcurrentRequests(&error);
  if (!limit) {
    errWrite(traceback({"  File \"mineru/cli/fast_api.py\", line 1195, in <module>\n    app = create_app()",
                        "  File \"mineru/cli/fast_api.py\", line 228, in create_app\n"
                        "    max_concurrent_requests = read_max_concurrent_requests(",
                        "  File \"mineru/utils/config_reader.py\", line 188, in get_max_concurrent_requests\n"
                        "    raise ValueError("},
                       error) + "\n");
    return 1;
  }
  logLine("INFO", "mineru.cli.fast_api:create_app:236", "Request concurrency limited to " + std::to_string(*limit));

  int stubborn = static_cast<int>(envNumber("MINERU_EMU_SERVICE_STUBBORN"));
  std::string pidFile = env("MINERU_EMU_SERVICE_PID_FILE");
  if (!pidFile.empty()) writeFile(fromUtf8(pidFile), std::to_string(ownPid()) + "\n");

  // MINERU_API_OUTPUT_ROOT, else "./output" in the working folder (mineru/cli/fast_api.py:87, 337-340).
  const char* rootSet = std::getenv("MINERU_API_OUTPUT_ROOT");
  fs::path outputRoot = fs::absolute(rootSet != nullptr ? fromUtf8(rootSet) : fs::path("output"));
  fs::create_directories(outputRoot);
  // uvicorn's access log, a line per request, unless switched off (mineru/cli/fast_api.py:100-104, 1447).
  const bool accessLog = !flagEnabled("MINERU_API_DISABLE_ACCESS_LOG");
  if (std::string envFile = env("MINERU_EMU_SERVICE_ENV_FILE"); !envFile.empty()) {
    Json started = {{"cwd", toUtf8(fs::current_path())},
                    {"output_root", toUtf8(outputRoot)},
                    {"access_log", accessLog},
                    {"stdin_eof_watch", flagEnabled("MINERU_API_SHUTDOWN_ON_STDIN_EOF")},
                    {"stdin_pipe", stdinIsPipe()}};
    writeFile(fromUtf8(envFile), started.dump());
  }
  Service service(*limit, parseUnknownArgs(unknown), outputRoot);
  httplib::Server server;
  service.routes(server);
  if (accessLog) {
    server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
      errWrite("INFO:     " + req.remote_addr + ":" + std::to_string(req.remote_port) + " - \"" + req.method + " " +
               req.target + " HTTP/1.1\" " + std::to_string(res.status) + "\n");
    });
  }

  outLine("Start MinerU FastAPI Service: http://" + host + ":" + std::to_string(port));
  outLine("API documentation: http://" + host + ":" + std::to_string(port) + "/docs");
  errWrite("INFO:     Started server process [" + std::to_string(ownPid()) + "]\n");
  errWrite("INFO:     Waiting for application startup.\n");

#ifndef _WIN32
  // uvicorn ends gracefully on SIGINT and SIGTERM; the stubborn switch makes it deaf to them.
  static httplib::Server* g_server = &server;
  static std::atomic<bool> stop{false};
  struct sigaction sa{};
  sa.sa_handler = [](int) { stop = true; };
  sigemptyset(&sa.sa_mask);
  if (stubborn >= 1) {
    signal(SIGINT, SIG_IGN);
  } else {
    sigaction(SIGINT, &sa, nullptr);
  }
  if (stubborn >= 2) {
    signal(SIGTERM, SIG_IGN);
  } else {
    sigaction(SIGTERM, &sa, nullptr);
  }
  std::thread([] {
    while (!stop) sleepMs(50);
    while (true) {  // also when the stop comes before the server listens
      g_server->stop();
      sleepMs(50);
    }
  }).detach();
  // The temporary service stops when the CLI closes its standard input
  // (mineru/cli/fast_api.py:114-131, set by mineru/cli/api_client.py:400-401).
  if (env("MINERU_API_SHUTDOWN_ON_STDIN_EOF") == "1" && stubborn < 2) {
    std::thread([] {
      char buf[256];
      while (true) {
        ssize_t n = read(0, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EINTR)) break;
      }
      stop = true;
    }).detach();
  }
#else
  (void)stubborn;
#endif

  std::thread loader([&] {
    service.loadModels();
    errWrite("INFO:     Application startup complete.\n");
  });
  if (!server.bind_to_port(host, static_cast<int>(port))) {
    errWrite("ERROR:    [Errno 98] error while attempting to bind on address ('" + host + "', " +
             std::to_string(port) + "): address already in use\n");
    loader.join();
    return 1;
  }
  errWrite("INFO:     Uvicorn running on http://" + host + ":" + std::to_string(port) + " (Press CTRL+C to quit)\n");
  server.listen_after_bind();
  loader.join();
  errWrite("INFO:     Shutting down\nINFO:     Waiting for application shutdown.\nINFO:     Application shutdown complete.\n"
           "INFO:     Finished server process [" + std::to_string(ownPid()) + "]\n");
  return 0;
}

// ---------------------------------------------------------------------------------------------
// The CLI (mineru/cli/client.py)

std::atomic<bool> g_interrupted{false};

// The temporary local service (mineru/cli/api_client.py:467-597).
class LocalServer {
 public:
  ~LocalServer() { stop(); }

  // Starts the service on a free port; returns its base URL or "".
  std::string start(const std::vector<std::string>& extraArgs, const fs::path& outputRoot) {
    int port = freePort();
    if (port <= 0) return "";
    // mineru/cli/api_client.py:387-406: the child's environment.
    setEnv("MINERU_API_OUTPUT_ROOT", toUtf8(outputRoot));
    std::string ignored;
    setEnv("MINERU_API_MAX_CONCURRENT_REQUESTS", std::to_string(maxConcurrentRequests(&ignored).value_or(3)));
    setEnv("MINERU_API_DISABLE_ACCESS_LOG", "1");
    std::vector<std::string> args = {"--as-mineru-api", "--host", "127.0.0.1", "--port", std::to_string(port)};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
#ifdef _WIN32
    // No watcher of standard input on Windows (mineru/cli/api_client.py:488-494).
    _putenv_s("MINERU_API_SHUTDOWN_ON_STDIN_EOF", "");
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) return "";
    SetHandleInformation(writeEnd, HANDLE_FLAG_INHERIT, 0);
    std::wstring self(32768, L'\0');
    self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
    std::wstring line = L"\"" + self + L"\"";
    for (const auto& a : args) {
      int size = MultiByteToWideChar(CP_UTF8, 0, a.c_str(), -1, nullptr, 0);
      std::wstring w(static_cast<size_t>(size > 0 ? size - 1 : 0), L'\0');
      if (size > 1) MultiByteToWideChar(CP_UTF8, 0, a.c_str(), -1, w.data(), size);
      line += L" \"" + w + L"\"";
    }
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = readEnd;
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    // CREATE_NEW_PROCESS_GROUP, as build_managed_process_popen_kwargs (api_client.py:148-154).
    BOOL ok = CreateProcessW(self.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NEW_PROCESS_GROUP, nullptr,
                             nullptr, &si, &pi);
    CloseHandle(readEnd);
    if (!ok) {
      CloseHandle(writeEnd);
      return "";
    }
    CloseHandle(pi.hThread);
    process_ = pi.hProcess;
    stdin_ = writeEnd;
#else
    setEnv("MINERU_API_SHUTDOWN_ON_STDIN_EOF", "1");
    int fds[2];
    if (pipe(fds) != 0) return "";
    fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    pid_t pid = fork();
    if (pid == 0) {
      // start_new_session=True (mineru/cli/api_client.py:154): a session and process group of its own.
      setsid();
      dup2(fds[0], 0);
      close(fds[0]);
      signal(SIGINT, SIG_DFL);
      std::vector<char*> argv;
      static std::string name = "mineru-api";
      argv.push_back(name.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv("/proc/self/exe", argv.data());
      _exit(127);
    }
    close(fds[0]);
    if (pid < 0) {
      close(fds[1]);
      return "";
    }
    pid_ = pid;
    stdin_ = fds[1];
#endif
    return "http://127.0.0.1:" + std::to_string(port);
  }

  bool exited() {
#ifdef _WIN32
    return process_ != nullptr && WaitForSingleObject(process_, 0) == WAIT_OBJECT_0;
#else
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      return true;
    }
    return reaped_;
#endif
  }

  // mineru/cli/api_client.py:222-277: close its input and wait, then end its process group.
  void stop() {
#ifdef _WIN32
    if (process_ == nullptr) return;
    CloseHandle(stdin_);
    // taskkill /T on the process tree (api_client.py:161-178).
    TerminateProcess(process_, 1);
    WaitForSingleObject(process_, 10000);
    CloseHandle(process_);
    process_ = nullptr;
#else
    if (pid_ <= 0) return;
    close(stdin_);
    pid_t pid = pid_;
    pid_ = -1;
    auto waitFor = [&](long ms) {
      for (long waited = 0; waited <= ms; waited += 20) {
        if (reaped_ || waitpid(pid, nullptr, WNOHANG) == pid) return true;
        sleepMs(20);
      }
      return false;
    };
    bool exitedOnEof = waitFor(10000);
    if (!exitedOnEof) {
      killpg(pid, SIGTERM);
      if (!waitFor(10000)) {
        killpg(pid, SIGKILL);
        waitFor(10000);
      }
    } else {
      // cleanup_process_tree_descendants_by_pid (api_client.py:197-208).
      killpg(pid, SIGTERM);
      sleepMs(100);
      killpg(pid, SIGKILL);
    }
#endif
  }

 private:
  // find_free_port (mineru/cli/api_client.py): bind port 0, read the port, close.
  static int freePort() {
#ifdef _WIN32
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return -1;
#else
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return -1;
#endif
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = -1;
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port = ntohs(addr.sin_port);
    }
#ifdef _WIN32
    closesocket(s);
#else
    close(s);
#endif
    return port;
  }

#ifdef _WIN32
  HANDLE process_ = nullptr, stdin_ = nullptr;
#else
  pid_t pid_ = -1;
  int stdin_ = -1;
  bool reaped_ = false;
#endif
};

// Sleeps in small steps so that an interrupt is seen at once.
bool pollSleep(long ms) {
  for (long slept = 0; slept < ms; slept += 20) {
    if (g_interrupted) return false;
    sleepMs(std::min(20L, ms - slept));
  }
  return !g_interrupted;
}

std::string responseDetail(const httplib::Result& res) {
  if (!res) return httplib::to_string(res.error());
  auto j = inkfold::parseJson(res->body);
  if (j && j->is_object()) {
    for (const char* key : {"detail", "error", "message"}) {
      if (j->contains(key) && (*j)[key].is_string()) return (*j)[key].get<std::string>();
    }
    return pyDumps(*j);
  }
  return res->body;
}

struct Health {
  long maxConcurrent = 0;
};

// mineru/cli/api_client.py:729-771
std::optional<Health> fetchHealth(httplib::Client& client, const std::string& baseURL, std::string* error) {
  auto res = client.Get("/health");
  if (!res) {
    *error = httplib::to_string(res.error());
    return std::nullopt;
  }
  if (res->status != 200) {
    *error = "Failed to query MinerU API health from " + baseURL + ": " + std::to_string(res->status) + " " +
             responseDetail(res);
    return std::nullopt;
  }
  auto j = inkfold::parseJson(res->body);
  if (!j || !j->is_object() || (*j).value("status", Json()) != "healthy") {
    *error = "MinerU API at " + baseURL + " is not healthy: " + (j ? pyDumps(*j) : res->body);
    return std::nullopt;
  }
  if (!(*j).contains("protocol_version") || (*j)["protocol_version"] != kProtocolVersion) {
    *error = "MinerU API at " + baseURL + " returned protocol_version=" +
             ((*j).contains("protocol_version") ? (*j)["protocol_version"].dump() : "None") + ", expected 2";
    return std::nullopt;
  }
  if (!(*j).contains("max_concurrent_requests") || !(*j)["max_concurrent_requests"].is_number_integer() ||
      (*j)["max_concurrent_requests"].get<long>() <= 0) {
    *error = "MinerU API at " + baseURL + " did not return a valid positive max_concurrent_requests";
    return std::nullopt;
  }
  return Health{(*j)["max_concurrent_requests"].get<long>()};
}

std::string pathOf(const std::string& url) {
  size_t scheme = url.find("://");
  size_t slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return slash == std::string::npos ? "/" : url.substr(slash);
}

struct Document {
  fs::path path;
  std::string stem;
  long pages = 1;
};

struct CliOptions {
  std::string input, output, apiURL, method = "auto", backend = "hybrid-engine";
  long start = 0;
  std::optional<long> end;
  std::vector<std::string> extra;
};

// One run of the orchestrated CLI (mineru/cli/client.py:940-1034).
int runCli(const CliOptions& o) {
  const std::string label = "mineru.cli.client:run_orchestrated_cli";
  std::vector<Document> documents;
  fs::path input = fromUtf8(o.input);
  std::vector<fs::path> candidates;
  if (fs::is_directory(input)) {
    for (const auto& e : fs::directory_iterator(input)) {
      if (e.is_regular_file()) candidates.push_back(e.path());
    }
    std::sort(candidates.begin(), candidates.end());
  } else {
    candidates.push_back(input);
  }
  for (const auto& p : candidates) {
    std::string ext = lowerExt(p);
    if (std::find(kSuffixes.begin(), kSuffixes.end(), ext) == kSuffixes.end()) continue;
    Document d{p, toUtf8(p.stem()), 1};
    if (ext == ".pdf") {
      // mineru/cli/client.py:521-541: the page count decides the batch.
      std::vector<std::string> pages;
      std::string error;
      if (!readPages(p, &pages, &error)) return clickError("Failed to read PDF " + toUtf8(p) + ": " + error);
      long end = o.end ? std::min(*o.end, static_cast<long>(pages.size()) - 1) : static_cast<long>(pages.size()) - 1;
      if (o.start > end) {
        return clickError("Requested page range is empty for PDF " + toUtf8(p) + ": start=" + std::to_string(o.start) +
                          ", end=" + (o.end ? std::to_string(*o.end) : "None"));
      }
      d.pages = end - o.start + 1;
    }
    documents.push_back(d);
  }
  if (documents.empty()) return clickError("No supported documents found under " + o.input);

  std::string error;
  auto localLimit = maxConcurrentRequests(&error);
  if (!localLimit) {
    errWrite(traceback({"  File \"mineru/cli/client.py\", line 965, in run_orchestrated_cli\n"
                        "    read_max_concurrent_requests(",
                        "  File \"mineru/utils/config_reader.py\", line 188, in get_max_concurrent_requests\n"
                        "    raise ValueError("},
                       error) + "\n");
    return 1;
  }

  long pollMs = envNumber("MINERU_EMU_POLL_MS", 1000);
  std::unique_ptr<LocalServer> local;
  fs::path tempRoot;
  std::string baseURL;
  auto cleanup = [&] {
    if (local) local->stop();
    local.reset();
    if (!tempRoot.empty()) {
      std::error_code ec;
      fs::remove_all(tempRoot, ec);
    }
  };
  auto interrupted = [&] {
    // click turns KeyboardInterrupt into "Aborted!" and exit status 1 after the cleanup ran.
    cleanup();
    errWrite("\nAborted!\n");
    return 1;
  };
  auto fail = [&](const std::string& message) {
    cleanup();
    return clickError(message);
  };

  if (o.apiURL.empty()) {
    tempRoot = fs::temp_directory_path() / ("mineru-api-client-" + std::to_string(ownPid()));
    fs::create_directories(tempRoot / "output");
    local = std::make_unique<LocalServer>();
    baseURL = local->start(o.extra, tempRoot / "output");
    if (baseURL.empty()) return fail("Failed to start local mineru-api");
    logLine("INFO", label + ":953", "Started local mineru-api at " + baseURL);
  } else {
    baseURL = o.apiURL;
    while (!baseURL.empty() && baseURL.back() == '/') baseURL.pop_back();
  }
  httplib::Client client(baseURL);
  client.set_connection_timeout(5);
  client.set_read_timeout(600);

  // mineru/cli/api_client.py:774-802: wait for the local service; one look at a remote one.
  std::optional<Health> health;
  if (local) {
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::seconds(std::max(1L, envNumber("MINERU_LOCAL_API_STARTUP_TIMEOUT_SECONDS", 300)));
    std::string lastError;
    while (std::chrono::steady_clock::now() < deadline) {
      if (local->exited()) return fail("Local mineru-api exited before becoming healthy.");
      health = fetchHealth(client, baseURL, &lastError);
      if (health) break;
      if (!pollSleep(pollMs)) return interrupted();
    }
    if (!health) return fail("Timed out waiting for local mineru-api to become healthy. " + lastError);
  } else {
    health = fetchHealth(client, baseURL, &error);
    if (!health) return fail(error);
  }

  long totalPages = 0;
  std::string stems;
  for (const auto& d : documents) {
    totalPages += d.pages;
    stems += (stems.empty() ? "" : ", ") + d.stem;
  }
  auto count = [](long n, const std::string& unit) { return std::to_string(n) + " " + unit + (n == 1 ? "" : "s"); };
  std::string taskLabel = "task#1 [" + stems + "]";
  // mineru/cli/client.py:339-349
  logLine("INFO", "mineru.cli.client:run_planned_task:846",
          "Submitting batch 1/1 | " + count(static_cast<long>(documents.size()), "document") + ", " +
              count(totalPages, "page") + " in this batch | " + count(totalPages, "page") + " total | " + taskLabel);

  httplib::MultipartFormDataItems form = {
      {"lang_list", "ch", "", ""},
      {"backend", o.backend, "", ""},
      {"effort", "medium", "", ""},
      {"parse_method", o.method, "", ""},
      {"formula_enable", "true", "", ""},
      {"table_enable", "true", "", ""},
      {"image_analysis", "true", "", ""},
      {"return_md", "true", "", ""},
      {"return_middle_json", "true", "", ""},
      {"return_model_output", "true", "", ""},
      {"return_content_list", "true", "", ""},
      {"return_images", "true", "", ""},
      {"response_format_zip", "true", "", ""},
      {"return_original_file", "true", "", ""},
      {"client_side_output_generation", "false", "", ""},
      {"start_page_id", std::to_string(o.start), "", ""},
      {"end_page_id", std::to_string(o.end.value_or(99999)), "", ""},
  };
  for (const auto& d : documents) {
    form.push_back({"files", readFile(d.path), toUtf8(d.path.filename()),
                    lowerExt(d.path) == ".pdf" ? "application/pdf" : "application/octet-stream"});
  }
  auto failure = [&](const std::string& message) {
    return fail("1 task(s) failed while processing documents:\n- task#1 (" + stems + "): " + message);
  };
  auto submitted = client.Post("/tasks", form);
  if (!submitted || submitted->status != 202) {
    return failure("Failed to submit parsing task: " + (submitted ? std::to_string(submitted->status) + " " : "") +
                   responseDetail(submitted));
  }
  auto payload = inkfold::parseJson(submitted->body);
  if (!payload || !payload->is_object() || !(*payload)["task_id"].is_string() ||
      !(*payload)["status_url"].is_string() || !(*payload)["result_url"].is_string()) {
    return failure("MinerU API returned an invalid task payload");
  }
  std::string taskID = (*payload)["task_id"], statusPath = pathOf((*payload)["status_url"]),
              resultPath = pathOf((*payload)["result_url"]);

  // mineru/cli/api_client.py:936-991: poll until the task ends.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3600);
  while (true) {
    if (g_interrupted) return interrupted();
    if (std::chrono::steady_clock::now() >= deadline) {
      return failure("Timed out waiting for result of task " + taskID + " for " + taskLabel);
    }
    auto res = client.Get(statusPath);
    if (!res || res->status != 200) {
      return failure("Failed to query task status for " + taskLabel + ": " +
                     (res ? std::to_string(res->status) + " " : "") + responseDetail(res));
    }
    auto j = inkfold::parseJson(res->body);
    std::string status = j && j->is_object() && (*j)["status"].is_string() ? (*j)["status"].get<std::string>() : "";
    if (status == "completed") break;
    if (status != "pending" && status != "processing") {
      return failure("Task " + taskID + " failed for " + taskLabel + ": " + (j ? pyDumps(*j) : res->body));
    }
    if (!pollSleep(pollMs)) return interrupted();
  }
  // mineru/cli/api_client.py:994-1065: the result zip, unpacked into the output folder.
  auto zip = client.Get(resultPath);
  if (!zip || zip->status != 200) {
    return failure("Failed to download result ZIP for task " + taskID + ": " + (zip ? std::to_string(zip->status) + " " : "") +
                   responseDetail(zip));
  }
  if (zip->get_header_value("Content-Type").find("application/zip") == std::string::npos) {
    return failure("Expected a ZIP result for " + taskLabel + ", got content-type=" + zip->get_header_value("Content-Type"));
  }
  fs::path outDir = fromUtf8(o.output);
  if (!extractZip(zip->body, outDir, &error)) return failure(error);
  // The layout drawings are made by the CLI after the download (mineru/cli/client.py:405-427); here
  // they are copies of the original.
  for (const auto& d : documents) {
    fs::path dir = outDir / fromUtf8(d.stem) / parseSubdir(o.backend, o.method);
    fs::path origin = dir / fromUtf8(d.stem + "_origin.pdf");
    if (!fs::exists(origin)) continue;
    std::error_code ec;
    fs::copy_file(origin, dir / fromUtf8(d.stem + "_layout.pdf"), fs::copy_options::overwrite_existing, ec);
    if (o.backend.starts_with("pipeline")) {
      fs::copy_file(origin, dir / fromUtf8(d.stem + "_span.pdf"), fs::copy_options::overwrite_existing, ec);
    }
  }
  // mineru/cli/client.py:352-365
  logLine("INFO", "mineru.cli.client:run_planned_task:905",
          "Completed batch 1/1 | Processed " + std::to_string(totalPages) + "/" + std::to_string(totalPages) + " " +
              (totalPages == 1 ? "page" : "pages") + " | 1 of 1 batch finished | " + taskLabel);
  cleanup();
  return 0;
}

// Click's parsing of `mineru` (mineru/cli/client.py:1037-1184): eager --version and --help, unknown
// options and stray words kept for the service (ignore_unknown_options, allow_extra_args).
int cliMain(const std::vector<std::string>& args) {
  const std::string prog = "mineru";
  struct ValueOption {
    std::string shortName, longName, display;
  };
  CliOptions o;
  std::string backendRaw = "hybrid-engine";
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--version" || a == "-v") {
      outLine(std::string("mineru, version ") + kVersion);
      return 0;
    }
    if (a == "--help") {
      std::cout << mineruHelp() << std::flush;
      return 0;
    }
  }
  const std::vector<ValueOption> withValue = {
      {"-p", "--path", "'-p' / '--path'"},       {"-o", "--output", "'-o' / '--output'"},
      {"", "--api-url", "'--api-url'"},          {"-m", "--method", "'-m' / '--method'"},
      {"-b", "--backend", "'-b' / '--backend'"}, {"", "--effort", "'--effort'"},
      {"-l", "--lang", "'-l' / '--lang'"},       {"-u", "--url", "'-u' / '--url'"},
      {"-s", "--start", "'-s' / '--start'"},     {"-e", "--end", "'-e' / '--end'"},
      {"-f", "--formula", "'-f' / '--formula'"}, {"-t", "--table", "'-t' / '--table'"},
      {"", "--image-analysis", "'--image-analysis'"},
      {"", "--client-side-output-generation", "'--client-side-output-generation'"}};
  std::map<std::string, std::string> values;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const ValueOption* option = nullptr;
    std::optional<std::string> value;
    for (const auto& s : withValue) {
      if (a == s.longName || (!s.shortName.empty() && a == s.shortName)) {
        option = &s;
      } else if (a.starts_with(s.longName + "=")) {
        option = &s;
        value = a.substr(s.longName.size() + 1);
      } else if (!s.shortName.empty() && a.size() > 2 && a.starts_with(s.shortName) && a[1] != '-') {
        option = &s;
        value = a.substr(2);
      }
      if (option != nullptr) break;
    }
    if (option == nullptr) {
      o.extra.push_back(a);
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return usageError(prog, "Option '" + a + "' requires an argument.");
      value = args[++i];
    }
    values[option->longName] = *value;
  }
  auto invalid = [&](const std::string& name, const std::string& why) {
    for (const auto& s : withValue) {
      if (s.longName == name) return usageError(prog, "Invalid value for " + s.display + ": " + why);
    }
    return 2;
  };
  auto integer = [&](const std::string& name, long* out) {
    const std::string& v = values[name];
    char* end = nullptr;
    *out = std::strtol(v.c_str(), &end, 10);
    return !v.empty() && *end == '\0';
  };
  // Parameters are processed in the order of their declaration.
  if (values.count("--path") == 0) return usageError(prog, "Missing option '-p' / '--path'.");
  o.input = values["--path"];
  if (!fs::exists(fromUtf8(o.input))) return invalid("--path", "Path '" + o.input + "' does not exist.");
  if (values.count("--output") == 0) return usageError(prog, "Missing option '-o' / '--output'.");
  o.output = values["--output"];
  if (values.count("--api-url")) o.apiURL = values["--api-url"];
  if (values.count("--method")) {
    o.method = values["--method"];
    if (o.method != "auto" && o.method != "txt" && o.method != "ocr") {
      return invalid("--method", "'" + o.method + "' is not one of 'auto', 'txt', 'ocr'.");
    }
  }
  if (values.count("--backend")) backendRaw = values["--backend"];
  auto backend = normalizeBackend(backendRaw);
  if (!backend) return invalid("--backend", "Invalid backend. Allowed values: " + joined(kBackends, ", "));
  o.backend = *backend;
  if (values.count("--effort") && values["--effort"] != "medium" && values["--effort"] != "high") {
    return invalid("--effort", "Invalid effort. Allowed values: medium, high");
  }
  if (values.count("--start") && !integer("--start", &o.start)) {
    return invalid("--start", "'" + values["--start"] + "' is not a valid integer.");
  }
  if (values.count("--end")) {
    long end = 0;
    if (!integer("--end", &end)) return invalid("--end", "'" + values["--end"] + "' is not a valid integer.");
    o.end = end;
  }
  return runCli(o);
}

#ifdef _WIN32
std::vector<std::string> commandLineArgs(int, char**, std::string* program) {
  std::vector<std::string> args;
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  for (int i = 0; wide != nullptr && i < count; ++i) {
    int size = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    std::string arg(static_cast<size_t>(size > 0 ? size - 1 : 0), '\0');
    if (size > 1) WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, arg.data(), size, nullptr, nullptr);
    if (i == 0) {
      *program = arg;
    } else {
      args.push_back(std::move(arg));
    }
  }
  LocalFree(wide);
  return args;
}

BOOL WINAPI onConsoleEvent(DWORD event) {
  // Python turns Ctrl+C into KeyboardInterrupt; Ctrl+Break keeps the default (the process ends at once).
  if (event == CTRL_C_EVENT) {
    g_interrupted = true;
    return TRUE;
  }
  return FALSE;
}
#else
std::vector<std::string> commandLineArgs(int argc, char** argv, std::string* program) {
  *program = argc > 0 ? argv[0] : "mineru";
  return {argv + 1, argv + argc};
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  std::string program;
  std::vector<std::string> args = commandLineArgs(argc, argv, &program);
  std::string name = toUtf8(fromUtf8(program).stem());
  bool api = name == "mineru-api";
  if (!args.empty() && args[0] == "--as-mineru-api") {
    api = true;
    args.erase(args.begin());
  }
  burnImportCpu();
  if (api) {
    // Task threads may still run: leave without running destructors under them.
    int rc = apiMain(args);
    std::fflush(nullptr);
    std::_Exit(rc);
  }
#ifdef _WIN32
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
#else
  struct sigaction sa{};
  sa.sa_handler = [](int) { g_interrupted = true; };
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
#endif
  return cliMain(args);
}
