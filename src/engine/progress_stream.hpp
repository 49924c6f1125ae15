// MinerU's combined output stream: the bounded capture of its text and the writer that cuts it
// into lines and decodes the progress records among them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "engine/adapter.hpp"

namespace inkfold {

// MinerU's combined output as a terminal would show it, bounded: a line redrawn with "\r" (a
// progress bar) keeps only its last version, while "\r\n" is an ordinary line end and kept as
// it came. Of a long output the first kHeadLimit and the last kTailLimit bytes are kept, so the
// failure MinerU prints last is never lost; in between one line says how many bytes were left
// out. An output of at most kLimit bytes without redraws reads back byte for byte.
class limitedBuffer {
 public:
  static constexpr size_t kHeadLimit = 16 * 1024;
  static constexpr size_t kTailLimit = 48 * 1024;
  static constexpr size_t kLimit = kHeadLimit + kTailLimit;
  // A line without an end is kept as it stands in pieces of this many bytes: a redraw only
  // replaces what came after the last whole piece.
  static constexpr size_t kLineLimit = 8 * 1024;

  // Always reports the whole length as written.
  size_t Write(std::string_view bytes);
  std::string String() const;
  // Bytes of the terminal view that String() leaves out.
  uint64_t OmittedBytes() const;

 private:
  struct View {
    std::string_view head;
    std::string_view tail;
    uint64_t omitted;
  };
  View view() const;
  void commit(std::string_view bytes);
  void commitLine();

  std::string head_;
  std::string tail_;        // the last bytes after the head; only its last kTailLimit count
  uint64_t dropped_ = 0;    // bytes that fell out of the tail
  std::string line_;        // the line being written, still open to a redraw
  bool pendingCR_ = false;  // a "\r" whose meaning (line end or redraw) the next byte decides
};

// Text that marks a progress line; the rest of the line after it is one JSON object.
inline constexpr std::string_view kMinerUProgressMarker = "MINERU_PROGRESS_JSON ";

// Decodes the JSON text after the marker; false when it is not exactly one object of the
// expected shape (integers must be integers; text after the object is refused).
bool decodeMinerUProgress(std::string_view json, ExecutionProgress* out);

// MinerU's own page counters, read from the text it prints for people: the "Processing pages"
// bar's current/total and the log lines that announce a processing window or a finished batch.
// None when the line carries no page counter.
struct MinerUPageCount {
  int64_t Current = 0;
  int64_t Total = 0;
  bool operator==(const MinerUPageCount&) const = default;
};
std::optional<MinerUPageCount> readMinerUPageCount(std::string_view line);

// One per MinerU run; `Write` is called by the one task that reads MinerU's output. The stream is
// cut into lines at line feeds and at carriage returns (every redraw of a bar is a line of its
// own). Lines with the progress marker are decoded into records; as long as none was seen,
// MinerU's own page counters are turned into "parsing" records instead, from the first page
// done on (a count of 0 pages only announces work and gives no record).
class minerUProgressWriter {
 public:
  // A line longer than this without a line end cannot be a progress record we could use;
  // it is dropped (its bytes still reach the capture) so a hostile stream cannot grow memory.
  static constexpr size_t kMaxLineBytes = 1 << 20;

  minerUProgressWriter(limitedBuffer* output, std::function<void(const ExecutionProgress&)> callback);

  // Always reports the whole length as written, so MinerU never sees a failed write.
  size_t Write(std::string_view bytes);
  ExecutionProgress LastProgress() const;
  std::vector<std::string> TaskIDs() const;

 private:
  void consumeLine(std::string_view line);
  void deliver(const ExecutionProgress& record);

  mutable std::mutex mutex_;
  limitedBuffer* output_;
  std::function<void(const ExecutionProgress&)> callback_;
  std::string pending_;
  bool discarding_ = false;  // inside an overlong line: skip until its line end
  bool sawRecord_ = false;   // a marker record arrived: page counters are ignored from now on
  std::optional<MinerUPageCount> lastCount_;
  ExecutionProgress lastProgress_;
  std::set<std::string> taskIDs_;
};

inline minerUProgressWriter newMinerUProgressWriter(limitedBuffer* output,
                                                    std::function<void(const ExecutionProgress&)> callback) {
  return minerUProgressWriter(output, std::move(callback));
}

}  // namespace inkfold
