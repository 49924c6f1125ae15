// Fuzzes the node state loader: LoadState on a file holding the input, then SaveState and
// LoadState again. Input: the bytes of agent-state.json.
//
// Properties: nothing throws; the file is accepted exactly when nlohmann reads it as null or an
// object whose known members have the right types, and the members are then taken as written
// (a missing or empty stable id becomes a new "host-" id); what SaveState writes loads back as
// the same record, as indented JSON with the stable id first.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "base/files.hpp"
#include "base/json.hpp"
#include "fuzz_support.hpp"
#include "state/state.hpp"

namespace {

using inkfold::Json;
using inkfold::fuzz::check;

bool isNewStableID(const std::string& id) {
  if (id.size() != 37 || !id.starts_with("host-")) return false;
  for (char c : id.substr(5)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view content(reinterpret_cast<const char*>(data), size);
  const auto file = inkfold::fuzz::scratchDir() / "agent-state.json";
  inkfold::fuzz::writeScratch(file, content);
  auto loaded = inkfold::LoadState(file);

  // The reference reading.
  Json j = Json::parse(content, nullptr, false);
  bool ok = !j.is_discarded() && (j.is_null() || j.is_object());
  inkfold::State want;
  if (ok && j.is_object()) {
    for (auto [key, field] : {std::pair{"stable_node_id", &want.StableNodeID}, std::pair{"node_id", &want.NodeID},
                              std::pair{"node_token", &want.NodeToken}}) {
      auto it = j.find(key);
      if (it == j.end() || it->is_null()) continue;
      if (!it->is_string()) ok = false;
      if (ok) *field = it->get<std::string>();
    }
    auto it = j.find("approved_slots");
    if (ok && it != j.end() && !it->is_null()) {
      ok = it->is_number_integer() &&
           !(it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()));
      if (ok) want.ApprovedSlots = it->get<int64_t>();
    }
  }
  check(loaded.has_value() == ok, "state accepted exactly when it is null or a matching object",
        loaded ? "accepted" : loaded.error().message());
  if (!loaded) return 0;
  if (want.StableNodeID.empty()) {
    check(isNewStableID(loaded->StableNodeID), "a missing stable id becomes a new host- id", loaded->StableNodeID);
    want.StableNodeID = loaded->StableNodeID;
  }
  check(*loaded == want, "state members as written in the file");

  const auto saved = inkfold::fuzz::scratchDir() / "saved" / "agent-state.json";
  auto st = inkfold::SaveState(saved, *loaded);
  check(st.has_value(), "a loaded state saves", st ? "" : st.error().message());
  auto text = inkfold::readFile(saved);
  check(text.has_value() && text->starts_with("{\n  \"stable_node_id\": ") && text->ends_with("}"),
        "saved state is indented JSON with the stable id first", text ? *text : "");
  auto again = inkfold::LoadState(saved);
  check(again.has_value() && *again == *loaded, "a saved state loads back the same", again ? "" : again.error().message());
  return 0;
}
