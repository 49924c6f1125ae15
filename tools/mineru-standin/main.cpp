// A stand-in for MinerU that keeps its command-line contract and does real work on PDF input
// (text per page through poppler's pdfinfo/pdftotext), plus a small service mode and switches
// that make it fail, flood, hang or spawn a worker, for tests and demonstrations.
//
//   mineru-standin --version              prints STANDIN_VERSION (exit code STANDIN_VERSION_EXIT,
//                                         delay STANDIN_VERSION_SLEEP_MS)
//   mineru-standin --help                 the options in MinerU's help format, --progress-jsonl among them
//   mineru-standin --serve                service on 127.0.0.1 (port printed as "listening ...");
//                                         GET /health ({"version": STANDIN_SERVICE_VERSION}, or
//                                         STANDIN_HEALTH_STATUS / STANDIN_HEALTH_BODY), POST
//                                         /tasks/{id}/cancel, GET /cancelled (ids seen)
//   mineru-standin -p IN -o OUT -m METHOD [--api-url URL] [-b BACKEND] [-s N] [-e N] ... --progress-jsonl
//
// Switches of a parse run: STANDIN_FAIL=1, STANDIN_FAIL_AFTER_TRANSFER=1, STANDIN_OOM=1,
// STANDIN_NO_MARKDOWN=1, STANDIN_SLOW_MS (pause between pages), STANDIN_FLOOD_BYTES (noise
// first), STANDIN_SPAWN_CHILD=1 (a worker in the same process group, its id written to
// STANDIN_CHILD_PID_FILE), STANDIN_PID_FILE (own id), STANDIN_RECORD (arguments, environment
// and working folder written as JSON), STANDIN_INTERRUPT_FILE (a line "interrupted" appended on SIGINT, or on
// CTRL_BREAK on Windows; then it exits with 130, or carries on with STANDIN_IGNORE_INTERRUPT=1).
//
// A document can carry switches of its own, for pools that run many documents through one engine:
// a line "standin.delay_ms=N" on its first page pauses N ms between pages, and "standin.pad_bytes=N"
// adds an incompressible file of N bytes (the same bytes every run) to the output folder;
// "standin.fail=1" makes the run fail after the first page, as STANDIN_FAIL=1 does.
//
// On Windows, where poppler is not at hand, a small built-in reader takes the text of each page
// from uncompressed "(...) Tj" content streams, which is what the test documents hold.
#include <httplib.h>
#ifdef _WIN32
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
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

// Whether this process runs below normal priority (Windows' class; POSIX nice 10 or more).
bool belowNormalPriority() {
#ifdef _WIN32
  return ::GetPriorityClass(::GetCurrentProcess()) == BELOW_NORMAL_PRIORITY_CLASS;
#else
  errno = 0;
  int nice = ::getpriority(PRIO_PROCESS, 0);
  return errno == 0 && nice >= 10;
#endif
}

std::string env(const char* name, const std::string& fallback = "") {
  const char* v = std::getenv(name);
  return v != nullptr ? v : fallback;
}

bool envOn(const char* name) { return env(name) == "1"; }

long envNumber(const char* name) {
  std::string v = env(name);
  if (v.empty()) return 0;
  try {
    return std::stol(v);
  } catch (...) {
    return 0;
  }
}

// Arguments and messages are UTF-8; a narrow text handed to std::filesystem on Windows would be
// read in the ANSI code page instead.
fs::path fromUtf8(const std::string& text) { return inkfold::pathFromUtf8(text); }
std::string toUtf8(const fs::path& path) { return inkfold::pathToUtf8(path); }

void sleepMs(long ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The number after "standin.<name>=" in a page's text, or -1.
long directive(const std::string& text, const std::string& name) {
  const std::string key = "standin." + name + "=";
  size_t at = text.find(key);
  if (at == std::string::npos) return -1;
  return std::strtol(text.c_str() + at + key.size(), nullptr, 10);
}

// Pseudo-random bytes from a fixed seed, so that a test can produce the same file again.
bool writePadding(const fs::path& path, long size) {
  std::ofstream out(path, std::ios::binary);
  uint64_t state = 0x9E3779B97F4A7C15ULL;
  std::string chunk(1 << 20, '\0');
  for (long written = 0; written < size && out;) {
    for (size_t i = 0; i < chunk.size(); i += 8) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      for (size_t b = 0; b < 8; ++b) chunk[i + b] = static_cast<char>(state >> (8 * b));
    }
    long n = std::min<long>(size - written, static_cast<long>(chunk.size()));
    out.write(chunk.data(), n);
    written += n;
  }
  return static_cast<bool>(out);
}

void say(const std::string& line) { std::cout << line << "\n" << std::flush; }

std::string nowText() {
  auto now = std::chrono::system_clock::now();
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
}

void progress(const std::string& taskID, const std::string& status, const std::string& phase, int percent,
              int current, int total, const std::string& message) {
  Json j = Json::object();
  j["task_id"] = taskID;
  j["status"] = status;
  j["phase"] = phase;
  j["percent"] = percent;
  j["current"] = current;
  j["total"] = total;
  j["message"] = message;
  j["updated_at"] = nowText();
  say(std::string("MINERU_PROGRESS_JSON ") + inkfold::dumpJson(j, {.indent = -1, .escapeHtml = false}));
}

#ifndef _WIN32
// Runs a poppler tool with an argument list and returns its output.
bool runTool(const std::string& tool, const std::vector<std::string>& args, std::string* out) {
  auto path = inkfold::lookPath(tool);
  if (!path) {
    *out = path.error().message();
    return false;
  }
  inkfold::ProcessLaunch launch;
  launch.program = *path;
  launch.args = args;
  out->clear();
  auto st = inkfold::runProcess(inkfold::Context::background(), launch, [&](std::string_view b) { out->append(b); });
  if (!st) {
    *out = tool + ": " + st.error().message() + ": " + *out;
    return false;
  }
  return true;
}
#endif

int serve() {
  httplib::Server server;
  std::mutex mu;
  std::vector<std::string> cancelled;
  server.Get("/health", [](const httplib::Request&, httplib::Response& res) {
    long status = envNumber("STANDIN_HEALTH_STATUS");
    res.status = static_cast<int>(status != 0 ? status : 200);
    std::string body = env("STANDIN_HEALTH_BODY");
    if (body.empty()) {
      Json j = Json::object();
      j["version"] = env("STANDIN_SERVICE_VERSION", "2.5.4-service");
      body = inkfold::dumpJson(j);
    }
    res.set_content(body, "application/json");
  });
  server.Post(R"(/tasks/([^/]+)/cancel)", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    cancelled.push_back(req.matches[1]);
    res.set_content("{\"status\":\"cancelled\"}", "application/json");
  });
  server.Get("/cancelled", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu);
    res.set_content(inkfold::dumpJson(Json(cancelled)), "application/json");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::cerr << "error: cannot listen on 127.0.0.1\n";
    return 1;
  }
  say("listening 127.0.0.1:" + std::to_string(port));
  server.listen_after_bind();
  return 0;
}

// A worker of the engine: stays in its process group and holds the output pipe open.
int childSleep() {
  sleepMs(60000);
  return 0;
}

#ifdef _WIN32
long ownProcessId() { return static_cast<long>(GetCurrentProcessId()); }

// The worker inherits the output handles and, like any child, the job the agent put us in.
void spawnWorker() {
  std::wstring self(32768, L'\0');
  self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  std::wstring commandLine = L"\"" + self + L"\" --child-sleep";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(self.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    return;
  }
  std::string pidFile = env("STANDIN_CHILD_PID_FILE");
  if (!pidFile.empty()) std::ofstream(pidFile, std::ios::binary) << pi.dwProcessId << "\n";
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

// Page count and per-page text of a PDF whose pages draw text with "(...) Tj" in uncompressed
// content streams, in the order the pages appear in the file.
bool readSimplePdf(const std::string& path, std::vector<std::string>* pages, std::string* error) {
  std::ifstream in(fromUtf8(path), std::ios::binary);
  if (!in) {
    *error = "cannot open " + path;
    return false;
  }
  std::string pdf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return inkfold::tools::readSimplePdfPages(pdf, pages, error);
}
#else
long ownProcessId() { return static_cast<long>(getpid()); }

void spawnWorker() {
  pid_t pid = fork();
  if (pid == 0) {
    execl("/proc/self/exe", "mineru-standin", "--child-sleep", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string pidFile = env("STANDIN_CHILD_PID_FILE");
  if (pid > 0 && !pidFile.empty()) std::ofstream(pidFile, std::ios::binary) << pid << "\n";
}
#endif

struct Options {
  std::string input, output, method = "auto", apiURL, backend;
  long start = -1, end = -1;
  bool progressJsonl = false;
  std::vector<std::string> extra;
};

int fail(const std::string& message, int code = 1) {
  say("error: " + message);
  return code;
}

int parse(const Options& o) {
  if (!env("STANDIN_PID_FILE").empty()) std::ofstream(env("STANDIN_PID_FILE"), std::ios::binary) << ownProcessId() << "\n";
  if (envOn("STANDIN_SPAWN_CHILD")) spawnWorker();
  long flood = envNumber("STANDIN_FLOOD_BYTES");
  if (flood > 0) {
    std::string line(99, 'x');
    line += '\n';
    for (long written = 0; written < flood; written += static_cast<long>(line.size())) {
      std::cout << line.substr(0, static_cast<size_t>(std::min<long>(static_cast<long>(line.size()), flood - written)));
    }
    std::cout << std::flush;
  }
  std::string taskID = o.apiURL.empty() ? "" : "task-" + std::to_string(ownProcessId());

  std::string ext = toUtf8(fromUtf8(o.input).extension());
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == ".png" || ext == ".jpg" || ext == ".jpeg") {
    return fail("image input needs OCR models, which the stand-in engine does not have", 2);
  }
  if (ext == ".docx" || ext == ".pptx" || ext == ".xlsx") {
    return fail("Office input is not supported by the stand-in engine", 2);
  }
  if (ext != ".pdf") return fail("unsupported input type " + ext, 2);

  long pages = 0;
#ifdef _WIN32
  std::vector<std::string> pageTexts;
  std::string readError;
  if (!readSimplePdf(o.input, &pageTexts, &readError)) return fail("cannot read PDF: " + readError);
  pages = static_cast<long>(pageTexts.size());
#else
  std::string info;
  if (!runTool("pdfinfo", {o.input}, &info)) return fail("cannot read PDF: " + info);
  size_t at = info.find("Pages:");
  if (at != std::string::npos) pages = std::strtol(info.c_str() + at + 6, nullptr, 10);
#endif
  if (pages <= 0) return fail("PDF has no pages");
  long first = o.start >= 0 ? o.start : 0;
  long last = o.end >= 0 ? std::min(o.end, pages - 1) : pages - 1;
  if (first > last || first >= pages) {
    return fail("page range " + std::to_string(first) + "-" + std::to_string(last) + " outside document of " +
                std::to_string(pages) + " pages");
  }

  std::string name = toUtf8(fromUtf8(o.input).stem());
  fs::path dir = fromUtf8(o.output) / fromUtf8(name) / o.method;
  fs::create_directories(dir);
  int total = static_cast<int>(last - first + 1);
  Json contentList = Json::array();
  std::string markdown;
  long delayMs = envNumber("STANDIN_SLOW_MS");
  long padBytes = -1;
  bool failHere = envOn("STANDIN_FAIL");
  for (long page = first; page <= last; ++page) {
    int current = static_cast<int>(page - first + 1);
    if (current > 1) sleepMs(delayMs);
    std::string text;
#ifdef _WIN32
    text = pageTexts[static_cast<size_t>(page)];
#else
    std::string number = std::to_string(page + 1);
    if (!runTool("pdftotext", {"-f", number, "-l", number, "-enc", "UTF-8", o.input, "-"}, &text)) {
      return fail("cannot extract text: " + text);
    }
#endif
    while (!text.empty() && (text.back() == '\f' || text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (current == 1) {
      if (long d = directive(text, "delay_ms"); d >= 0) delayMs = d;
      padBytes = directive(text, "pad_bytes");
      if (directive(text, "fail") == 1) failHere = true;
    }
    Json entry = Json::object();
    entry["type"] = "text";
    entry["text"] = text;
    entry["page_idx"] = page;
    contentList.push_back(entry);
    markdown += text + "\n\n";
    progress(taskID, "running", "parsing", current * 90 / total, current, total,
             "page " + std::to_string(current) + " of " + std::to_string(total));
    if (envOn("STANDIN_OOM")) {
      say("torch.OutOfMemoryError: CUDA out of memory. Tried to allocate 2.00 GiB");
      return 1;
    }
    if (failHere) return fail("simulated failure while parsing");
  }
  if (padBytes > 0) {
    fs::create_directories(dir / "images");
    if (!writePadding(dir / "images" / "padding.bin", padBytes)) return fail("cannot write padding");
  }
  if (!envOn("STANDIN_NO_MARKDOWN")) std::ofstream(dir / fromUtf8(name + ".md"), std::ios::binary) << markdown;
  std::ofstream(dir / fromUtf8(name + "_content_list.json"), std::ios::binary) << inkfold::dumpJson(contentList, {.indent = 2}) << "\n";
  progress(taskID, "running", "transferring", 95, total, total, "writing results");
  if (envOn("STANDIN_FAIL_AFTER_TRANSFER")) return fail("simulated failure while transferring results");
  progress(taskID, "completed", "completed", 100, total, total, "done");
  return 0;
}

#ifdef _WIN32
// The arguments as UTF-8, from the wide command line (argv holds them in the ANSI code page).
std::vector<std::string> commandLineArgs(int, char**) {
  std::vector<std::string> args;
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  for (int i = 1; wide != nullptr && i < count; ++i) {
    int size = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    std::string arg(static_cast<size_t>(size > 0 ? size - 1 : 0), '\0');
    if (size > 1) WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, arg.data(), size, nullptr, nullptr);
    args.push_back(std::move(arg));
  }
  LocalFree(wide);
  return args;
}
#else
std::vector<std::string> commandLineArgs(int argc, char** argv) { return {argv + 1, argv + argc}; }
#endif

}  // namespace

// The interrupt the agent sends before it kills a run: noted in a file, so tests can see it came.
#ifdef _WIN32
HANDLE interruptFile = INVALID_HANDLE_VALUE;

BOOL WINAPI onConsoleEvent(DWORD event) {
  if (event != CTRL_BREAK_EVENT) return FALSE;
  DWORD written = 0;
  WriteFile(interruptFile, "interrupted\n", 12, &written, nullptr);
  if (envOn("STANDIN_IGNORE_INTERRUPT")) return TRUE;
  ExitProcess(130);
}

void noteInterrupts() {
  std::string file = env("STANDIN_INTERRUPT_FILE");
  if (file.empty()) return;
  interruptFile = CreateFileW(fromUtf8(file).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (interruptFile != INVALID_HANDLE_VALUE) SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}
#else
int interruptFd = -1;
bool ignoreInterrupt = false;

void onInterrupt(int) {
  [[maybe_unused]] ssize_t n = write(interruptFd, "interrupted\n", 12);
  if (!ignoreInterrupt) _exit(130);
}

void noteInterrupts() {
  std::string file = env("STANDIN_INTERRUPT_FILE");
  if (file.empty()) return;
  interruptFd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ignoreInterrupt = envOn("STANDIN_IGNORE_INTERRUPT");
  if (interruptFd >= 0) signal(SIGINT, onInterrupt);
}
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
  // Byte-exact output as on Linux (no "\r" before each "\n").
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  noteInterrupts();
  std::vector<std::string> args = commandLineArgs(argc, argv);
  if (args.size() == 1 && args[0] == "--version") {
    sleepMs(envNumber("STANDIN_VERSION_SLEEP_MS"));
    std::cout << env("STANDIN_VERSION", "mineru, version 2.5.4-standin") << "\n";
    return static_cast<int>(envNumber("STANDIN_VERSION_EXIT"));
  }
  if (args.size() == 1 && args[0] == "--help") {
    // In the help format of MinerU's command line (click), listing the progress-record option
    // this stand-in keeps.
    std::cout << "Usage: mineru [OPTIONS]\n\n"
                 "Options:\n"
                 "  -v, --version                   display the version and exit\n"
                 "  -p, --path PATH                 local filepath or directory  [required]\n"
                 "  -o, --output PATH               output local directory  [required]\n"
                 "  --api-url TEXT                  MinerU service base URL\n"
                 "  -m, --method [auto|txt|ocr]     the method for parsing pdf\n"
                 "  -b, --backend [pipeline|vlm-engine|hybrid-engine|vlm-http-client|hybrid-http-client]\n"
                 "                                  the backend for parsing pdf\n"
                 "  -s, --start INTEGER             first page to parse, 0-based\n"
                 "  -e, --end INTEGER               last page to parse, 0-based\n"
                 "  --progress-jsonl                print MINERU_PROGRESS_JSON records\n"
                 "  --help                          Show this message and exit.\n";
    return 0;
  }
  if (args.size() == 1 && args[0] == "--serve") return serve();
  if (args.size() == 1 && args[0] == "--child-sleep") return childSleep();

  if (!env("STANDIN_RECORD").empty()) {
    Json record = Json::object();
    record["args"] = args;
    Json environment = Json::object();
    for (const auto& e : inkfold::currentEnvironment()) {
      size_t eq = e.find('=');
      environment[e.substr(0, eq)] = eq == std::string::npos ? "" : e.substr(eq + 1);
    }
    record["env"] = environment;
    record["below_normal"] = belowNormalPriority();
    record["cwd"] = inkfold::pathToUtf8(fs::current_path());
    std::ofstream(fromUtf8(env("STANDIN_RECORD")), std::ios::binary) << inkfold::dumpJson(record);
  }

  Options o;
  auto value = [&](size_t& i) -> std::string { return i + 1 < args.size() ? args[++i] : std::string(); };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-p") {
      o.input = value(i);
    } else if (a == "-o") {
      o.output = value(i);
    } else if (a == "-m") {
      o.method = value(i);
    } else if (a == "--api-url") {
      o.apiURL = value(i);
    } else if (a == "-b") {
      o.backend = value(i);
    } else if (a == "-s") {
      o.start = std::strtol(value(i).c_str(), nullptr, 10);
    } else if (a == "-e") {
      o.end = std::strtol(value(i).c_str(), nullptr, 10);
    } else if (a == "--progress-jsonl") {
      o.progressJsonl = true;
    } else {
      o.extra.push_back(a);
    }
  }
  if (o.input.empty() || o.output.empty()) return fail("usage: mineru -p INPUT -o OUTPUT [-m METHOD] ...", 2);
  if (o.method != "auto" && o.method != "txt" && o.method != "ocr") return fail("invalid method " + o.method, 2);
  return parse(o);
}
