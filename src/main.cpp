// Entry point: creates the logger, dispatches the command line and sets the exit code.
#include <iostream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

#include "base/log.hpp"
#include "cli/cli.hpp"

namespace {

#ifdef _WIN32
// The arguments as UTF-8 from the wide command line: argv holds them in the ANSI code page, which
// loses a path under a Chinese account folder.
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
  if (wide != nullptr) LocalFree(wide);
  return args;
}
#else
std::vector<std::string> commandLineArgs(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}
#endif

}  // namespace

int main(int argc, char** argv) {
  inkfold::Logger logger(std::cout);
  const bool interactive = argc <= 1;
  std::vector<std::string> args = commandLineArgs(argc, argv);
  auto result = inkfold::run(logger, args);
  if (!result) {
    logger.error("agent stopped", {{"error", result.error()}});
    if (interactive) inkfold::waitForEnter();
    return 1;
  }
  if (interactive) inkfold::waitForEnter();
  return 0;
}
