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
