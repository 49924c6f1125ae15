// JSON forms of the engine records.
#include "engine/adapter.hpp"

namespace inkfold {

Json toJson(const Capability& c) {
  Json j = Json::object();
  j["task_type"] = c.TaskType;
  j["engine"] = c.Engine;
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
  if (!j.is_object()) return c;
  auto text = [&](const char* key, std::string* out) {
    if (auto it = j.find(key); it != j.end() && it->is_string()) *out = it->get<std::string>();
  };
  auto list = [&](const char* key, std::vector<std::string>* out) {
    if (auto it = j.find(key); it != j.end() && it->is_array()) {
      for (const auto& v : *it) {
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

}  // namespace inkfold
