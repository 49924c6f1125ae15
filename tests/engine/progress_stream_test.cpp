// MinerU's output stream: line splitting, progress decoding, task ids and the bounded capture.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/progress_stream.hpp"

namespace inkfold {
namespace {

struct Recorder {
  limitedBuffer buffer;
  std::vector<ExecutionProgress> seen;
  minerUProgressWriter writer{&buffer, [this](const ExecutionProgress& p) { seen.push_back(p); }};
};

std::string progressLine(const std::string& json) { return "MINERU_PROGRESS_JSON " + json + "\n"; }

TEST(ProgressStreamTest, DecodesLinesSplitAcrossWritesAndJoinedInOne) {
  Recorder r;
  std::string line = progressLine(R"({"task_id":"t1","phase":"parsing","percent":10,"current":1,"total":9})");
  // One byte at a time: the record appears once, when the line feed arrives.
  for (size_t i = 0; i + 1 < line.size(); ++i) {
    EXPECT_EQ(r.writer.Write(line.substr(i, 1)), 1u);
    EXPECT_TRUE(r.seen.empty());
  }
  r.writer.Write("\n");
  ASSERT_EQ(r.seen.size(), 1u);
  EXPECT_EQ(r.seen[0].Current, 1);

  std::string two = progressLine(R"({"phase":"parsing","current":2})") + progressLine(R"({"phase":"finalizing"})");
  EXPECT_EQ(r.writer.Write(two), two.size());
  ASSERT_EQ(r.seen.size(), 3u);
  EXPECT_EQ(r.seen[1].Current, 2);
  EXPECT_EQ(r.seen[2].Phase, "finalizing");
  EXPECT_EQ(r.writer.LastProgress().Phase, "finalizing");
}

TEST(ProgressStreamTest, LineTable) {
  struct Case {
    const char* name;
    std::string input;
    bool decoded;
    ExecutionProgress want;
  };
  std::vector<Case> cases = {
      {"full record", progressLine(R"({"task_id":"a","status":"running","phase":"parsing","message":"m","updated_at":"u","percent":40,"current":4,"total":10})"),
       true, {"a", "running", "parsing", 40, 4, 10, "m", "u"}},
      {"log prefix before the marker", "2024-01-01 INFO worker: " + progressLine(R"({"phase":"parsing","percent":5})"), true,
       {"", "", "parsing", 5, 0, 0, "", ""}},
      {"carriage return and blanks", "  " + std::string("MINERU_PROGRESS_JSON {\"percent\":7}\r\n"), true, {"", "", "", 7, 0, 0, "", ""}},
      {"null fields stay empty", progressLine(R"({"phase":null,"percent":null,"task_id":"x"})"), true, {"x", "", "", 0, 0, 0, "", ""}},
      {"unknown keys ignored", progressLine(R"({"phase":"parsing","extra":[1,2,{"a":null}]})"), true, {"", "", "parsing", 0, 0, 0, "", ""}},
      {"negative integer kept", progressLine(R"({"percent":-1})"), true, {"", "", "", -1, 0, 0, "", ""}},
      {"fraction refused", progressLine(R"({"phase":"parsing","percent":12.5})"), false, {}},
      {"integral fraction refused", progressLine(R"({"percent":12.0})"), false, {}},
      {"exponent refused", progressLine(R"({"percent":1e2})"), false, {}},
      {"integer out of range", progressLine(R"({"percent":9223372036854775808})"), false, {}},
      {"text where integer belongs", progressLine(R"({"percent":"50"})"), false, {}},
      {"integer where text belongs", progressLine(R"({"phase":3})"), false, {}},
      {"marker with nothing after it", "MINERU_PROGRESS_JSON \n", false, {}},
      {"marker without its blank", "MINERU_PROGRESS_JSON{\"percent\":1}\n", false, {}},
      {"not JSON", progressLine("progress is 50%"), false, {}},
      {"text after the object", progressLine(R"({"percent":1} trailing)"), false, {}},
      {"two objects", progressLine(R"({"percent":1}{"percent":2})"), false, {}},
      {"array instead of object", progressLine(R"([1,2])"), false, {}},
      {"no marker", "plain log line {\"percent\":3}\n", false, {}},
      {"lines joined by carriage returns, text after object", "MINERU_PROGRESS_JSON {\"percent\":3}\rMINERU_PROGRESS_JSON {\"percent\":4}\n",
       false, {}},
      {"invalid UTF-8 inside a text", "MINERU_PROGRESS_JSON {\"message\":\"a\xff" "b\",\"percent\":2}\n", true,
       {"", "", "", 2, 0, 0, "a\xEF\xBF\xBD" "b", ""}},
      {"invalid UTF-8 outside JSON", "MINERU_PROGRESS_JSON \xff\xfe\n", false, {}},
      {"first marker counts", "MINERU_PROGRESS_JSON MINERU_PROGRESS_JSON {\"percent\":1}\n", false, {}},
  };
  for (const auto& c : cases) {
    Recorder r;
    r.writer.Write(c.input);
    if (c.decoded) {
      ASSERT_EQ(r.seen.size(), 1u) << c.name;
      EXPECT_EQ(r.seen[0], c.want) << c.name;
      EXPECT_EQ(r.writer.LastProgress(), c.want) << c.name;
    } else {
      EXPECT_TRUE(r.seen.empty()) << c.name;
      EXPECT_EQ(r.writer.LastProgress(), ExecutionProgress{}) << c.name;
    }
    EXPECT_EQ(r.buffer.String(), c.input.substr(0, limitedBuffer::kLimit)) << c.name;
  }
}

TEST(ProgressStreamTest, RecordsReplaceWholeAndTaskIdsAccumulateSorted) {
  Recorder r;
  r.writer.Write(progressLine(R"({"task_id":"zeta","phase":"parsing","percent":40,"current":4,"total":10})"));
  r.writer.Write(progressLine(R"({"task_id":"alpha","phase":"parsing"})"));
  r.writer.Write(progressLine(R"({"task_id":"zeta"})"));
  r.writer.Write(progressLine(R"({"phase":"transferring"})"));
  ExecutionProgress last = r.writer.LastProgress();
  EXPECT_EQ(last, (ExecutionProgress{"", "", "transferring", 0, 0, 0, "", ""}));
  EXPECT_EQ(r.writer.TaskIDs(), (std::vector<std::string>{"alpha", "zeta"}));
  ASSERT_EQ(r.seen.size(), 4u);

  Recorder none;
  EXPECT_TRUE(none.writer.TaskIDs().empty());
}

TEST(ProgressStreamTest, LastLineWithoutLineFeedIsNeverDecoded) {
  Recorder r;
  std::string tail = "MINERU_PROGRESS_JSON {\"percent\":99}";
  r.writer.Write(tail);
  EXPECT_TRUE(r.seen.empty());
  EXPECT_EQ(r.writer.LastProgress().Percent, 0);
  EXPECT_EQ(r.buffer.String(), tail);
}

TEST(ProgressStreamTest, WorksWithoutCallback) {
  limitedBuffer buffer;
  minerUProgressWriter writer(&buffer, nullptr);
  writer.Write(progressLine(R"({"task_id":"t","percent":3})"));
  EXPECT_EQ(writer.LastProgress().Percent, 3);
  EXPECT_EQ(writer.TaskIDs(), std::vector<std::string>{"t"});
}

TEST(ProgressStreamTest, CaptureKeepsFirst64KiBAndProgressStillFlows) {
  Recorder r;
  std::string noise(70000, 'n');
  noise += "\n";
  EXPECT_EQ(r.writer.Write(noise), noise.size());
  r.writer.Write(progressLine(R"({"percent":50})"));
  EXPECT_EQ(r.writer.LastProgress().Percent, 50);
  EXPECT_EQ(r.buffer.String(), noise.substr(0, 65536));

  // Progress lines count against the capture like any other output.
  Recorder p;
  std::string line = progressLine(R"({"percent":1})");
  std::string all;
  while (all.size() < 70000) all += line;
  p.writer.Write(all);
  EXPECT_EQ(p.buffer.String(), all.substr(0, 65536));
}

TEST(ProgressStreamTest, OverlongLineIsDroppedWithBoundedMemory) {
  Recorder r;
  std::string chunk(64 * 1024, 'q');
  for (int i = 0; i < 40; ++i) r.writer.Write(chunk);  // 2.5 MiB without a line feed
  r.writer.Write("MINERU_PROGRESS_JSON {\"percent\":5}\n");  // ends the overlong line: ignored
  EXPECT_TRUE(r.seen.empty());
  r.writer.Write(progressLine(R"({"percent":6})"));
  ASSERT_EQ(r.seen.size(), 1u);
  EXPECT_EQ(r.seen[0].Percent, 6);
}

TEST(ProgressStreamTest, LimitedBufferReportsWholeLength) {
  limitedBuffer b;
  EXPECT_EQ(b.Write(std::string(65530, 'a')), 65530u);
  EXPECT_EQ(b.Write("0123456789"), 10u);
  EXPECT_EQ(b.Write("more"), 4u);
  EXPECT_EQ(b.String().size(), 65536u);
  EXPECT_EQ(b.String().substr(65530), "012345");
}

TEST(ProgressStreamTest, TrimSpaceLikeGo) {
  EXPECT_EQ(trimSpace(" \t a b \r\n"), "a b");
  EXPECT_EQ(trimSpace("\xC2\xA0x\xE3\x80\x80"), "x");  // no-break space, ideographic space
  EXPECT_EQ(trimSpace("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // zero-width space is not white space
  EXPECT_EQ(trimSpace("   "), "");
}

}  // namespace
}  // namespace inkfold
