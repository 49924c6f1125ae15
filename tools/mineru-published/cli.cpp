// The command line `mineru` (mineru/cli/client.py, mineru/cli/api_client.py).
#include <httplib.h>  // first: it brings winsock2.h, which must come before windows.h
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
#include "platform/process.hpp"

namespace mineru_emu {

// ---------------------------------------------------------------------------------------------
// The CLI (mineru/cli/client.py)

std::atomic<bool> g_interrupted{false};

// The temporary local service (mineru/cli/api_client.py:467-597).
class LocalServer {
 public:
  ~LocalServer() { stop(); }

  // Starts the service on a free port; returns its base URL or "".
  std::string start(const std::vector<std::string>& extraArgs, const fs::path& outputRoot) {
    // freePort() has already closed its probe socket when it returns, so the child can bind the
    // number itself. Zero or -1 means no port was found, and the empty string tells runCli to give
    // up.
    int port = freePort();
    if (port <= 0) return "";
    // mineru/cli/api_client.py:387-406: the child's environment.
    setEnv("MINERU_API_OUTPUT_ROOT", toUtf8(outputRoot));
    // setEnv changes this process's own environment, which the child then inherits, so these calls
    // must come before the child is created. runCli has already refused an unusable limit, and an
    // unset variable yields 3, so the text written to ignored is not needed here.
    std::string ignored;
    setEnv("MINERU_API_MAX_CONCURRENT_REQUESTS", std::to_string(maxConcurrentRequests(&ignored).value_or(3)));
    setEnv("MINERU_API_DISABLE_ACCESS_LOG", "1");
    // The child is this same executable, started again with --as-mineru-api in front. The words
    // that cliMain did not recognise follow the host and port.
    std::vector<std::string> args = {"--as-mineru-api", "--host", "127.0.0.1", "--port", std::to_string(port)};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
#ifdef _WIN32
    // No watcher of standard input on Windows (mineru/cli/api_client.py:488-494).
    _putenv_s("MINERU_API_SHUTDOWN_ON_STDIN_EOF", "");
    // TRUE makes both pipe ends inheritable. The write end is then taken out again: if the child
    // held a copy of it, the pipe would stay open after this process closed its own.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) return "";
    SetHandleInformation(writeEnd, HANDLE_FLAG_INHERIT, 0);
    // The buffer starts at 32768 characters to leave room for long paths. GetModuleFileNameW
    // returns the length without the terminator, so resize() cuts the string to the path itself.
    std::wstring self(32768, L'\0');
    self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
    std::wstring line = L"\"" + self + L"\"";
    for (const auto& a : args) {
      // With -1 as the input length the result counts the terminating null. "--port" gives 7, so w
      // gets 6 characters and the terminator lands on the null that the string keeps behind them.
      int size = MultiByteToWideChar(CP_UTF8, 0, a.c_str(), -1, nullptr, 0);
      std::wstring w(static_cast<size_t>(size > 0 ? size - 1 : 0), L'\0');
      if (size > 1) MultiByteToWideChar(CP_UTF8, 0, a.c_str(), -1, w.data(), size);
      line += L" \"" + w + L"\"";
    }
    // Once STARTF_USESTDHANDLES is set, all three handles must be given. Only the input is new;
    // output and errors go to the same console or files as those of this process.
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
    // The child has its own copy of the read end by now, or was never created, so this copy is
    // closed on both paths.
    CloseHandle(readEnd);
    if (!ok) {
      CloseHandle(writeEnd);
      return "";
    }
    // The thread handle has no further use. The process handle is kept, because exited() and
    // stop() wait on it, and stop() closes it.
    CloseHandle(pi.hThread);
    process_ = pi.hProcess;
    stdin_ = writeEnd;
#else
    // Set before fork() so that the program started by execv inherits it. It goes with the pipe
    // below, whose closing in stop() is the child's signal to end.
    setEnv("MINERU_API_SHUTDOWN_ON_STDIN_EOF", "1");
    int fds[2];
    if (pipe(fds) != 0) return "";
    // The write end must not survive execv in the child. With a copy of its own open, the child
    // would never see end of file on its standard input when stop() closes this one.
    fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    pid_t pid = fork();
    if (pid == 0) {
      // start_new_session=True (mineru/cli/api_client.py:154): a session and process group of its own.
      setsid();
      // The read end becomes the child's standard input, and the spare descriptor is closed.
      dup2(fds[0], 0);
      close(fds[0]);
      // An ignored signal stays ignored across execv, so the default action is put back
      // explicitly.
      signal(SIGINT, SIG_DFL);
      // execv wants a null-terminated array of writable pointers. They point into name and args,
      // which stay alive until the process image is replaced.
      std::vector<char*> argv;
      static std::string name = "mineru-api";
      argv.push_back(name.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv("/proc/self/exe", argv.data());
      // Reached only if execv failed. _exit leaves without running exit handlers or flushing the
      // output buffers copied from the parent, which would otherwise print their contents twice.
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
    // The address is returned at once, possibly before the service is listening. runCli therefore
    // polls fetchHealth() and exited() before it sends any work.
    return "http://127.0.0.1:" + std::to_string(port);
  }

  bool exited() {
#ifdef _WIN32
    // A timeout of zero makes this a test rather than a wait. The handle stays open, so the call
    // can be repeated.
    return process_ != nullptr && WaitForSingleObject(process_, 0) == WAIT_OBJECT_0;
#else
    if (pid_ <= 0) return false;
    int status = 0;
    // waitpid can collect a child only once. The result is remembered in reaped_, so that later
    // calls still answer true and stop() does not wait for a process that is already gone.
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
    // A second call does nothing. This matters because runCli's cleanup calls stop() and then
    // destroys the object, whose destructor calls it again.
    if (process_ == nullptr) return;
    CloseHandle(stdin_);
    // taskkill /T on the process tree (api_client.py:161-178).
    TerminateProcess(process_, 1);
    WaitForSingleObject(process_, 10000);
    CloseHandle(process_);
    process_ = nullptr;
#else
    if (pid_ <= 0) return;
    // Closing the write end gives the child end of file on its standard input, the polite request
    // to shut down. The signals below follow only after that.
    close(stdin_);
    pid_t pid = pid_;
    // Cleared early to make a repeated stop() harmless; the local copy is used from here on.
    pid_ = -1;
    // Checks every 20 ms whether the child has ended, first without any delay. For 10000 ms that
    // is at most 501 checks. A child already collected by exited() counts as ended.
    auto waitFor = [&](long ms) {
      for (long waited = 0; waited <= ms; waited += 20) {
        if (reaped_ || waitpid(pid, nullptr, WNOHANG) == pid) return true;
        sleepMs(20);
      }
      return false;
    };
    bool exitedOnEof = waitFor(10000);
    if (!exitedOnEof) {
      // setsid() made the child the leader of its own group, so its pid is also the group id and
      // the signal reaches its descendants too. Each stage gets up to 10 seconds before the next,
      // harsher one.
      killpg(pid, SIGTERM);
      if (!waitFor(10000)) {
        killpg(pid, SIGKILL);
        waitFor(10000);
      }
    } else {
      // cleanup_process_tree_descendants_by_pid (api_client.py:197-208).
      killpg(pid, SIGTERM);
      // The service itself has ended, but processes it started may still be in the group. They get
      // 100 ms to react to SIGTERM before SIGKILL.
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
    // Bound to loopback, the same address the child is told to use. The port field stays zero from
    // the initialiser, which asks the system to choose a free one.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = -1;
    // getsockname must follow bind, since only then does the address hold the chosen port. If
    // either call fails, port keeps -1 and start() reports failure.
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
  // process_ is null whenever no child is running. Both handles are owned here and closed in
  // stop().
  HANDLE process_ = nullptr, stdin_ = nullptr;
#else
  // A value of zero or less means there is no child, either because start() has not succeeded or
  // because stop() has run.
  pid_t pid_ = -1;
  int stdin_ = -1;
  bool reaped_ = false;
#endif
};

// Sleeps in small steps so that an interrupt is seen at once.
bool pollSleep(long ms) {
  // The last step is shortened: 50 ms is slept as 20, 20 and 10. A false result means the wait was
  // interrupted, and the caller must clean up and leave.
  for (long slept = 0; slept < ms; slept += 20) {
    if (g_interrupted) return false;
    sleepMs(std::min(20L, ms - slept));
  }
  return !g_interrupted;
}

// Turns a failed request into one line of text. Without a response it names the transport error.
// From a JSON object it takes the first of the three keys that holds a string, so {"detail": [1],
// "message": "bad"} gives "bad"; with no such key the whole object is printed. A body that is not
// a JSON object is returned unchanged.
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

// Returned only when every check in fetchHealth() has passed, so the number in it is positive.
struct Health {
  long maxConcurrent = 0;
};

// mineru/cli/api_client.py:729-771
std::optional<Health> fetchHealth(httplib::Client& client, const std::string& baseURL, std::string* error) {
  // The checks run from the transport to the fields, and the first that fails fills *error. While
  // the local service starts up, a refused connection is expected here, and runCli simply tries
  // again.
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
  // A missing status reads as null, which differs from "healthy" and is refused like a wrong one.
  if (!j || !j->is_object() || (*j).value("status", Json()) != "healthy") {
    *error = "MinerU API at " + baseURL + " is not healthy: " + (j ? pyDumps(*j) : res->body);
    return std::nullopt;
  }
  if (!(*j).contains("protocol_version") || (*j)["protocol_version"] != kProtocolVersion) {
    *error = "MinerU API at " + baseURL + " returned protocol_version=" +
             ((*j).contains("protocol_version") ? (*j)["protocol_version"].dump() : "None") + ", expected 2";
    return std::nullopt;
  }
  // Only a JSON integer above zero passes; 0, 3.5 and the string "3" are refused. The key is
  // looked up first because operator[] would add it.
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

// One input file of the batch. The stem names its folder in the output as well as its entry in the
// log lines.
struct Document {
  fs::path path;
  std::string stem;
  // The number of pages requested, not the length of the file. It stays 1 for anything but a PDF
  // and is used for the totals in the log.
  long pages = 1;
};

// What cliMain hands to runCli. An empty apiURL asks for a temporary local service; extra is
// passed only to that service.
struct CliOptions {
  std::string input, output, apiURL, method = "auto", backend = "hybrid-engine";
  long start = 0;
  // Zero-based and inclusive, like start. No value means up to the last page.
  std::optional<long> end;
  std::vector<std::string> extra;
};

// One run of the orchestrated CLI (mineru/cli/client.py:940-1034).
int runCli(const CliOptions& o) {
  const std::string label = "mineru.cli.client:run_orchestrated_cli";
  std::vector<Document> documents;
  fs::path input = fromUtf8(o.input);
  std::vector<fs::path> candidates;
  // Only the files directly in the folder are taken. Directory iteration has no defined order, so
  // the paths are sorted to make the upload and the log repeatable.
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
    // Unsupported files are skipped without a message. If the only input is such a file, the list
    // stays empty and the check after the loop reports it.
    if (std::find(kSuffixes.begin(), kSuffixes.end(), ext) == kSuffixes.end()) continue;
    Document d{p, toUtf8(p.stem()), 1};
    if (ext == ".pdf") {
      // mineru/cli/client.py:521-541: the page count decides the batch.
      std::vector<std::string> pages;
      std::string error;
      if (!readPages(p, &pages, &error)) return clickError("Failed to read PDF " + toUtf8(p) + ": " + error);
      // The end is cut to the last page. With 10 pages, start 2 and end 50, it becomes 9 and 8
      // pages count. A PDF without pages gives -1, so even start 0 is refused as an empty range.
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
  // Checked before any folder or process exists, so this exit needs no cleanup. It applies to a
  // remote service as well.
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
  // Stays empty when a remote service is used, which tells cleanup that there is nothing to
  // delete.
  fs::path tempRoot;
  std::string baseURL;
  // The service is stopped before its output folder is removed, as it could still be writing
  // there. The error code keeps a failed removal from throwing and hiding the real result.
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
  // From here on an early return has to go through fail, failure or interrupted. A bare return
  // would leave the temporary folder behind, since only cleanup deletes it.
  auto fail = [&](const std::string& message) {
    cleanup();
    return clickError(message);
  };

  if (o.apiURL.empty()) {
    // The process id keeps the folders of commands running at the same time apart.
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
    // The limit is at least one second, so a setting of zero or less still allows a first attempt.
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::seconds(std::max(1L, envNumber("MINERU_LOCAL_API_STARTUP_TIMEOUT_SECONDS", 300)));
    std::string lastError;
    while (std::chrono::steady_clock::now() < deadline) {
      // Tested before each query, so a service that died at startup is reported at once instead of
      // after the full timeout.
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

  // A single form carries the whole batch, so the options hold for every document in it. Without
  // an end page, 99999 is sent in its place.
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
  // The field name "files" repeats for each document. The contents are read into memory in full,
  // and only the file name is sent, without its folder.
  for (const auto& d : documents) {
    form.push_back({"files", readFile(d.path), toUtf8(d.path.filename()),
                    lowerExt(d.path) == ".pdf" ? "application/pdf" : "application/octet-stream"});
  }
  auto failure = [&](const std::string& message) {
    return fail("1 task(s) failed while processing documents:\n- task#1 (" + stems + "): " + message);
  };
  auto submitted = client.Post("/tasks", form);
  // Only 202, accepted for later processing, counts as success. Without a response there is no
  // status to print, and responseDetail() supplies the transport error.
  if (!submitted || submitted->status != 202) {
    return failure("Failed to submit parsing task: " + (submitted ? std::to_string(submitted->status) + " " : "") +
                   responseDetail(submitted));
  }
  auto payload = inkfold::parseJson(submitted->body);
  // A missing key reads as null and fails the string test, so the conversions below cannot throw
  // on an incomplete reply.
  if (!payload || !payload->is_object() || !(*payload)["task_id"].is_string() ||
      !(*payload)["status_url"].is_string() || !(*payload)["result_url"].is_string()) {
    return failure("MinerU API returned an invalid task payload");
  }
  std::string taskID = (*payload)["task_id"], statusPath = pathOf((*payload)["status_url"]),
              resultPath = pathOf((*payload)["result_url"]);

  // mineru/cli/api_client.py:936-991: poll until the task ends.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3600);
  // Each round looks at the interrupt and the deadline before it asks again. A failed query ends
  // the run at once; there is no retry.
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
    // Anything but an object with a string status becomes the empty string. That is neither
    // completed nor waiting, so the test below reports it as a failed task.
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
  // The type is searched for rather than compared, because a header may carry parameters behind
  // it.
  if (zip->get_header_value("Content-Type").find("application/zip") == std::string::npos) {
    return failure("Expected a ZIP result for " + taskLabel + ", got content-type=" + zip->get_header_value("Content-Type"));
  }
  fs::path outDir = fromUtf8(o.output);
  if (!extractZip(zip->body, outDir, &error)) return failure(error);
  // The layout drawings are made by the CLI after the download (mineru/cli/client.py:405-427); here
  // they are copies of the original.
  for (const auto& d : documents) {
    // For a document "report" this looks for report_origin.pdf in its result folder and copies it
    // to report_layout.pdf, and for pipeline backends to report_span.pdf too. Documents without
    // that file are skipped, and a copy that fails does not fail the run.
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
  // A pass of its own over all words, ahead of any validation: "mineru -p missing --help" prints
  // the help and returns 0.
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
  // Keyed by the long name whichever spelling was used, so the last one wins: "-p a --path b"
  // leaves "b".
  std::map<std::string, std::string> values;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const ValueOption* option = nullptr;
    std::optional<std::string> value;
    // Three spellings are accepted: the bare name with its value in the next word, "--method=ocr",
    // and the short name with the value attached, as in "-mocr". Only the first leaves value
    // empty.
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
    // A word that is not recognised is kept in order. The value of an unknown option follows as a
    // word of its own, so "--foo 7" adds two entries.
    if (option == nullptr) {
      o.extra.push_back(a);
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return usageError(prog, "Option '" + a + "' requires an argument.");
      // The next word is taken whatever it looks like, so "-s -1" yields "-1". Advancing i keeps
      // it from being read as an option.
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
  // The whole text must be a number: for "12x" strtol stops at the x and the result is false.
  // Empty text needs its own test, because strtol then stops on the terminator as well. Callers
  // check that the option was given, as operator[] would add it.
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
  // An empty address has the same effect as leaving the option out: runCli starts a local service.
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
    // Parsed into a local first, so that o.end gets a value only when the text was valid.
    long end = 0;
    if (!integer("--end", &end)) return invalid("--end", "'" + values["--end"] + "' is not a valid integer.");
    o.end = end;
  }
  return runCli(o);
}

}  // namespace mineru_emu
