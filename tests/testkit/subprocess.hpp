// Runs an executable as a child process for tests: arguments, environment changes and standard
// input text in; standard output, standard error and the exit status out; bounded in time.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace inkfold::testkit {

struct SubprocessOptions {
  std::vector<std::string> args;  // without the program name
  // Changes to the inherited environment: a value sets the variable, nullopt removes it.
  std::map<std::string, std::optional<std::string>> env;
  std::string stdinText;               // written to standard input, which is then closed
  std::filesystem::path workDir;       // empty: the test's own working folder
  // Safety bound only: past it the child's whole process group is killed and `timedOut` set.
  std::chrono::milliseconds timeout{std::chrono::seconds(20)};
};

struct SubprocessResult {
  std::string out;      // everything written to standard output
  std::string err;      // everything written to standard error
  int exitCode = -1;    // -1 when the child ended by a signal
  int signal = 0;       // the ending signal, or 0
  bool timedOut = false;
};

// Starts `program` (a path, not looked up on PATH) and waits for it to end. Errors are only
// failures to start or watch the child; the child's own failure is in the result.
Result<SubprocessResult> runSubprocess(const std::filesystem::path& program, const SubprocessOptions& options = {});

// The lines of `text` without their line feeds (a final line without one is included).
std::vector<std::string> splitLines(const std::string& text);

}  // namespace inkfold::testkit
