// JSON log lines and the RFC 3339 time stamp.
#include "base/log.hpp"

#include <chrono>
#include <ctime>

namespace inkfold {

std::string formatRfc3339Local(int64_t unixNanos) {
  int64_t secs = unixNanos / 1000000000;
  int64_t nanos = unixNanos % 1000000000;
  // Division truncates toward zero, so an instant before 1970 can leave a negative rest: -1
  // becomes second -1 plus 999999999 nanoseconds.
  if (nanos < 0) {
    nanos += 1000000000;
    secs -= 1;
  }
  time_t t = static_cast<time_t>(secs);
  struct tm tm {};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  // Fills the caller's `tm` instead of a shared one; lines are encoded outside the logger's lock,
  // so threads can be here together.
  localtime_r(&t, &tm);
#endif
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
#ifdef _WIN32
  // No tm_gmtoff there: the local fields read as UTC, less the instant, are the offset. Counted
  // with the calendar rather than _mkgmtime, which fails (-1) before 1970.
  using namespace std::chrono;
  const sys_days day{year{tm.tm_year + 1900} / month{static_cast<unsigned>(tm.tm_mon + 1)} /
                     std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
  // At instant 0 in a zone eight hours ahead, the fields read 08:00, which gives 28800 and so
  // "+08:00".
  const int64_t fieldsAsUtc = static_cast<int64_t>(day.time_since_epoch().count()) * 86400 + tm.tm_hour * 3600 +
                              tm.tm_min * 60 + tm.tm_sec;
  long off = static_cast<long>(fieldsAsUtc - static_cast<int64_t>(t));
#else
  long off = tm.tm_gmtoff;
#endif
  if (off == 0) {
    out += 'Z';
  } else {
    char z[48];
    char sign = off < 0 ? '-' : '+';
    // The sign is already taken, so the divisions work on a positive number: -12600 prints
    // "-03:30".
    if (off < 0) off = -off;
    std::snprintf(z, sizeof z, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
    out += z;
  }
  return out;
}

namespace {
const char* levelName(LogLevel level) {
  switch (level) {
    case LogLevel::kInfo: return "INFO";
    case LogLevel::kWarn: return "WARN";
    case LogLevel::kError: return "ERROR";
  }
  return "INFO";
}

template <class Attrs>
std::string encodeLine(LogLevel level, std::string_view msg, const Attrs& attrs) {
  auto now = std::chrono::system_clock::now();
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  Json line = Json::object();
  line["time"] = formatRfc3339Local(ns);
  line["level"] = levelName(level);
  line["msg"] = std::string(msg);
  // An attribute named "time", "level" or "msg" replaces that value in place; of repeated keys the
  // last wins.
  for (const auto& a : attrs) line[a.key] = a.value;
  // JSON escapes line breaks inside strings, so the newline added below is the only one.
  std::string text = dumpJson(line, {.indent = -1, .escapeHtml = false});
  text += '\n';
  return text;
}
}  // namespace

void Logger::log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs) {
  // Encoding before taking the lock keeps the locked part short, but lines may then land out of
  // time order.
  std::string text = encodeLine(level, msg, attrs);
  std::lock_guard lock(mu_);
  if (sealed_) return;
  out_->write(text.data(), static_cast<std::streamsize>(text.size()));
  out_->flush();
}

void Logger::log(LogLevel level, std::string_view msg, const std::vector<LogAttr>& attrs) {
  std::string text = encodeLine(level, msg, attrs);
  std::lock_guard lock(mu_);
  if (sealed_) return;
  out_->write(text.data(), static_cast<std::streamsize>(text.size()));
  out_->flush();
}

void Logger::seal() {
  // Waits for a write in progress; a log call that gets the lock later sees `sealed_` and returns.
  std::lock_guard lock(mu_);
  sealed_ = true;
  out_->flush();
}

}  // namespace inkfold
