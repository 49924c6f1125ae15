// A stand-in for the desktop's opener program: a shell script in a temporary folder that records
// each call (arguments, where its standard output goes, its descriptors, parent and session).
// On Windows it is a copy of tools/opener-recorder, which records the arguments and process id.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testkit/temp_dir.hpp"

namespace inkfold::testkit {

// A descriptor number the tests leave open without close-on-exec, to see whether it leaks.
inline constexpr int kLeakProbeFd = 57;

struct OpenerCall {
  std::vector<std::string> args;
  std::string stdoutTarget;  // where the program's standard output points
  bool probeFdOpen = true;   // kLeakProbeFd inherited
  long pid = 0;
  long ppid = 0;
  long sid = 0;
};

class FakeOpener {
 public:
  FakeOpener() {
    dir_ = temp_.path();
    std::filesystem::create_directory(dir_ / "calls");
#ifdef _WIN32
    program_ = dir_ / "opener.exe";
    std::filesystem::copy_file(std::filesystem::path(INKFOLD_TOOLS_DIR) / "opener-recorder.exe", program_);
#else
    program_ = dir_ / "opener";
    std::ofstream(program_) << R"(#!/bin/sh
dir=${0%/*}
tmp="$dir/tmp.$$"
: > "$tmp"
for a in "$@"; do printf 'arg=%s\n' "$a" >> "$tmp"; done
out=$(readlink /proc/$$/fd/1)
printf 'stdout=%s\n' "$out" >> "$tmp"
if [ -e /proc/$$/fd/57 ]; then echo 'fd57=open' >> "$tmp"; else echo 'fd57=closed' >> "$tmp"; fi
read -r stat < /proc/$$/stat
set -- $stat
printf 'pid=%s\nppid=%s\nsid=%s\n' "$1" "$4" "$6" >> "$tmp"
echo "noise on standard output"
echo "noise on standard error" >&2
mv "$tmp" "$dir/calls/$$"
)";
    std::filesystem::permissions(program_, std::filesystem::perms::owner_all);
#endif
  }
  FakeOpener(const FakeOpener&) = delete;
  FakeOpener& operator=(const FakeOpener&) = delete;

  std::string program() const { return program_.string(); }
  const std::filesystem::path& dir() const { return dir_; }

  std::vector<OpenerCall> calls() const {
    std::vector<OpenerCall> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / "calls")) {
      std::ifstream in(entry.path(), std::ios::binary);
      OpenerCall call;
      std::string line;
      while (std::getline(in, line)) {
        auto eq = line.find('=');
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "arg") call.args.push_back(value);
        if (key == "stdout") call.stdoutTarget = value;
        if (key == "fd57") call.probeFdOpen = value == "open";
        if (key == "pid") call.pid = std::atol(value.c_str());
        if (key == "ppid") call.ppid = std::atol(value.c_str());
        if (key == "sid") call.sid = std::atol(value.c_str());
      }
      out.push_back(call);
    }
    return out;
  }

  // Waits (bounded) until at least `n` calls have been recorded; returns the calls seen.
  std::vector<OpenerCall> waitCalls(size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10)) const {
    auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
      auto seen = calls();
      if (seen.size() >= n || std::chrono::steady_clock::now() >= until) return seen;
      // The script runs detached from us, so there is nothing to wait on but its record.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  TempDir temp_;
  std::filesystem::path dir_;
  std::filesystem::path program_;
};

}  // namespace inkfold::testkit
