// JSON forms of the engine records.
#include "engine/adapter.hpp"

#include "config/config.hpp"

#include "base/duration.hpp"

namespace inkfold {

namespace {

// Whole seconds, halves away from zero.
int64_t roundedSeconds(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  constexpr int64_t kSecond = 1'000'000'000;
  // Integer division truncates, so half a second is added first: 1.5 s becomes 2, 1.499 s becomes
  // 1.
  if (n >= 0) return (n + kSecond / 2) / kSecond;
  return -((-(n + 1) + 1 + kSecond / 2) / kSecond);
}

}  // namespace

std::string ParsingProgressStalledError::Error() const {
  std::string elapsed = formatDuration(std::chrono::seconds(roundedSeconds(StalledFor)));
  // Without a positive total a page fraction would mean nothing, so the other wording is used;
  // LastCurrent 7 of Total 20 reads "stalled at 7/20 pages".
  if (Total > 0) {
    return "MinerU parsing progress stalled at " + std::to_string(LastCurrent) + "/" + std::to_string(Total) +
           " pages for " + elapsed;
  }
  return "MinerU parsing progress did not advance for " + elapsed;
}

inkfold::Error parsingProgressStalled(const ParsingProgressStalledError& detail) {
  // The message is fixed here from the detail's current values, while the detail travels along for
  // callers that need the numbers.
  return inkfold::Error::typed(detail.Error(), detail);
}


Json toJson(const Capability& c) {
  Json j = Json::object();
  j["task_type"] = c.TaskType;
  j["engine"] = c.Engine;
  // The two members above are written even when empty; from here on an empty value leaves its key
  // out, and capabilityFromJson reads a missing key back as empty.
  if (!c.EngineVersion.empty()) j["engine_version"] = c.EngineVersion;
  if (!c.InputFormats.empty()) j["input_formats"] = c.InputFormats;
  if (!c.OutputFormats.empty()) j["output_formats"] = c.OutputFormats;
  if (!c.Features.empty()) j["features"] = c.Features;
  return j;
}

Json toJson(const DetectResult& d) {
  Json j = Json::object();
  j["name"] = d.Name;
  j["version"] = d.Version;
  j["suggested_slots"] = d.SuggestedSlots;
  // An absent list and an empty one stay distinct: the first is sent as null, the second as [].
  if (d.Capabilities) {
    Json list = Json::array();
    for (const auto& c : *d.Capabilities) list.push_back(toJson(c));
    j["capabilities"] = list;
  } else {
    j["capabilities"] = nullptr;
  }
  if (!d.Details.empty()) {
    Json details = Json::object();
    for (const auto& [k, v] : d.Details) details[k] = v;
    j["details"] = details;
  }
  return j;
}

Capability capabilityFromJson(const Json& j) {
  Capability c;
  // A non-object gives the same empty record as an object with no known members, so callers cannot
  // tell the two apart from the result.
  if (!j.is_object()) return c;
  auto text = [&](const char* key, std::string* out) {
    if (auto it = j.find(key); it != j.end() && it->is_string()) *out = it->get<std::string>();
  };
  auto list = [&](const char* key, std::vector<std::string>* out) {
    if (auto it = j.find(key); it != j.end() && it->is_array()) {
      for (const auto& v : *it) {
        // Elements are judged one by one: ["pdf", 3, "docx"] yields "pdf" and "docx" rather than
        // dropping the whole list.
        if (v.is_string()) out->push_back(v.get<std::string>());
      }
    }
  };
  text("task_type", &c.TaskType);
  text("engine", &c.Engine);
  text("engine_version", &c.EngineVersion);
  list("input_formats", &c.InputFormats);
  list("output_formats", &c.OutputFormats);
  list("features", &c.Features);
  return c;
}

// Only the exact text "normal" turns lowering off; an empty or differently cased value counts as
// low.
bool engineRunsLow(const EngineConfig& config) { return config.Priority != "normal"; }

}  // namespace inkfold
