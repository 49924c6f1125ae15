// What the parts of the emulator of the published MinerU share (see main.cpp for what it emulates
// and its switches). References "file:line" are to opendatalab/MinerU at commit 79d6d8d7.
#pragma once

#include <atomic>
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/paths.hpp"

namespace mineru_emu {

namespace fs = std::filesystem;
using inkfold::Json;

inline constexpr const char* kVersion = "3.4.4";  // mineru/version.py:1
inline constexpr int kProtocolVersion = 2;        // mineru/cli/api_protocol.py:2

// support.cpp: the switches, paths, output in MinerU's styles, Python's forms.
std::string env(const char* name, const std::string& fallback = "");
long envNumber(const char* name, long fallback = 0);
void setEnv(const std::string& name, const std::string& value);
fs::path fromUtf8(const std::string& text);
std::string toUtf8(const fs::path& path);
void sleepMs(long ms);
long ownPid();
std::string readFile(const fs::path& path);
bool writeFile(const fs::path& path, const std::string& data);
void burnImportCpu();
void errWrite(const std::string& text);
void outLine(const std::string& text);
void logLine(const std::string& level, const std::string& where, const std::string& message);
std::string traceback(const std::vector<std::string>& frames, const std::string& last);
std::string pyDumps(const Json& j);
std::string nowIso();

// pdf_text.cpp
bool readPages(const fs::path& path, std::vector<std::string>* pages, std::string* error);

// layout.cpp: backend names, output folders, tqdm's bars.
extern const std::vector<std::string> kBackends;  // the names "-b" takes (mineru/cli/backend_options.py)
extern const std::vector<std::string> kSuffixes;  // the documents a folder run picks up
std::optional<std::string> normalizeBackend(const std::string& name);
std::string parseSubdir(const std::string& backend, const std::string& method);
std::string lowerExt(const fs::path& p);
std::string barText(const std::string& desc, long n, long total, double elapsed);

// zip.cpp
bool writeZip(const fs::path& zipPath, const fs::path& root, std::string* error);
bool extractZip(const std::string& zip, const fs::path& outDir, std::string* error);

// click.cpp: help texts, usage errors, MinerU's settings.
std::string joined(const std::vector<std::string>& items, const std::string& sep);
std::string mineruHelp();
std::string mineruApiHelp();
int usageError(const std::string& prog, const std::string& message);
int clickError(const std::string& message);
std::optional<long> maxConcurrentRequests(std::string* error);
long processingWindowSize();

// models.cpp
void loadModelsInFirstTask();

// service.cpp: `mineru-api` (also the CLI's temporary service).
int apiMain(const std::vector<std::string>& args);

// cli.cpp: `mineru`.
extern std::atomic<bool> g_interrupted;  // set by the interrupt (SIGINT, Ctrl+C)
int cliMain(const std::vector<std::string>& args);

}  // namespace mineru_emu
