// Reading and writing agent-state.json.
#include "state/state.hpp"

#include <cstdint>

#include "base/files.hpp"
#include "base/json.hpp"
#include "platform/crypto.hpp"

namespace inkfold {

// Keeps the node's identity and credentials in a JSON file. LoadState reads the file, decodes it
// through decodeState, and draws a random id when the file is absent or holds no id. That new id
// exists only in the returned State until the caller hands it to SaveState, so a caller that
// doesn't save gets a different id on the next load. SaveState writes the same four keys that
// decodeState reads, so the two have to change together.
Result<std::string> newStableID() {
  unsigned char bytes[16];
  if (auto st = randomBytes(bytes, sizeof bytes); !st) return std::unexpected(st.error());
  return "host-" + hexEncode(bytes, sizeof bytes);
}

namespace {
// Decodes one member, accepting null as empty; a member of the wrong type is an error.
Status decodeState(const std::string& content, State* out) {
  auto parsed = parseJson(content);
  if (!parsed) return std::unexpected(parsed.error());
  const Json& j = *parsed;
  // A document that is just null leaves `out` at its defaults, and LoadState then gives it an id.
  if (j.is_null()) return {};
  if (!j.is_object()) return fail("json: cannot unmarshal " + std::string(j.type_name()) + " into state record");
  auto text = [&](const char* key, std::string* field) -> Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) return fail(std::string("json: cannot unmarshal ") + it->type_name() + " into field " + key + " of type string");
    *field = it->get<std::string>();
    return {};
  };
  if (auto s = text("stable_node_id", &out->StableNodeID); !s) return s;
  if (auto s = text("node_id", &out->NodeID); !s) return s;
  if (auto s = text("node_token", &out->NodeToken); !s) return s;
  if (auto it = j.find("approved_slots"); it != j.end() && !it->is_null()) {
    // Unsigned numbers above the int64 range would wrap silently in get<int64_t>().
    bool fits = it->is_number_integer() &&
                !(it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX));
    // 9223372036854775807 passes and 9223372036854775808 is refused, as is a number held as
    // floating point. Negative integers pass, since only the type and the upper bound are checked.
    if (!fits) {
      return fail("json: cannot unmarshal " + std::string(it->type_name()) +
                  " into field approved_slots of type int64");
    }
    out->ApprovedSlots = it->get<int64_t>();
  }
  return {};
}
}  // namespace

Result<State> LoadState(const std::filesystem::path& path) {
  auto content = readFile(path);
  if (!content) {
    // Only a missing file means a new node. Any other read error goes back to the caller, so an
    // unreadable file isn't mistaken for a first start and given a new id.
    if (!isNotExist(content.error())) return std::unexpected(content.error());
    State fresh;
    auto id = newStableID();
    if (!id) return std::unexpected(id.error());
    fresh.StableNodeID = *id;
    return fresh;
  }
  State st;
  if (auto decoded = decodeState(*content, &st); !decoded) return std::unexpected(decoded.error());
  // A missing key, null and "" all arrive here as an empty string. Only the id is filled in; the
  // other decoded fields stay.
  if (st.StableNodeID.empty()) {
    auto id = newStableID();
    if (!id) return std::unexpected(id.error());
    st.StableNodeID = *id;
  }
  return st;
}

Status SaveState(const std::filesystem::path& path, const State& state) {
  Json j = Json::object();
  j["stable_node_id"] = state.StableNodeID;
  // Empty strings and a zero slot count are left out. They still load back equal, because
  // decodeState leaves a field at its default when its key is absent.
  if (!state.NodeID.empty()) j["node_id"] = state.NodeID;
  if (!state.NodeToken.empty()) j["node_token"] = state.NodeToken;
  if (state.ApprovedSlots != 0) j["approved_slots"] = state.ApprovedSlots;
  std::string text = dumpJson(j, {.indent = 2, .escapeHtml = true});
  if (auto st = makeDirs(path.parent_path()); !st) return st;
  return writeFileAtomic(path, text);
}

}  // namespace inkfold
