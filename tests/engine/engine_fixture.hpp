// Shared pieces of the engine tests: temporary folders, the stand-in engine installed under the
// name "mineru", PDF inputs and a started stand-in service.
#pragma once

#include <gtest/gtest.h>
#ifdef _WIN32
#include <winsock2.h>  // before windows.h, which would bring the old winsock.h along
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/paths.hpp"
#include "platform/process.hpp"
#include "testkit/env_guard.hpp"
#include "testkit/pdf_fixture.hpp"
#include "testkit/process_alive.hpp"
#include "testkit/temp_dir.hpp"

namespace inkfold::enginetest {

namespace fs = std::filesystem;

using testkit::TempDir;

#ifdef _WIN32
inline fs::path standinBinary() { return fs::path(INKFOLD_TOOLS_DIR) / "mineru-standin.exe"; }

// Copies the stand-in to `dir`/mineru.exe (links need privileges on Windows) and returns that path.
inline fs::path installMineru(const fs::path& dir) {
  fs::create_directories(dir);
  fs::path copy = dir / "mineru.exe";
  fs::copy_file(standinBinary(), copy);
  return copy;
}
#else
inline fs::path standinBinary() { return fs::path(INKFOLD_TOOLS_DIR) / "mineru-standin"; }

// Links the stand-in as `dir`/mineru and returns that path.
inline fs::path installMineru(const fs::path& dir) {
  fs::create_directories(dir);
  fs::path link = dir / "mineru";
  fs::create_symlink(standinBinary(), link);
  return link;
}
#endif

inline void writeText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using testkit::processAlive;

// Waits up to `limit` for the process to be gone; polling, since it is not our child.
inline bool waitGone(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (processAlive(pid)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Waits up to `limit` for a file to hold a process id.
inline std::optional<pid_t> waitForPidFile(const fs::path& file, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::string text = readText(file);
    if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stol(text));
    if (std::chrono::steady_clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

using testkit::EnvGuard;

#ifndef _WIN32
// A shell script standing in for the program, for detection cases the stand-in does not cover.
inline fs::path writeScript(const fs::path& path, const std::string& body) {
  writeText(path, "#!/bin/sh\n" + body + "\n");
  fs::permissions(path, fs::perms::owner_all);
  return path;
}
#endif

// The same program for either platform: `sh` as a shell script at `path` on POSIX; on Windows
// `cmd` as the batch file `path`.cmd (commands not echoed, lines ended with CR LF), which is how
// users wrap MinerU's Python environment there. Returns the program's path.
inline fs::path writeScript(const fs::path& path, [[maybe_unused]] const std::string& sh,
                            [[maybe_unused]] const std::string& cmd) {
#ifdef _WIN32
  fs::path file = path;
  file += ".cmd";
  std::string text = "@echo off\r\n";
  std::istringstream lines(cmd);
  for (std::string line; std::getline(lines, line);) text += line + "\r\n";
  writeText(file, text);
  return file;
#else
  return writeScript(path, sh);
#endif
}

// `path` with `suffix` added to its last element ("mineru" and ".help": "mineru.help").
inline fs::path withSuffix(fs::path path, const char* suffix) {
  path += suffix;
  return path;
}

// A command for a batch file that keeps it busy for a minute (the stand-in's worker mode), where
// a shell script would `sleep 60`.
inline std::string cmdSleep() { return "\"" + pathToUtf8(standinBinary()) + "\" --child-sleep"; }

// A PATH value of these folders, with the platform's separator.
inline std::string pathList(const std::vector<fs::path>& folders) {
#ifdef _WIN32
  const char* separator = ";";
#else
  const char* separator = ":";
#endif
  std::string out;
  for (size_t i = 0; i < folders.size(); ++i) out += (i > 0 ? separator : "") + pathToUtf8(folders[i]);
  return out;
}

// How lookPath names the variable it searched.
#ifdef _WIN32
inline constexpr const char* kPathVariable = "%PATH%";
#else
inline constexpr const char* kPathVariable = "$PATH";
#endif

// The stand-in's service mode on 127.0.0.1 with an ephemeral port; killed when destroyed.
class StandinService {
 public:
  explicit StandinService(std::vector<std::string> env = {}) {
    ProcessLaunch launch;
    launch.program = standinBinary();
    launch.args = {"--serve"};
    auto all = currentEnvironment();
    for (auto& e : env) all.push_back(e);
    launch.env = all;
    auto started = ChildProcess::start(launch);
    if (!started) throw std::runtime_error(started.error().message());
    child_.emplace(std::move(*started));
    std::string seen;
    char buf[256];
    while (seen.find('\n') == std::string::npos) {
      auto n = child_->read(buf, sizeof buf);
      if (!n || *n == 0) throw std::runtime_error("stand-in service did not start: " + seen);
      seen.append(buf, *n);
    }
    auto colon = seen.rfind(':');
    port_ = std::stoi(seen.substr(colon + 1));
  }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::optional<ChildProcess> child_;
  int port_ = 0;
};

}  // namespace inkfold::enginetest
