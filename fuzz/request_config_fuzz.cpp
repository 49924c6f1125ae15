// Fuzzes the task's "request_config" on its way to MinerU's command line:
// decodeMinerURequestConfig, pageRange, planMinerURun, and parseDecimalInt64, which reads the
// page numbers. Input: the raw "request_config" bytes as the coordinator sent them.
//
// Properties: nothing throws; decoding accepts exactly what nlohmann reads as null or an object
// whose known members have the right types, with the same values; the page range is the one a
// reading with std::from_chars gives; a plan's arguments have MinerU's fixed shape, an accepted
// method and backend and the page numbers of the range; parseDecimalInt64 agrees with
// std::from_chars on the whole input.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "engine/mineru.hpp"
#include "engine/progress_stream.hpp"
#include "fuzz_support.hpp"

namespace {

using inkfold::Json;
using inkfold::fuzz::check;

// Optional sign, decimal digits only, within int64: the reference reading of a page number.
std::optional<int64_t> referenceInt64(std::string_view text) {
  // std::from_chars takes a leading minus but no plus, so the plus comes off here: "+7" reads as
  // 7.
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    // Without this test "+-5" would lose its plus and read as -5.
    if (!text.empty() && text[0] == '-') return std::nullopt;
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first byte it cannot use and still reports success, so the end pointer
  // has to be compared too: "12x" gives 12 with one byte left over and is refused. A number
  // outside int64 comes back with an error code.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The outcome of the reference reading. When ok is false, config may be half filled; the target
// compares it only after both readings have accepted the input.
struct Expected {
  bool ok = false;
  inkfold::minerURequestConfig config;
};

Expected referenceDecode(std::string_view raw) {
  Expected out;
  Json j = Json::parse(raw, nullptr, false);
  // The second try rescues text whose only trouble is bytes that are not UTF-8. Text with broken
  // JSON syntax fails again and is refused.
  if (j.is_discarded()) j = Json::parse(inkfold::toValidUtf8(raw), nullptr, false);
  if (j.is_discarded()) return out;
  if (j.is_null()) {
    // null stands for a request that sets nothing: accepted, with config left at its defaults.
    out.ok = true;
    return out;
  }
  if (!j.is_object()) return out;
  // This reader and the two after it return false just for a wrong type. An absent or null member
  // passes and leaves the field at its default.
  auto text = [&](const char* key, std::string* field) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    *field = it->get<std::string>();
    return true;
  };
  auto integer = [&](const char* key, std::optional<int64_t>* field) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    // nlohmann stores a non-negative integer as unsigned, and get<int64_t> would turn
    // 9223372036854775808 into a negative number without complaint, so the bound is tested first.
    // 1.0 is a float to nlohmann and is refused in the branch below.
    if (it->is_number_unsigned()) {
      if (it->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) return false;
    } else if (!it->is_number_integer()) {
      return false;
    }
    *field = it->get<int64_t>();
    return true;
  };
  auto list = [&](const char* key, std::vector<std::string>* field) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_array()) return false;
    for (const auto& v : *it) {
      if (!v.is_null() && !v.is_string()) return false;
      // A null element is kept as an empty string, so ["1-2", null] has two entries and
      // referenceRange refuses it for having more than one.
      field->push_back(v.is_null() ? "" : v.get<std::string>());
    }
    return true;
  };
  auto& c = out.config;
  out.ok = text("backend", &c.Backend) && text("parse_method", &c.ParseMethod) && integer("start_page", &c.StartPage) &&
           integer("end_page", &c.EndPage) && list("page_ranges", &c.PageRanges);
  return out;
}

bool sameConfig(const inkfold::minerURequestConfig& a, const inkfold::minerURequestConfig& b) {
  // An unset optional differs from one holding 0, so an absent start_page and a start_page of 0 do
  // not count as the same.
  return a.Backend == b.Backend && a.ParseMethod == b.ParseMethod && a.StartPage == b.StartPage &&
         a.EndPage == b.EndPage && a.PageRanges == b.PageRanges;
}

// The page range by the rules, with the reference integer reading.
std::optional<std::pair<std::optional<int64_t>, std::optional<int64_t>>> referenceRange(
    const inkfold::minerURequestConfig& c) {
  // Explicit pages win: once either is set, PageRanges is not looked at. They count from zero and
  // pass through unchanged, and one may be set without the other.
  if (c.StartPage || c.EndPage) {
    if ((c.StartPage && *c.StartPage < 0) || (c.EndPage && *c.EndPage < 0)) return std::nullopt;
    return std::pair{c.StartPage, c.EndPage};
  }
  // No range at all is valid. Both ends stay unset, and checkPlan then expects neither -s nor -e.
  if (c.PageRanges.empty()) return std::pair<std::optional<int64_t>, std::optional<int64_t>>{};
  if (c.PageRanges.size() > 1) return std::nullopt;
  std::string_view entry = c.PageRanges[0];
  size_t dash = entry.find('-');
  // Exactly one dash is required, which refuses "4", "1-2-3" and "-1-3" alike.
  if (dash == std::string_view::npos || entry.find('-', dash + 1) != std::string_view::npos) return std::nullopt;
  auto start = referenceInt64(inkfold::trimSpace(entry.substr(0, dash)));
  auto end = referenceInt64(inkfold::trimSpace(entry.substr(dash + 1)));
  if (!start || *start < 1 || !end || *end < *start) return std::nullopt;
  // Entries count from one and the result from zero: "3-5" becomes 2 and 4. The test above
  // guarantees that neither subtraction goes below zero.
  return std::pair{std::optional<int64_t>(*start - 1), std::optional<int64_t>(*end - 1)};
}

// Judges the plan for `raw` against the decoder's result; `decoded` is null when the decoder
// refused the input. Getting no plan is not a failure here, but a plan that does come back has to
// match the request in full.
void checkPlan(std::string_view raw, const inkfold::minerURequestConfig* decoded) {
  inkfold::EngineConfig engine;
  engine.Method = "auto";
  engine.APIURL = "http://127.0.0.1:8000";
  engine.ExtraArgs = {"--extra"};
  inkfold::ExecuteRequest request;
  request.InputPath = "/work/asg/input.pdf";
  request.OutputDir = "/work/asg/output";
  request.RequestConfig = std::string(raw);
  auto plan = inkfold::planMinerURun(engine, request);
  if (!plan) return;
  // Empty input is no JSON text, so it does not decode, yet a plan may still be made from it. It
  // is then held to a default config below.
  check(raw.empty() || decoded != nullptr, "a plan needs a request config that decodes");
  const auto& a = plan->Args;
  const std::vector<std::string> fixed = {"-p", request.InputPath, "-o", request.OutputDir, "-m", plan->ParseMethod,
                                          "--api-url", engine.APIURL};
  // The size is tested first because std::equal walks all eight fixed entries and two more are
  // expected at the end.
  check(a.size() >= fixed.size() + 2 && std::equal(fixed.begin(), fixed.end(), a.begin()), "arguments begin as MinerU expects");
  check(a[a.size() - 2] == "--extra" && a.back() == "--progress-jsonl", "extra arguments, then --progress-jsonl last");
  const std::string& m = plan->ParseMethod;
  check(m == "auto" || m == "txt" || m == "ocr", "an accepted parse method", m);
  const std::string& b = plan->Backend;
  check(b.empty() || b == "pipeline" || b == "vlm-engine" || b == "hybrid-engine" || b == "vlm-http-client" ||
            b == "hybrid-http-client",
        "an accepted backend", b);
  // What remains between the fixed start and the last two arguments. For "3-5" without a backend
  // there are 14 arguments, and the middle four are -s 2 -e 4.
  std::vector<std::string> middle(a.begin() + fixed.size(), a.end() - 2);
  std::vector<std::string> want;
  if (!b.empty()) want.insert(want.end(), {"-b", b});
  auto range = referenceRange(decoded != nullptr ? *decoded : inkfold::minerURequestConfig{});
  check(range.has_value(), "a plan only with a valid page range");
  if (range->first) want.insert(want.end(), {"-s", std::to_string(*range->first)});
  if (range->second) want.insert(want.end(), {"-e", std::to_string(*range->second)});
  check(middle == want, "backend and page arguments as the request says");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);

  // The same bytes serve as a page number here and as a whole request config below. The message
  // shows at most 64 of them.
  check(inkfold::parseDecimalInt64(raw) == referenceInt64(raw), "parseDecimalInt64 agrees with from_chars",
        std::string(raw.substr(0, 64)));

  auto decoded = inkfold::decodeMinerURequestConfig(raw);
  Expected want = referenceDecode(raw);
  check(decoded.has_value() == want.ok, "request config accepted exactly when it is null or a matching object",
        decoded ? "accepted" : decoded.error().message());
  if (decoded) {
    check(sameConfig(*decoded, want.config), "request config values as nlohmann reads them");
    auto range = inkfold::pageRange(*decoded);
    auto reference = referenceRange(*decoded);
    check(range.has_value() == reference.has_value(), "page range accepted by the rules",
          range ? "accepted" : range.error().message());
    if (range) {
      // The -1 appears in the message alone and marks an unset end.
      check(range->First == reference->first && range->Last == reference->second, "page range values",
            std::to_string(range->First.value_or(-1)) + "-" + std::to_string(range->Last.value_or(-1)));
    }
  } else {
    check(decoded.error().message().starts_with("decode MinerU request config: "), "decode error wording",
          decoded.error().message());
  }
  // Run for refused input too, since that is how a plan made from a config that does not decode
  // would be noticed.
  checkPlan(raw, decoded ? &*decoded : nullptr);
  return 0;
}
