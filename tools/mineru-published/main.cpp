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
//
// The sections live in files of their own: support, pdf_text, layout, zip, click, models, service,
// cli; this file holds the entry. emulator.hpp declares what they share.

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
namespace {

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
}  // namespace mineru_emu

int main(int argc, char** argv) {
  using namespace mineru_emu;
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
