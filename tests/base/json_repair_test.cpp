// Invalid UTF-8 on the wire: every stray byte becomes its own U+FFFD, in values and keys alike.
#include <gtest/gtest.h>

#include "base/json.hpp"

namespace inkfold {
namespace {

constexpr const char* kFFFD = "\xEF\xBF\xBD";

TEST(JsonRepairTest, EachInvalidByteBecomesOneReplacement) {
  const std::string r = kFFFD;
  struct Case {
    std::string in, out;
  } cases[] = {
      {"ab\xE4\xB8", "ab" + r + r},                   // a three-byte character cut after two
      {"a\xF0\x9F\x98", "a" + r + r + r},             // a four-byte character cut after three
      {"\x80\xBF", r + r},                            // lone continuation bytes
      {"\xC0\x80", r + r},                            // overlong form
      {"\xED\xA0\x80", r + r + r},                    // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},            // above U+10FFFF
      {"\xFF" "x", r + "x"},
      {"ok \xE4\xB8\xAD \xF0\x9F\x98\x80", "ok \xE4\xB8\xAD \xF0\x9F\x98\x80"},  // valid text untouched
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(quote(c.in));
    EXPECT_EQ(dumpJson(Json(c.in)), "\"" + c.out + "\"");
  }
}

TEST(JsonRepairTest, KeysAndNestedValuesAreRepairedInPlace) {
  Json j = Json::object();
  j["z"] = Json::array({std::string("\xE4\xB8"), 1});
  j[std::string("k\xFF")] = "<v>";
  j["a"] = Json::object({{"n", std::string("\xC3")}});
  std::string r = kFFFD;
  EXPECT_EQ(dumpJson(j), "{\"z\":[\"" + r + r + "\",1],\"k" + r + "\":\"\\u003cv\\u003e\",\"a\":{\"n\":\"" + r + "\"}}");
}

}  // namespace
}  // namespace inkfold
