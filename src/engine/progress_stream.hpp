// MinerU's combined output stream: the bounded capture of its text and the writer that cuts it
// into lines and decodes the progress records among them.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "engine/adapter.hpp"

namespace inkfold {

// Keeps the first 64 KiB written to it; the rest is dropped so MinerU's output keeps flowing.
class limitedBuffer {
 public:
  static constexpr size_t kLimit = 65536;
  // Always reports the whole length as written.
  size_t Write(std::string_view bytes);
  std::string String() const { return buffer_; }

 private:
  std::string buffer_;
};

// Text that marks a progress line; the rest of the line after it is one JSON object.
inline constexpr std::string_view kMinerUProgressMarker = "MINERU_PROGRESS_JSON ";

// Decodes the JSON text after the marker; false when it is not exactly one object of the
// expected shape (integers must be integers; text after the object is refused).
bool decodeMinerUProgress(std::string_view json, ExecutionProgress* out);

// One per MinerU run; `Write` is called by the one task that reads MinerU's output.
class minerUProgressWriter {
 public:
  // A line longer than this without a line feed cannot be a progress record we could use;
  // it is dropped (its bytes still reach the capture) so a hostile stream cannot grow memory.
  static constexpr size_t kMaxLineBytes = 1 << 20;

  minerUProgressWriter(limitedBuffer* output, std::function<void(const ExecutionProgress&)> callback);

  // Always reports the whole length as written, so MinerU never sees a failed write.
  size_t Write(std::string_view bytes);
  ExecutionProgress LastProgress() const;
  std::vector<std::string> TaskIDs() const;

 private:
  void consumeLine(std::string_view line);

  mutable std::mutex mutex_;
  limitedBuffer* output_;
  std::function<void(const ExecutionProgress&)> callback_;
  std::string pending_;
  bool discarding_ = false;  // inside an overlong line: skip until its line feed
  ExecutionProgress lastProgress_;
  std::set<std::string> taskIDs_;
};

inline minerUProgressWriter newMinerUProgressWriter(limitedBuffer* output,
                                                    std::function<void(const ExecutionProgress&)> callback) {
  return minerUProgressWriter(output, std::move(callback));
}

}  // namespace inkfold
