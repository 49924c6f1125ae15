// The process-wide JSON logger: one object per line, written under a lock.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace inkfold {

enum class LogLevel { kInfo, kWarn, kError };

// One attribute: a key and a value in caller order. An error is written as its message text.
struct LogAttr {
  LogAttr(std::string k, Json v) : key(std::move(k)), value(std::move(v)) {}
  LogAttr(std::string k, const char* v) : key(std::move(k)), value(v) {}
  LogAttr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  LogAttr(std::string k, const std::string& v) : key(std::move(k)), value(v) {}
  LogAttr(std::string k, const Error& e) : key(std::move(k)), value(e.message()) {}
  std::string key;
  Json value;
};

class Logger {
 public:
  // Writes to `out` (standard output in the agent).
  explicit Logger(std::ostream& out) : out_(&out) {}

  void log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs = {});
  void log(LogLevel level, std::string_view msg, const std::vector<LogAttr>& attrs);
  void info(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) { log(LogLevel::kInfo, msg, attrs); }
  void warn(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) { log(LogLevel::kWarn, msg, attrs); }
  void error(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) { log(LogLevel::kError, msg, attrs); }

  // Writes nothing more from now on and flushes: the process is about to end, and a task that
  // logs meanwhile must not leave half a line behind.
  void seal();

 private:
  std::mutex mu_;
  std::ostream* out_;
  bool sealed_ = false;
};

// RFC 3339 local time with up to nine fraction digits (trailing zeros left out) and the zone
// offset ("Z" for UTC). `unixNanos` counts nanoseconds since the Unix epoch.
std::string formatRfc3339Local(int64_t unixNanos);

}  // namespace inkfold
