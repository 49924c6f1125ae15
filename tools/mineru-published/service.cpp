// The service `mineru-api` (mineru/cli/fast_api.py).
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

#include <regex>

#include "emulator.hpp"

namespace mineru_emu {

// The service (mineru/cli/fast_api.py)

struct Task {
  // status goes from "pending" to "processing" and ends as "completed" or "failed"; error stays
  // empty unless the task failed.
  std::string id, status = "pending", backend, method, createdAt, error;
  std::optional<std::string> startedAt, completedAt;
  // fileNames and uploads run in parallel: run() takes the stem and the saved file of a document
  // by the same index.
  std::vector<std::string> fileNames;
  std::vector<fs::path> uploads;
  // Zero-based and inclusive at both ends. parseDocument cuts endPage down to the last page, so
  // 99999 means "to the end".
  long startPage = 0, endPage = 99999;
  // Holds the uploads and the results alike, and result() packs this whole folder.
  fs::path outputDir;
};

// Takes documents over HTTP and parses them in the background. submit() stores a Task in tasks_
// and hands it to a detached thread in run(), which waits for a slot, parses the uploads one after
// another and records the outcome with finish(). Clients poll the task's status and then fetch the
// zip from result(). Handlers run on the server's threads beside the task threads, so the task
// table and the counters are changed under mu_, while the flags that /health and the polls read
// are atomics.
class Service {
 public:
  Service(long maxConcurrent, Json modelConfig, fs::path outputRoot)
      : maxConcurrent_(maxConcurrent), modelConfig_(std::move(modelConfig)), outputRoot_(std::move(outputRoot)) {}

  // Runs on the loader thread of apiMain while the server already answers; until ready_ is set,
  // health() reports 503.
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
    // [^/]+ stops at a slash and the pattern must match the whole path, so "/tasks/x/result" does
    // not land here.
    server.Get(R"(/tasks/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
      // A status query waits behind the event loop while the models load at a cold start; MinerU's
      // client retries such time-outs (mineru/cli/api_client.py:946-957).
      if (slowPollsLeft_.fetch_sub(1) > 0) sleepMs(envNumber("MINERU_EMU_SLOW_POLL_MS", 2000));
      auto task = find(req.matches[1]);
      if (!task) return notFound(res, "Task not found");
      // Taken only after find() has returned, because find() locks mu_ itself and the mutex is not
      // recursive. It keeps the task thread from changing the status and times while they are
      // copied.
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
        // The whole path must match, so "/tasks/a/b" is unknown, while DELETE on "/tasks/a" is a
        // known path with the wrong method and gets 405.
        if (std::regex_match(req.path, std::regex(pattern))) pathKnown = true;
      }
      res.status = pathKnown ? 405 : 404;
      res.set_content(pathKnown ? R"({"detail":"Method Not Allowed"})" : R"({"detail":"Not Found"})",
                      "application/json");
    };
    // httplib tries handlers in the order they were registered, so these catch-alls must come
    // after the real routes; placed first, they would swallow them.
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

  // Returns null for an unknown id. The shared pointer stays valid after the lock is released, but
  // reading fields that the task thread changes needs mu_ again.
  std::shared_ptr<Task> find(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = tasks_.find(id);
    return it == tasks_.end() ? nullptr : it->second;
  }

  // mineru/cli/fast_api.py:1352-1392
  void health(httplib::Response& res) {
    Json j;
    if (ready_ && flapsLeft_.load() > 0) {
      // n counts down to 0, so the sequence is fixed from its end: with three flaps n is 2, 1, 0,
      // which gives "starting", then the HTML page, then the 503. The next call gets the real
      // answer.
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
      // Looking up a status that no task has inserts a zero, so the four counts below are present
      // even with no tasks at all.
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
    // Times not reached yet and an empty error go out as JSON null, not as empty strings, so the
    // keys are present in each state of a task.
    j["started_at"] = t.startedAt ? Json(*t.startedAt) : Json(nullptr);
    j["completed_at"] = t.completedAt ? Json(*t.completedAt) : Json(nullptr);
    j["error"] = t.error.empty() ? Json(nullptr) : Json(t.error);
    j["status_url"] = base + "/tasks/" + t.id;
    j["result_url"] = base + "/tasks/" + t.id + "/result";
    return j;
  }

  void submit(const httplib::Request& req, httplib::Response& res) {
    // httplib keeps the plain fields of a multipart form in the same table as its files, so
    // has_file also finds "backend" or "parse_method".
    auto field = [&](const std::string& name, const std::string& fallback) {
      return req.has_file(name) ? req.get_file_value(name).content : fallback;
    };
    auto task = std::make_shared<Task>();
    // Older names are mapped here ("vlm-auto-engine" becomes "vlm-engine"), so the rest of the
    // service sees only names from kBackends and can choose by prefix.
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
      // The counter rises under the lock, so two submissions at once get different ids; the
      // process id tells apart services that share an output root. The second task of process 4321
      // is "emu-4321-2".
      task->id = "emu-" + std::to_string(ownPid()) + "-" + std::to_string(++counter_);
    }
    // The uploads lie in the task's own folder (mineru/cli/fast_api.py:868-874, 880-886).
    task->outputDir = outputRoot_ / task->id;
    fs::path uploadDir = task->outputDir / "uploads";
    fs::create_directories(uploadDir);
    // The form can repeat the field "files", one part per document; parts with other names are the
    // options read above.
    for (auto it = req.files.begin(); it != req.files.end(); ++it) {
      if (it->first != "files") continue;
      // Only the last component of the sent name is kept: "in/report.pdf" is saved as
      // "report.pdf", and its stem "report" later names the result files.
      fs::path name = fromUtf8(it->second.filename).filename();
      fs::path saved = uploadDir / name;
      writeFile(saved, it->second.content);
      task->uploads.push_back(saved);
      task->fileNames.push_back(toUtf8(name.stem()));
    }
    // Refused before the task enters tasks_, so no thread starts and its id is unknown to the
    // other routes.
    if (task->uploads.empty()) {
      res.status = 400;
      res.set_content(R"({"detail":"No files provided"})", "application/json");
      return;
    }
    {
      std::lock_guard lock(mu_);
      // Stored once its fields are filled in and before the answer goes out, so a client that
      // polls at once finds the id.
      tasks_[task->id] = task;
    }
    // Detached, so the 202 does not wait for the parsing. The thread's copy of the shared pointer
    // keeps the task alive.
    std::thread([this, task] { run(task); }).detach();
    Json j = statusPayload(*task, req);
    j["message"] = "Task submitted successfully";
    res.status = 202;
    res.set_content(j.dump(), "application/json");
  }

  void result(const httplib::Request& req, httplib::Response& res) {
    auto task = find(req.matches[1]);
    if (!task) return notFound(res, "Task not found");
    // A unique_lock, because it has to be given up before the slow part below.
    std::unique_lock lock(mu_);
    if (task->status == "pending" || task->status == "processing" || task->status == "failed") {
      bool failed = task->status == "failed";
      Json j = statusPayload(*task, req);
      j["message"] = failed ? "Task execution failed" : "Task result is not ready yet";
      // A failed task answers 409 and an unfinished one 202, both with the status payload; only a
      // completed task goes on to the zip.
      res.status = failed ? 409 : 202;
      res.set_content(j.dump(), "application/json");
      return;
    }
    // From here on the task is completed and its thread writes no more into outputDir, so the zip
    // can be built without holding up other requests.
    lock.unlock();
    // The whole zip is built before the answer's headers go out (mineru/cli/fast_api.py:618-660).
    sleepMs(envNumber("MINERU_EMU_RESULT_ZIP_MS"));
    // The zip lies beside the task's folder, not in it, so it does not become part of what it
    // packs.
    fs::path zipPath = outputRoot_ / (task->id + ".zip");
    std::string error;
    if (!writeZip(zipPath, task->outputDir, &error)) {
      res.status = 500;
      res.set_content(Json{{"detail", error}}.dump(), "application/json");
      return;
    }
    res.set_content(readFile(zipPath), "application/zip");
    res.set_header("Content-Disposition", "attachment; filename=\"" + task->id + ".zip\"");
    // readFile has already put the bytes into the response body, so the file is no longer needed.
    fs::remove(zipPath);
  }

  // An empty error means success. Status, error and end time change under one lock, so a status
  // query cannot see "completed" without its completed_at.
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
      // Tasks over the limit stay "pending" here: with a limit of 3, the fourth waits until a
      // running one gives back its slot. Both conditions are checked again after a wake-up.
      slotFree_.wait(lock, [&] { return ready_ && running_ < maxConcurrent_; });
      ++running_;
      task->status = "processing";
      task->startedAt = nowIso();
    }
    std::string error;
    // The first document that fails ends the loop, and the task as a whole fails with its error.
    for (size_t i = 0; i < task->uploads.size() && error.empty(); ++i) {
      error = parseDocument(*task, task->uploads[i], task->fileNames[i]);
    }
    {
      std::lock_guard lock(mu_);
      --running_;
    }
    // Each waiting task checks the slot count again under the lock, so waking them all lets no
    // more through than the limit allows.
    slotFree_.notify_all();
    if (!error.empty()) {
      // Cuts the exception's type off at the first ": ". "RuntimeError: cannot read PDF: no pages"
      // reaches the client as "cannot read PDF: no pages"; the log has the full line.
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
    // Spelled with underscores, as parseUnknownArgs stores its keys.
    static const std::vector<std::string> engineKeys = {
        "gpu_memory_utilization", "tensor_parallel_size", "data_parallel_size", "max_model_len", "enforce_eager",
        "dtype", "model", "max_num_seqs", "compilation_config", "swap_space", "block_size", "seed"};
    // Only names are checked, not values. "--max-model-len 4096" passes, while "--foo-bar 1"
    // yields the error for 'foo_bar'.
    for (auto it = modelConfig_.begin(); it != modelConfig_.end(); ++it) {
      if (std::find(engineKeys.begin(), engineKeys.end(), it.key()) == engineKeys.end()) {
        return "TypeError: AsyncEngineArgs.__init__() got an unexpected keyword argument '" + it.key() + "'";
      }
    }
    return "";
  }

  // Puts the traceback with the complete exception line into the log; the client later gets only
  // the shortened message through finish().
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
    // Only "vlm-engine" and "hybrid-engine" start an engine in this process, so a bad option does
    // not stop the service from starting: it fails the tasks that use these two.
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
    // The extension is compared in lower case, so "A.PDF" is accepted. Other types are taken at
    // upload and fail here.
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
    // Fits the asked range to the document: with 10 pages, 0-99999 becomes 0-9. A start of 12
    // gives first 12 and last 9, which the next check rejects.
    long first = std::max(0L, task.startPage), last = std::min(task.endPage, count - 1);
    if (first > last) {
      std::string err = "ValueError: page range is empty";
      logFailure(task, {"  File \"mineru/cli/fast_api.py\", line 1144, in _run_task_with_tracking"}, err);
      return err;
    }
    // Comes after the checks, so a rejected document triggers no download. Tasks that arrive
    // during the load wait in this call until it ends.
    loadModelsInFirstTask();
    // The window count is rounded up: 130 pages in windows of 64 give (130 + 63) / 64 = 3. The
    // window size must be at least 1.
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
      // a and b are zero-based, inclusive and counted from the start of the chosen range, not of
      // the document. For 130 pages the third window has a = 128 and b = min(130, 192) - 1 = 129.
      long a = w * window, b = std::min(total, a + window) - 1;
      // mineru/backend/pipeline/pipeline_analyze.py:264-268, vlm_analyze.py:473-477, hybrid_analyze.py:954-958
      if (pipeline) {
        logLine("INFO", where + ":264",
                "Pipeline processing window batch " + std::to_string(w + 1) + "/" + std::to_string(windows) + ": " +
                    std::to_string(b + 1) + "/" + std::to_string(total) + " pages, batch_pages=" +
                    std::to_string(b - a + 1) + ", doc_slices=doc0:" + std::to_string(a + 1) + "-" +
                    std::to_string(b + 1));
      } else {
        // That third window reads "3/3: pages 129-130/130 (2 pages)".
        logLine("INFO", where + (task.backend.starts_with("vlm") ? ":473" : ":954"),
                std::string(task.backend.starts_with("vlm") ? "VLM" : "Hybrid") + " processing window " +
                    std::to_string(w + 1) + "/" + std::to_string(windows) + ": pages " + std::to_string(a + 1) + "-" +
                    std::to_string(b + 1) + "/" + std::to_string(total) + " (" + std::to_string(b - a + 1) +
                    " pages)");
      }
      if (oomAfter > 0) {
        // Model bars redrawn without a line feed, then the allocation that does not fit.
        long written = 0;
        // The bar starts over after 1000 steps, for as long as bytes are missing. Whole redraws
        // are written, so the total can pass the limit by less than one redraw. The elapsed time
        // shown is computed from n, not measured.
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
        // Leaves during the first window, before writeOutputs, so the document gets no result
        // files.
        return err;
      }
      // The time of the whole window is spent in one sleep: 64 pages at 100 ms hold the bar still
      // for 6.4 seconds.
      sleepMs(delay * (b - a + 1));
      done = b + 1;
      // pipeline_analyze.py:277, vlm_analyze.py:485, hybrid_analyze.py:1044: the bar appears after the
      // first window and moves once per window.
      if (!barOpen) {
        // With n and the elapsed time at 0, barText shows "?" for the remaining time and the rate.
        errWrite("\r" + barText("Processing pages", 0, total, 0));
        barOpen = true;
      }
      // After 64 of 130 pages the bar reads " 49%|####9     | 64/130".
      errWrite("\r" + barText("Processing pages", done, total, elapsed()));
    }
    // Closes the bar. At least one window has run, since an empty range was rejected above, so the
    // bar is open here.
    errWrite("\n");
    writeOutputs(task, input, stem, pages, first, last);
    return "";
  }

  // The files of one document (mineru/cli/common.py:186-191, 314-346); the page images and the
  // layout drawings are not made here.
  void writeOutputs(const Task& task, const fs::path& input, const std::string& stem,
                    const std::vector<std::string>& pages, long first, long last) {
    // For the stem "report" and the method "auto" the last folders are "report/auto" with
    // pipeline, "report/vlm" with a vlm backend and "report/hybrid_auto" with a hybrid one.
    fs::path dir = task.outputDir / fromUtf8(stem) / parseSubdir(task.backend, task.method);
    // Creates dir itself on the way, which the writes below rely on; "images" stays empty.
    fs::create_directories(dir / "images");
    Json contentList = Json::array(), v2 = Json::array(), middlePages = Json::array(), model = Json::array();
    std::string markdown;
    for (long p = first; p <= last; ++p) {
      const std::string& text = pages[static_cast<size_t>(p)];
      // page_idx counts from the start of the chosen range: pages 5 to 7 of the document are
      // numbered 0, 1 and 2.
      contentList.push_back({{"type", "text"}, {"text", text}, {"page_idx", p - first}});
      // This list and the model list hold one inner array per page, while the content list is flat
      // and tells its pages apart by page_idx.
      v2.push_back(Json::array({Json{{"type", "paragraph"},
                                     {"content", {{"paragraph_content", Json::array({{{"type", "text"}, {"content", text}}})}}}}}));
      middlePages.push_back({{"page_idx", p - first}, {"para_blocks", Json::array({{{"type", "text"}, {"text", text}}})}});
      // The box is the same for each page, because readPages delivers text without positions.
      model.push_back(Json::array({{{"type", "text"}, {"bbox", {0, 0, 1, 1}}, {"content", text}}}));
      markdown += text + "\n\n";
    }
    Json middle = {{"pdf_info", middlePages}, {"_backend", task.backend}, {"_version_name", kVersion}};
    writeFile(dir / fromUtf8(stem + ".md"), markdown);
    writeFile(dir / fromUtf8(stem + "_content_list.json"), contentList.dump(4));
    writeFile(dir / fromUtf8(stem + "_content_list_v2.json"), v2.dump(4));
    writeFile(dir / fromUtf8(stem + "_middle.json"), middle.dump(4));
    writeFile(dir / fromUtf8(stem + "_model.json"), model.dump(4));
    // parseDocument lets only PDFs get this far, so the fixed ".pdf" ending fits. Without
    // overwrite_existing, a copy already present would make copy_file throw.
    fs::copy_file(input, dir / fromUtf8(stem + "_origin.pdf"), fs::copy_options::overwrite_existing);
  }

  long maxConcurrent_;
  Json modelConfig_;
  fs::path outputRoot_;
  // Atomic because health() reads it without the lock while the loader thread sets it.
  std::atomic<bool> ready_{false};
  std::atomic<long> flapsLeft_{envNumber("MINERU_EMU_HEALTH_FLAPS")};
  // Goes on falling below zero with further polls; only a positive value causes a delay.
  std::atomic<long> slowPollsLeft_{envNumber("MINERU_EMU_SLOW_POLLS")};
  // Guards tasks_, running_ and counter_, and the task fields that run() and finish() change. It
  // is not held while a document is parsed or a zip is built.
  std::mutex mu_;
  std::condition_variable slotFree_;
  // running_ is the number of slots in use, raised and lowered by run(); counter_ only rises and
  // numbers the tasks.
  long running_ = 0, counter_ = 0;
  // Entries are not removed, so a finished task can be queried, and its result fetched again, for
  // as long as the service runs.
  std::map<std::string, std::shared_ptr<Task>> tasks_;
};

// Unknown options become keyword arguments of the model engine (mineru/utils/cli_parser.py:25-52).
Json parseUnknownArgs(const std::vector<std::string>& args) {
  // "--seed 7 --enforce-eager" becomes {"seed": "7", "enforce_eager": true}: values stay strings,
  // an option without one is true, and a repeated option keeps its last value.
  Json kwargs = Json::object();
  for (size_t i = 0; i < args.size(); ++i) {
    if (!args[i].starts_with("--")) continue;
    std::string raw = args[i].substr(2), name, value;
    bool hasValue = false;
    // Splits at the first "=", so "--a=b=c" gives the value "b=c".
    if (size_t eq = raw.find('='); eq != std::string::npos) {
      name = raw.substr(0, eq);
      value = raw.substr(eq + 1);
      hasValue = true;
    } else {
      name = raw;
      // The next argument is the value unless it starts with "--"; "-1" therefore counts as a
      // value. Advancing i keeps it from being looked at again.
      if (i + 1 < args.size() && !args[i + 1].starts_with("--")) {
        value = args[++i];
        hasValue = true;
      }
    }
    // Only the name is changed; dashes in the value stay.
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
  // An unset variable is off, and so is a value outside the four words below, such as "0". Case
  // does not matter: "TRUE" is on.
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
  // A closed standard input makes fstat fail and counts as no pipe.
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
    // Handles "--opt value" and "--opt=value". The first form advances the loop's own i, so the
    // value is not read as an option next; no value is returned when the option is the last
    // argument.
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
      // strtol stops at the first character it cannot use, so "80x" leaves end at "x" and is
      // refused. An empty value leaves end at the terminator and needs its own check.
      if (v->empty() || *end != '\0') {
        return usageError("mineru-api", "Invalid value for '--port': '" + *v + "' is not a valid integer.");
      }
    } else if (a == "--reload" || a == "--allow-public-http-client") {
    } else if (a == "--enable-vlm-preload" || a.starts_with("--enable-vlm-preload=")) {
      // Called only to step over a separate value, which would otherwise end up in unknown and
      // could be taken for the value of an engine option.
      value("--enable-vlm-preload");
    } else {
      // Names and values are kept in their order, as parseUnknownArgs pairs each name with the
      // argument after it.
      unknown.push_back(a);
    }
  }
  // The app is made when the module is imported (mineru/cli/fast_api.py:223-236), which reads the
  // concurrency limit: a bad value ends the start with the ValueError.
  std::string error;
  auto limit = maxConcurrentRequests(&error);
  // Ends the start before the pid file, the output folder or the port is touched.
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
  // Written before the models load and the port is bound, so the file's presence does not mean
  // that the service answers yet.
  if (!pidFile.empty()) writeFile(fromUtf8(pidFile), std::to_string(ownPid()) + "\n");

  // MINERU_API_OUTPUT_ROOT, else "./output" in the working folder (mineru/cli/fast_api.py:87, 337-340).
  const char* rootSet = std::getenv("MINERU_API_OUTPUT_ROOT");
  // Made absolute at the start, so the task folders and the reported "output_root" do not depend
  // on the working folder later.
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
  // Declared after service, so it is destroyed first: its handlers hold a pointer to the service.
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
  // A signal handler must be a plain function, so the lambda cannot capture and the flag is
  // static. The handler only sets it; the thread below stops the server outside the signal
  // context.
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
  // Checks the flag every 50 ms, whether a signal or the end of standard input set it. Once stop()
  // takes effect, listen_after_bind() returns and apiMain goes on to its closing messages.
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
        // What arrives is thrown away; only the end counts. A read interrupted by a signal is
        // tried again, and another error is treated like the end of input.
        ssize_t n = read(0, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EINTR)) break;
      }
      stop = true;
    }).detach();
  }
#else
  (void)stubborn;
#endif

  // Loads on a thread of its own, so that /health can answer 503 in the meantime. It refers to
  // service, so it must be joined before apiMain returns.
  std::thread loader([&] {
    service.loadModels();
    errWrite("INFO:     Application startup complete.\n");
  });
  // Binding apart from listening brings a taken port to light before the "running" line is
  // printed.
  if (!server.bind_to_port(host, static_cast<int>(port))) {
    errWrite("ERROR:    [Errno 98] error while attempting to bind on address ('" + host + "', " +
             std::to_string(port) + "): address already in use\n");
    // Destroying a thread that was not joined would terminate the process, so even this failure
    // waits until the models have loaded.
    loader.join();
    return 1;
  }
  errWrite("INFO:     Uvicorn running on http://" + host + ":" + std::to_string(port) + " (Press CTRL+C to quit)\n");
  // Blocks until the server is stopped.
  server.listen_after_bind();
  loader.join();
  errWrite("INFO:     Shutting down\nINFO:     Waiting for application shutdown.\nINFO:     Application shutdown complete.\n"
           "INFO:     Finished server process [" + std::to_string(ownPid()) + "]\n");
  // main() then leaves with _Exit, without waiting for tasks that still run on detached threads.
  return 0;
}

}  // namespace mineru_emu
