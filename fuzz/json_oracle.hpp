// An independent reading of JSON text for the decoder targets: nlohmann's own parser, which
// stops after the first value as a stream reader does, and a comparison of what a record's
// encoder wrote with what the input said.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "fuzz_support.hpp"

namespace inkfold::fuzz {

// The first JSON value of `text` (what follows it is not read), or none when there is none.
// Read without exceptions: they cost more than the decoding under the sanitizers.
inline std::optional<Json> firstJsonValue(std::string_view text) {
  Json value;
  nlohmann::detail::json_sax_dom_parser<Json> builder(value, false);
  if (!Json::sax_parse(text, &builder, Json::input_format_t::json, /*strict=*/false)) return std::nullopt;
  return value;
}

// Whether a member as the encoder wrote it is the zero value of its type (a record whose
// members are all zero counts as zero).
inline bool isZeroValue(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return true;
    case Json::value_t::string: return v.get_ref<const std::string&>().empty();
    case Json::value_t::boolean: return !v.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return v.get<int64_t>() == 0;
    case Json::value_t::array: return v.empty();
    case Json::value_t::object:
      for (const auto& [k, item] : v.items()) {
        if (!isZeroValue(item)) return false;
      }
      return true;
    default: return false;
  }
}

// Every member the encoder wrote (`encoded`) holds what the input (`input`) gave for it: the
// same value, or the zero value when the input had none or null. Members the encoder left out
// are not checked (unknown and omitted members look alike from here).
inline void checkAgrees(const Json& encoded, const Json& input, const std::string& where) {
  if (encoded.is_object() && input.is_object()) {
    for (const auto& [key, value] : encoded.items()) {
      auto it = input.find(key);
      if (it == input.end() || it->is_null()) {
        check(isZeroValue(value), "a member the input lacks decodes to zero", where + "." + key + " = " + value.dump());
      } else {
        checkAgrees(value, *it, where + "." + key);
      }
    }
    return;
  }
  if (encoded.is_array() && input.is_array()) {
    check(encoded.size() == input.size(), "a list keeps its length", where);
    for (size_t i = 0; i < encoded.size(); ++i) checkAgrees(encoded[i], input[i], where + "[" + std::to_string(i) + "]");
    return;
  }
  // null decodes to the zero value of whatever it stands for, a whole record included.
  if (input.is_null()) {
    check(isZeroValue(encoded), "null decodes to zero", where + " = " + encoded.dump());
    return;
  }
  check(encoded == input, "a decoded member equals the input's", where + ": " + encoded.dump() + " vs " + input.dump());
}

}  // namespace inkfold::fuzz
