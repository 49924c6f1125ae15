// The "check" command's engine detection output.
#include <gtest/gtest.h>

#include <sstream>

#include "base/json.hpp"
#include "cli/check_command.hpp"
#include "engine/engine_fixture.hpp"

namespace inkfold {
namespace {

using enginetest::EnvGuard;
using enginetest::TempDir;

TEST(CheckCommandTest, PrintsOneHtmlSafeJsonLine) {
  TempDir t;
  Config config;
  config.Engine.Command = enginetest::installMineru(t / "bin").string();
  config.Engine.Method = "auto";
  // The markup characters go in through both the backend and the version, so the test can check
  // escaping in the raw text and the unchanged value after parsing.
  config.Engine.Backend = "<pipeline>&";
  EnvGuard version("STANDIN_VERSION", "mineru <v2> & more");
  std::ostringstream out;
  auto st = checkEngine(config, out);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  std::string text = out.str();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // The first line feed must also be the last byte, which proves the output is a single line.
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  EXPECT_EQ(text.find('<'), std::string::npos);
  EXPECT_NE(text.find("\"version\":\"mineru \\u003cv2\\u003e \\u0026 more\""), std::string::npos) << text;
  auto parsed = parseJson(text);
  ASSERT_TRUE(parsed.has_value());
  std::vector<std::string> keys;
  for (const auto& [k, v] : parsed->items()) keys.push_back(k);
  // The expected order is not alphabetical, so this also pins the order in which the keys are
  // written.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "version", "suggested_slots", "capabilities", "details"}));
  EXPECT_EQ((*parsed)["details"]["backend"], "<pipeline>&");
}

TEST(CheckCommandTest, DetectionErrorIsReturnedUnchangedAndNothingPrinted) {
  TempDir t;
  Config config;
  config.Engine.Command = (t / "missing/mineru").string();
  std::ostringstream out;
  auto st = checkEngine(config, out);
  ASSERT_FALSE(st.has_value());
  // Searching backwards from position 0 can match only at the start, so this tests a prefix and
  // leaves the path after it open.
  EXPECT_EQ(st.error().message().rfind("mineru executable not found: ", 0), 0u);
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace inkfold
