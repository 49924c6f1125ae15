// The capture buffer and the progress writer for MinerU's combined output.
#include "engine/progress_stream.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <limits>

namespace inkfold {

void limitedBuffer::commit(std::string_view bytes) {
  if (head_.size() < kHeadLimit) {
    size_t take = std::min(kHeadLimit - head_.size(), bytes.size());
    head_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
  }
  if (bytes.empty()) return;
  tail_.append(bytes);
  // Trimmed in steps, not per write, so a long output is not copied around for every line.
  if (tail_.size() > 2 * kTailLimit) {
    size_t cut = tail_.size() - kTailLimit;
    dropped_ += cut;
    tail_.erase(0, cut);
  }
}

void limitedBuffer::commitLine() {
  commit(line_);
  line_.clear();
}

size_t limitedBuffer::Write(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    if (pendingCR_) {
      char c = bytes[i];
      if (c == '\n') {
        // "\r\n" ends the line and stays as it came.
        pendingCR_ = false;
        line_ += "\r\n";
        commitLine();
        ++i;
        continue;
      }
      if (c == '\r') {
        ++i;  // a run of carriage returns is one
        continue;
      }
      // A redraw: what follows replaces the line.
      pendingCR_ = false;
      line_.clear();
    }
    size_t stop = bytes.find_first_of("\r\n", i);
    size_t end = stop == std::string_view::npos ? bytes.size() : stop;
    line_.append(bytes.substr(i, end - i));
    if (line_.size() >= kLineLimit) {
      // Whole pieces of kLineLimit bytes, so that what stays open to a redraw does not depend
      // on how the output was cut into writes.
      size_t whole = line_.size() - line_.size() % kLineLimit;
      for (size_t at = 0; at < whole; at += kLineLimit) commit(std::string_view(line_).substr(at, kLineLimit));
      line_.erase(0, whole);
    }
    i = end;
    if (stop == std::string_view::npos) break;
    if (bytes[stop] == '\n') {
      line_ += '\n';
      commitLine();
    } else {
      pendingCR_ = true;
    }
    ++i;
  }
  return bytes.size();
}

limitedBuffer::View limitedBuffer::view() const {
  View v{head_, tail_, dropped_};
  if (v.tail.size() > kTailLimit) {
    v.omitted += v.tail.size() - kTailLimit;
    v.tail.remove_prefix(v.tail.size() - kTailLimit);
  }
  if (v.omitted == 0) return v;
  // Neither side of the gap may show half a character.
  size_t headEnd = utf8CompletePrefix(v.head);
  v.omitted += v.head.size() - headEnd;
  v.head = v.head.substr(0, headEnd);
  size_t skip = 0;
  while (skip < v.tail.size() && skip < 3 && (static_cast<unsigned char>(v.tail[skip]) & 0xC0) == 0x80) ++skip;
  v.omitted += skip;
  v.tail.remove_prefix(skip);
  return v;
}

uint64_t limitedBuffer::OmittedBytes() const { return view().omitted; }

std::string limitedBuffer::String() const {
  View v = view();
  std::string out;
  out.reserve(v.head.size() + v.tail.size() + line_.size() + 64);
  out.append(v.head);
  if (v.omitted > 0) {
    if (!v.head.empty() && v.head.back() != '\n') out += '\n';
    out += omittedBytesLine(v.omitted);
    out += '\n';
  }
  out.append(v.tail);
  out.append(line_);
  if (pendingCR_) out += '\r';
  return out;
}

namespace {

bool textField(const nlohmann::json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get_ref<const std::string&>();
  return true;
}

bool integerField(const nlohmann::json& obj, const char* key, int64_t* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    *out = it->get<int64_t>();
    return true;
  }
  if (it->is_number_unsigned()) {
    auto v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    *out = static_cast<int64_t>(v);
    return true;
  }
  return false;  // fractions, exponents, texts and the like
}

}  // namespace

bool decodeMinerUProgress(std::string_view json, ExecutionProgress* out) {
  auto parsed = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
  if (parsed.is_discarded()) {
    // Text that is not valid UTF-8 still carries a usable record: the bad bytes become U+FFFD.
    std::string repaired = toValidUtf8(json);
    if (repaired == json) return false;
    parsed = nlohmann::json::parse(repaired, nullptr, false);
    if (parsed.is_discarded()) return false;
  }
  if (!parsed.is_object()) return false;
  ExecutionProgress p;
  if (!textField(parsed, "task_id", &p.TaskID) || !textField(parsed, "status", &p.Status) ||
      !textField(parsed, "phase", &p.Phase) || !integerField(parsed, "percent", &p.Percent) ||
      !integerField(parsed, "current", &p.Current) || !integerField(parsed, "total", &p.Total) ||
      !textField(parsed, "message", &p.Message) || !textField(parsed, "updated_at", &p.UpdatedAt)) {
    return false;
  }
  *out = std::move(p);
  return true;
}

namespace {

// Reads a decimal count at `*at` (at most 18 digits, so it cannot overflow) and moves past it.
std::optional<int64_t> readCount(std::string_view text, size_t* at) {
  size_t i = *at;
  int64_t value = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - *at < 18) value = value * 10 + (text[i++] - '0');
  if (i == *at || (i < text.size() && text[i] >= '0' && text[i] <= '9')) return std::nullopt;
  *at = i;
  return value;
}

bool expect(std::string_view text, size_t* at, std::string_view what) {
  if (text.substr(*at, what.size()) != what) return false;
  *at += what.size();
  return true;
}

void skipBlanks(std::string_view text, size_t* at) {
  while (*at < text.size() && text[*at] == ' ') ++*at;
}

std::optional<MinerUPageCount> pageCount(int64_t current, int64_t total) {
  if (total <= 0 || current < 0 || current > total) return std::nullopt;
  return MinerUPageCount{current, total};
}

// tqdm's bar: "Processing pages:  45%|####5     | 9/20 [00:03<00:04,  2.50it/s]". The count
// follows the bar's closing "|" (the bar's cells never hold one); a bar without a total
// ("9it [...]") carries none. A log line may follow on the same line, written after the last
// redraw.
std::optional<MinerUPageCount> barCount(std::string_view line, size_t after) {
  size_t open = line.find("%|", after);
  if (open == std::string_view::npos) return std::nullopt;
  size_t close = line.find('|', open + 2);
  if (close == std::string_view::npos) return std::nullopt;
  size_t at = close + 1;
  skipBlanks(line, &at);
  auto current = readCount(line, &at);
  if (!current || !expect(line, &at, "/")) return std::nullopt;
  auto total = readCount(line, &at);
  if (!total) return std::nullopt;
  return pageCount(*current, *total);
}

// "VLM processing window 2/3: pages 65-128/150 (64 pages)" (and "Hybrid ..."): the window
// starting at page a is being worked on, so a-1 pages are done.
// "Pipeline processing window batch 2/3: 128/150 pages, batch_pages=64, ...": 128 pages are
// taken in hand, 64 of them in this batch.
std::optional<MinerUPageCount> windowCount(std::string_view line, size_t after) {
  size_t at = after;
  const bool batch = expect(line, &at, "batch ");
  if (!readCount(line, &at) || !expect(line, &at, "/") || !readCount(line, &at) || !expect(line, &at, ": ")) {
    return std::nullopt;
  }
  if (!batch) {
    if (!expect(line, &at, "pages ")) return std::nullopt;
    auto first = readCount(line, &at);
    if (!first || *first < 1 || !expect(line, &at, "-") || !readCount(line, &at) || !expect(line, &at, "/")) {
      return std::nullopt;
    }
    auto total = readCount(line, &at);
    if (!total) return std::nullopt;
    return pageCount(*first - 1, *total);
  }
  auto taken = readCount(line, &at);
  if (!taken || !expect(line, &at, "/")) return std::nullopt;
  auto total = readCount(line, &at);
  if (!total || !expect(line, &at, " pages, batch_pages=")) return std::nullopt;
  auto inBatch = readCount(line, &at);
  if (!inBatch || *inBatch > *taken) return std::nullopt;
  return pageCount(*taken - *inBatch, *total);
}

// The command line's own summary of a finished batch: "Completed batch 1/1 | Processed 12/12
// pages | ...". The only page count that the command line prints in API mode.
std::optional<MinerUPageCount> completedCount(std::string_view line, size_t after) {
  size_t at = after;
  if (!readCount(line, &at) || !expect(line, &at, "/") || !readCount(line, &at) ||
      !expect(line, &at, " | Processed ")) {
    return std::nullopt;
  }
  auto done = readCount(line, &at);
  if (!done || !expect(line, &at, "/")) return std::nullopt;
  auto total = readCount(line, &at);
  if (!total || !expect(line, &at, " page")) return std::nullopt;
  return pageCount(*done, *total);
}

// "Submitting batch 1/1 | 1 document, 12 pages in this batch | 12 pages total | ...": the page
// total is known before any page is done.
std::optional<MinerUPageCount> submittedCount(std::string_view line, size_t after) {
  size_t at = line.find(" | ", after);
  if (at == std::string_view::npos) return std::nullopt;
  at = line.find(" | ", at + 3);
  if (at == std::string_view::npos) return std::nullopt;
  at += 3;
  auto total = readCount(line, &at);
  if (!total || !(expect(line, &at, " pages total") || expect(line, &at, " page total"))) return std::nullopt;
  return pageCount(0, *total);
}

}  // namespace

std::optional<MinerUPageCount> readMinerUPageCount(std::string_view line) {
  constexpr std::string_view kBar = "Processing pages";
  constexpr std::string_view kWindow = "processing window ";
  constexpr std::string_view kCompleted = "Completed batch ";
  constexpr std::string_view kSubmitting = "Submitting batch ";
  // A bar's last redraw and the log line written after it can share one line: the further count
  // of the two is the news.
  std::optional<MinerUPageCount> bar;
  if (size_t at = line.find(kBar); at != std::string_view::npos) bar = barCount(line, at + kBar.size());
  std::optional<MinerUPageCount> log;
  if (size_t at = line.find(kWindow); at != std::string_view::npos) {
    log = windowCount(line, at + kWindow.size());
  } else if (size_t at = line.find(kCompleted); at != std::string_view::npos) {
    log = completedCount(line, at + kCompleted.size());
  } else if (size_t at = line.find(kSubmitting); at != std::string_view::npos) {
    log = submittedCount(line, at + kSubmitting.size());
  }
  if (!bar) return log;
  if (!log || log->Total != bar->Total) return bar;
  return log->Current > bar->Current ? log : bar;
}

minerUProgressWriter::minerUProgressWriter(limitedBuffer* output, std::function<void(const ExecutionProgress&)> callback)
    : output_(output), callback_(std::move(callback)) {}

size_t minerUProgressWriter::Write(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  if (output_ != nullptr) output_->Write(bytes);
  std::string_view rest = bytes;
  while (!rest.empty()) {
    size_t stop = rest.find_first_of("\r\n");
    if (stop == std::string_view::npos) {
      if (discarding_) break;
      if (pending_.size() + rest.size() > kMaxLineBytes) {
        pending_.clear();
        pending_.shrink_to_fit();
        discarding_ = true;
        break;
      }
      pending_.append(rest);
      break;
    }
    std::string_view piece = rest.substr(0, stop);
    rest.remove_prefix(stop + 1);
    if (discarding_) {
      discarding_ = false;
      continue;
    }
    if (pending_.empty()) {
      consumeLine(trimSpace(piece));  // the usual case: the whole line arrived in this write
    } else {
      pending_.append(piece);
      std::string line = std::move(pending_);
      pending_.clear();
      consumeLine(trimSpace(line));
    }
  }
  return bytes.size();
}

void minerUProgressWriter::deliver(const ExecutionProgress& record) {
  lastProgress_ = record;
  if (!record.TaskID.empty()) taskIDs_.insert(record.TaskID);
  if (callback_) callback_(record);
}

void minerUProgressWriter::consumeLine(std::string_view line) {
  if (line.empty()) return;  // the empty piece between "\r" and "\n", among others
  size_t at = line.find(kMinerUProgressMarker);
  if (at != std::string_view::npos) {
    ExecutionProgress record;
    if (!decodeMinerUProgress(line.substr(at + kMinerUProgressMarker.size()), &record)) return;
    // A program that writes records knows its progress better than its bars do.
    sawRecord_ = true;
    deliver(record);
    return;
  }
  if (sawRecord_) return;
  auto count = readMinerUPageCount(line);
  // A later batch of the same document starts where the earlier ones ended.
  if (count && count->Current == 0 && lastCount_ && lastCount_->Total == count->Total &&
      line.find("Submitting batch ") != std::string_view::npos) {
    count->Current = lastCount_->Current;
  }
  // A bar redraws the same count many times a second; only a change is news.
  if (!count || count == lastCount_) return;
  lastCount_ = count;
  // A count without a parsed page only announces work: the page total at submission, the first
  // processing window, the bar's first draw. MinerU may spend a long time after it downloading
  // and loading models, so it must not start the page-stall clock; the first page done does.
  if (count->Current == 0) return;
  ExecutionProgress record;
  record.Phase = "parsing";
  record.Current = count->Current;
  record.Total = count->Total;
  deliver(record);
}

ExecutionProgress minerUProgressWriter::LastProgress() const {
  std::lock_guard lock(mutex_);
  return lastProgress_;
}

std::vector<std::string> minerUProgressWriter::TaskIDs() const {
  std::lock_guard lock(mutex_);
  return {taskIDs_.begin(), taskIDs_.end()};  // std::set orders by byte value already
}

}  // namespace inkfold
