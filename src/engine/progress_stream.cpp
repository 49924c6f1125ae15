// The capture buffer and the progress writer for MinerU's combined output.
#include "engine/progress_stream.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <limits>

namespace inkfold {

size_t limitedBuffer::Write(std::string_view bytes) {
  if (buffer_.size() < kLimit) {
    size_t room = kLimit - buffer_.size();
    buffer_.append(bytes.substr(0, std::min(room, bytes.size())));
  }
  return bytes.size();
}

namespace {

bool isAsciiSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool isUnicodeSpace(char32_t c) {
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length of the non-ASCII white-space character starting at s[i], or 0.
size_t unicodeSpaceAt(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  char32_t c;
  size_t n;
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
    c = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    c = b & 0x0F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) return 0;
    c = (c << 6) | (cb & 0x3F);
  }
  return isUnicodeSpace(c) ? n : 0;
}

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

std::string_view trimSpace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    if (isAsciiSpace(static_cast<unsigned char>(text[begin]))) {
      ++begin;
    } else if (size_t n = unicodeSpaceAt(text, begin); n > 0) {
      begin += n;
    } else {
      break;
    }
  }
  size_t end = text.size();
  while (end > begin) {
    if (isAsciiSpace(static_cast<unsigned char>(text[end - 1]))) {
      --end;
      continue;
    }
    // A multi-byte space ends here if one of the last two or three bytes starts it.
    bool trimmed = false;
    for (size_t n = 2; n <= 3 && n <= end - begin; ++n) {
      if (unicodeSpaceAt(text, end - n) == n) {
        end -= n;
        trimmed = true;
        break;
      }
    }
    if (!trimmed) break;
  }
  return text.substr(begin, end - begin);
}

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

minerUProgressWriter::minerUProgressWriter(limitedBuffer* output, std::function<void(const ExecutionProgress&)> callback)
    : output_(output), callback_(std::move(callback)) {}

size_t minerUProgressWriter::Write(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  if (output_ != nullptr) output_->Write(bytes);
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const void* nl = std::memchr(rest.data(), '\n', rest.size());
    if (nl == nullptr) {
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
    size_t len = static_cast<size_t>(static_cast<const char*>(nl) - rest.data());
    std::string_view piece = rest.substr(0, len);
    rest.remove_prefix(len + 1);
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

void minerUProgressWriter::consumeLine(std::string_view line) {
  size_t at = line.find(kMinerUProgressMarker);
  if (at == std::string_view::npos) return;
  ExecutionProgress record;
  if (!decodeMinerUProgress(line.substr(at + kMinerUProgressMarker.size()), &record)) return;
  lastProgress_ = record;
  if (!record.TaskID.empty()) taskIDs_.insert(record.TaskID);
  if (callback_) callback_(record);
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
