// What is decided before MinerU starts: request config decoding, method and backend, page
// ranges, the argument list and the environment.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/mineru.hpp"

namespace inkfold {
namespace {

using Args = std::vector<std::string>;

// Builds the engine side of a table row. The defaults (method "auto", blank backend and address,
// no extra arguments) let a row spell out just the settings it is about.
EngineConfig engine(std::string method = "auto", std::string backend = "", std::string api = "",
                    std::vector<std::string> extra = {}) {
  EngineConfig c;
  c.Type = "auto";
  c.Method = std::move(method);
  c.Backend = std::move(backend);
  c.APIURL = std::move(api);
  c.ExtraArgs = std::move(extra);
  return c;
}

// The two paths are fixed and reappear literally in base(), so a change here must be made there
// too or the rows of ArgumentTable fail.
ExecuteRequest request(std::string config) {
  ExecuteRequest r;
  r.InputPath = "/w/in.pdf";
  r.OutputDir = "/w/output";
  r.RequestConfig = std::move(config);
  return r;
}

// The arguments that open the expected list in each row. The method appears even when neither the
// engine nor the request names a usable one, as "-m auto".
Args base(const std::string& method) { return {"-p", "/w/in.pdf", "-o", "/w/output", "-m", method}; }

// Takes the first list by value, so the temporary from base() can be extended and returned without
// touching a shared list.
Args concat(Args a, const Args& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Each row feeds one engine config and one raw request config to planMinerURun and compares the
// complete argument list, so order and count matter as well as content. The progress flag stays
// last, after any extra arguments.
TEST(MinerUPlanTest, ArgumentTable) {
  struct Case {
    const char* name;
    EngineConfig config;
    std::string requestConfig;
    Args want;
    std::string method;
    // Empty means no backend was chosen, and the expected list then has no "-b" at all rather than
    // "-b" with an empty value.
    std::string backend;
  };
  // In the API row, the 1-based range "3-5" becomes the 0-based, inclusive pair "-s 2 -e 4". In
  // the start page row, start_page 0 gives "-s 0" and the range is dropped whole: its end does not
  // turn into an "-e". Zero is therefore a real page index, distinct from an absent one.
  std::vector<Case> cases = {
      {"empty request config", engine(), "", concat(base("auto"), {"--progress-jsonl"}), "auto", ""},
      {"empty object", engine("txt", "pipeline"), "{}", concat(base("txt"), {"-b", "pipeline", "--progress-jsonl"}), "txt", "pipeline"},
      {"null", engine("ocr"), "null", concat(base("ocr"), {"--progress-jsonl"}), "ocr", ""},
      {"engine method blank falls back to auto", engine("  "), "", concat(base("auto"), {"--progress-jsonl"}), "auto", ""},
      {"request overrides engine", engine("txt", "pipeline"), R"({"parse_method":" ocr ","backend":"vlm-engine"})",
       concat(base("ocr"), {"-b", "vlm-engine", "--progress-jsonl"}), "ocr", "vlm-engine"},
      {"blank request values fall back", engine("txt", "hybrid-engine"), R"({"parse_method":"  ","backend":""})",
       concat(base("txt"), {"-b", "hybrid-engine", "--progress-jsonl"}), "txt", "hybrid-engine"},
      {"backend trimmed", engine(), R"({"backend":"  pipeline  "})", concat(base("auto"), {"-b", "pipeline", "--progress-jsonl"}),
       "auto", "pipeline"},
      {"API mode puts the address right after the method", engine("auto", "vlm-http-client", "http://svc:8000/", {"--lang", "ch"}),
       R"({"page_ranges":["3-5"]})",
       concat(base("auto"), {"--api-url", "http://svc:8000/", "-b", "vlm-http-client", "-s", "2", "-e", "4", "--lang", "ch",
                             "--progress-jsonl"}),
       "auto", "vlm-http-client"},
      {"start page wins over ranges", engine(), R"({"start_page":0,"page_ranges":["3-5"]})",
       concat(base("auto"), {"-s", "0", "--progress-jsonl"}), "auto", ""},
      {"end page alone", engine(), R"({"end_page":7})", concat(base("auto"), {"-e", "7", "--progress-jsonl"}), "auto", ""},
      {"extra args unchanged and before the progress flag", engine("auto", "", "", {"--x", "a b", ""}), "",
       concat(base("auto"), {"--x", "a b", "", "--progress-jsonl"}), "auto", ""},
      {"unknown keys ignored", engine(), R"({"foo":[1],"start_page":null})", concat(base("auto"), {"--progress-jsonl"}), "auto", ""},
  };
  for (const auto& c : cases) {
    auto plan = planMinerURun(c.config, request(c.requestConfig));
    // Must stop the test on failure, since the checks below dereference the plan.
    ASSERT_TRUE(plan.has_value()) << c.name << ": " << plan.error().message();
    EXPECT_EQ(plan->Args, c.want) << c.name;
    EXPECT_EQ(plan->ParseMethod, c.method) << c.name;
    EXPECT_EQ(plan->Backend, c.backend) << c.name;
  }
}

// Rows holding two faults pin which one is reported: decoding comes first, then the method, the
// backend and finally the pages. Reordering the checks in planMinerURun changes the message a
// caller sees.
TEST(MinerUPlanTest, FailureTableInCheckOrder) {
  struct Case {
    const char* name;
    EngineConfig config;
    std::string requestConfig;
    std::string want;  // exact message, or prefix when ending in "*"
  };
  // The range is judged by its parts between dashes: "-1-3" has three and fails on form, while
  // "-3" has two, the first empty, and fails on the start. The wrapping rows guard against 64-bit
  // overflow: 18446744073709551620 is 2^64 + 4, so wrapped arithmetic would turn
  // "1-18446744073709551620" into a plausible "1-4", and the last row into "4-9".
  std::vector<Case> cases = {
      {"not JSON", engine(), "{", "decode MinerU request config: *"},
      {"array", engine(), "[1]", "decode MinerU request config: *"},
      {"text", engine(), "\"auto\"", "decode MinerU request config: *"},
      {"fractional page", engine(), R"({"start_page":1.5})", "decode MinerU request config: *"},
      {"page as text", engine(), R"({"end_page":"3"})", "decode MinerU request config: *"},
      {"backend not text", engine(), R"({"backend":1})", "decode MinerU request config: *"},
      {"ranges not a list", engine(), R"({"page_ranges":"1-2"})", "decode MinerU request config: *"},
      {"range entry not text", engine(), R"({"page_ranges":[1]})", "decode MinerU request config: *"},
      {"text after the object", engine(), R"({} x)", "decode MinerU request config: *"},
      {"decode before method", engine("bogus"), "{", "decode MinerU request config: *"},
      {"method compared exactly", engine(), R"({"parse_method":"OCR"})", "unsupported parse_method \"OCR\""},
      {"engine method invalid", engine("fast"), "", "unsupported parse_method \"fast\""},
      {"method before backend", engine(), R"({"parse_method":"x","backend":"y"})", "unsupported parse_method \"x\""},
      {"backend invalid", engine(), R"({"backend":"Pipeline"})", "unsupported backend \"Pipeline\""},
      {"engine backend invalid", engine("auto", "gpu"), "", "unsupported backend \"gpu\""},
      {"backend before pages", engine(), R"({"backend":"y","start_page":-1})", "unsupported backend \"y\""},
      {"negative start", engine(), R"({"start_page":-1})", "page indexes must be non-negative"},
      {"negative end with start", engine(), R"({"start_page":1,"end_page":-2})", "page indexes must be non-negative"},
      {"two ranges", engine(), R"({"page_ranges":["1-2","4-5"]})", "MinerU Adapter accepts one contiguous page range per task"},
      {"single number", engine(), R"({"page_ranges":["3"]})", "page_ranges must use 1-based start-end form"},
      {"three parts", engine(), R"({"page_ranges":["1-2-3"]})", "page_ranges must use 1-based start-end form"},
      {"negative start form", engine(), R"({"page_ranges":["-1-3"]})", "page_ranges must use 1-based start-end form"},
      {"zero start", engine(), R"({"page_ranges":["0-3"]})", "invalid page range start"},
      {"word start", engine(), R"({"page_ranges":["a-3"]})", "invalid page range start"},
      {"empty start", engine(), R"({"page_ranges":["-3"]})", "invalid page range start"},
      {"fraction start", engine(), R"({"page_ranges":["1.5-3"]})", "invalid page range start"},
      {"end below start", engine(), R"({"page_ranges":["5-3"]})", "invalid page range end"},
      {"empty end", engine(), R"({"page_ranges":["3-"]})", "invalid page range end"},
      {"end overflow", engine(), R"({"page_ranges":["1-99999999999999999999"]})", "invalid page range end"},
      {"end wrapping to a small number", engine(), R"({"page_ranges":["1-18446744073709551620"]})", "invalid page range end"},
      {"start wrapping to a small number", engine(), R"({"page_ranges":["18446744073709551620-18446744073709551625"]})",
       "invalid page range start"},
  };
  for (const auto& c : cases) {
    auto plan = planMinerURun(c.config, request(c.requestConfig));
    ASSERT_FALSE(plan.has_value()) << c.name;
    // Calling back() needs a non-empty string, so no row may leave the wanted message blank.
    if (c.want.back() == '*') {
      // Searching backwards from position 0 can match at the very start alone, which makes this a
      // prefix test; the substr drops the star.
      EXPECT_EQ(plan.error().message().rfind(c.want.substr(0, c.want.size() - 1), 0), 0u)
          << c.name << ": " << plan.error().message();
      // The prefix by itself is not enough: the message must also carry detail about what failed
      // to decode.
      EXPECT_GT(plan.error().message().size(), c.want.size()) << c.name;
    } else {
      EXPECT_EQ(plan.error().message(), c.want) << c.name;
    }
  }
}

// Both ends are 0-based and inclusive. Values from start_page and end_page pass through unchanged,
// even 5 with 2, whereas a page_ranges entry is shifted down by one and refused when its end lies
// below its start.
TEST(MinerUPlanTest, PageRangeTable) {
  struct Case {
    std::string config;
    // An absent value means that end was not limited, which must stay different from page 0.
    std::optional<int64_t> first, last;
  };
  // An empty or null list counts as no range. Blanks around the numbers and a leading plus are
  // accepted: " 2 - 2 " is the single page with index 1.
  std::vector<Case> cases = {
      {"{}", std::nullopt, std::nullopt},
      {R"({"page_ranges":[]})", std::nullopt, std::nullopt},
      {R"({"page_ranges":null})", std::nullopt, std::nullopt},
      {R"({"page_ranges":["3-5"]})", 2, 4},
      {R"({"page_ranges":[" 2 - 2 "]})", 1, 1},
      {R"({"page_ranges":["+2-4"]})", 1, 3},
      {R"({"start_page":0,"page_ranges":["3-5"]})", 0, std::nullopt},
      {R"({"end_page":7})", std::nullopt, 7},
      {R"({"start_page":5,"end_page":2})", 5, 2},
  };
  for (const auto& c : cases) {
    // The text goes through the real decoder first, so null and missing keys are covered as
    // pageRange would meet them.
    auto decoded = decodeMinerURequestConfig(c.config);
    ASSERT_TRUE(decoded.has_value()) << c.config;
    auto range = pageRange(*decoded);
    ASSERT_TRUE(range.has_value()) << c.config << ": " << range.error().message();
    EXPECT_EQ(range->First, c.first) << c.config;
    EXPECT_EQ(range->Last, c.last) << c.config;
  }
}

TEST(MinerUPlanTest, RequestConfigDecodingDetails) {
  auto dup = decodeMinerURequestConfig(R"({"backend":"a","backend":"pipeline"})");
  ASSERT_TRUE(dup.has_value());
  EXPECT_EQ(dup->Backend, "pipeline");  // the last of duplicate keys counts

  // A null entry decodes to an empty string and keeps its place in the list, unlike a number
  // there, which fails decoding.
  auto withNulls = decodeMinerURequestConfig(R"({"page_ranges":[null]})");
  ASSERT_TRUE(withNulls.has_value());
  EXPECT_EQ(withNulls->PageRanges, std::vector<std::string>{""});

  // The byte 0xFF can never occur in UTF-8. It does not fail the decoding but becomes U+FFFD, the
  // bytes EF BF BD. An ordinary literal is needed because a raw string would keep the backslash
  // escape as text.
  auto badUtf8 = decodeMinerURequestConfig("{\"backend\":\"pi\xffpe\"}");
  ASSERT_TRUE(badUtf8.has_value());
  EXPECT_EQ(badUtf8->Backend, "pi\xEF\xBF\xBDpe");

  // This is 2^63, one above the largest int64_t, and has to be refused rather than wrapped or
  // rounded.
  auto big = decodeMinerURequestConfig(R"({"start_page":9223372036854775808})");
  EXPECT_FALSE(big.has_value());
}

TEST(MinerUPlanTest, EnvironmentMergeConfiguredWinsWithoutCase) {
  std::vector<std::string> inherited = {"PATH=/bin", "Home=/h", "LANG=C", "CUDA_VISIBLE_DEVICES=0", "ODD"};
  // Configured names replace inherited ones regardless of letter case, and the configured spelling
  // survives: "Home=/h" gives way to "HOME=/data". An empty name or one containing "=" is skipped,
  // since "A=B=skip" would read back as A with the value "B=skip". An "=" inside a value is fine.
  std::map<std::string, std::string> configured = {
      {"cuda_visible_devices", "1"}, {"HOME", "/data"}, {"NEW", "x=y"}, {"", "skip"}, {"A=B", "skip"}};
  auto merged = mergeEnvironment(inherited, configured);
  // Inherited entries that survive keep their order, including "ODD" without an equals sign. The
  // configured ones follow in the map's byte order, which puts capitals before lower case.
  std::vector<std::string> want = {"PATH=/bin", "LANG=C", "ODD", "HOME=/data", "NEW=x=y", "cuda_visible_devices=1"};
  EXPECT_EQ(merged, want);

  // The agent's join token stays with the agent, whatever its letter case.
  std::vector<std::string> withToken = {"INKFOLD_JOIN_TOKEN=secret", "PATH=/bin", "inkfold_join_token=secret"};
  EXPECT_EQ(mergeEnvironment(withToken, {}), std::vector<std::string>{"PATH=/bin"});
}

TEST(MinerUPlanTest, DecimalIntegerLikeAtoi) {
  EXPECT_EQ(parseDecimalInt64("42"), 42);
  EXPECT_EQ(parseDecimalInt64("+7"), 7);
  EXPECT_EQ(parseDecimalInt64("-3"), -3);
  // The magnitude here is one more than INT64_MAX, so parsing the digits as a positive int64_t and
  // negating afterwards would overflow.
  EXPECT_EQ(parseDecimalInt64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parseDecimalInt64("9223372036854775807"), INT64_MAX);
  // 1844674407370955162 * 10 wraps around 2^64 to 4: too large, not 4.
  for (const char* bad : {"", "+", "-", "1.0", " 1", "1 ", "0x10", "9223372036854775808", "1e3", "18446744073709551620",
                          "-18446744073709551620", "27670116110564327420", "-9223372036854775809"}) {
    // 27670116110564327420 minus 2^64 is 9223372036854775804, just under INT64_MAX, so a range
    // check made after wrapping would let it through.
    EXPECT_FALSE(parseDecimalInt64(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace inkfold
