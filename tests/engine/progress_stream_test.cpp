// MinerU's output stream: line splitting, progress decoding, task ids and the bounded capture.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "engine/progress_stream.hpp"

namespace inkfold {
namespace {

// The writer holds the address of buffer, and its callback captures this, so a Recorder must stay
// where it was built: a copy would keep pushing into the first one's seen. The order of the
// members matters too, since buffer and seen have to exist before the writer that refers to them.
struct Recorder {
  limitedBuffer buffer;
  std::vector<ExecutionProgress> seen;
  minerUProgressWriter writer{&buffer, [this](const ExecutionProgress& p) { seen.push_back(p); }};
};

// Builds one complete record: marker, one blank, the JSON text and the closing line feed. Tests
// that need a missing blank, a carriage return or no line feed spell the line out by hand instead.
std::string progressLine(const std::string& json) { return "MINERU_PROGRESS_JSON " + json + "\n"; }

TEST(ProgressStreamTest, DecodesLinesSplitAcrossWritesAndJoinedInOne) {
  Recorder r;
  std::string line = progressLine(R"({"task_id":"t1","phase":"parsing","percent":10,"current":1,"total":9})");
  // One byte at a time: the record appears once, when the line feed arrives.
  for (size_t i = 0; i + 1 < line.size(); ++i) {
    // Write reports the bytes it took in, even while the line is still incomplete and nothing has
    // been decoded.
    EXPECT_EQ(r.writer.Write(line.substr(i, 1)), 1u);
    EXPECT_TRUE(r.seen.empty());
  }
  r.writer.Write("\n");
  ASSERT_EQ(r.seen.size(), 1u);
  EXPECT_EQ(r.seen[0].Current, 1);

  // The second record follows the first in the same write, so the writer has to go on scanning
  // after the first line feed; with the record from above, seen then holds three.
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
    // Positional values in the order task id, status, phase, percent, current, total, message,
    // update time, which differs from the order of the keys in the JSON. Keys that are absent or
    // null leave an empty text or 0.
    ExecutionProgress want;
  };
  // A single bad field refuses the whole record: with percent 12.5 the valid phase is not reported
  // either. 9223372036854775808 is one more than a signed 64-bit integer can hold. A bad byte
  // inside a JSON text becomes U+FFFD, three bytes, and the record still counts. The literals
  // around \xff are split because a following b would be read as part of the hex escape. With two
  // markers on a line, the text after the first starts with the second marker, which is not JSON.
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
      {"record ended by a carriage return and a line feed", "MINERU_PROGRESS_JSON {\"percent\":3}\r\n", true,
       {"", "", "", 3, 0, 0, "", ""}},
      {"invalid UTF-8 inside a text", "MINERU_PROGRESS_JSON {\"message\":\"a\xff" "b\",\"percent\":2}\n", true,
       {"", "", "", 2, 0, 0, "a\xEF\xBF\xBD" "b", ""}},
      {"invalid UTF-8 outside JSON", "MINERU_PROGRESS_JSON \xff\xfe\n", false, {}},
      {"first marker counts", "MINERU_PROGRESS_JSON MINERU_PROGRESS_JSON {\"percent\":1}\n", false, {}},
  };
  for (const auto& c : cases) {
    // A fresh writer for each case, so that a refused record can be told from a leftover by
    // LastProgress still equalling a default ExecutionProgress.
    Recorder r;
    r.writer.Write(c.input);
    if (c.decoded) {
      // Stops the test on a wrong count, because the next check reads seen[0], which does not
      // exist in an empty vector.
      ASSERT_EQ(r.seen.size(), 1u) << c.name;
      EXPECT_EQ(r.seen[0], c.want) << c.name;
      EXPECT_EQ(r.writer.LastProgress(), c.want) << c.name;
    } else {
      EXPECT_TRUE(r.seen.empty()) << c.name;
      EXPECT_EQ(r.writer.LastProgress(), ExecutionProgress{}) << c.name;
    }
    // The capture is independent of decoding: refused lines, carriage returns before a line feed
    // and invalid UTF-8 are all kept byte for byte. The U+FFFD replacement shows up only in the
    // decoded record.
    EXPECT_EQ(r.buffer.String(), c.input.substr(0, limitedBuffer::kLimit)) << c.name;
  }
}

TEST(ProgressStreamTest, RecordsReplaceWholeAndTaskIdsAccumulateSorted) {
  Recorder r;
  r.writer.Write(progressLine(R"({"task_id":"zeta","phase":"parsing","percent":40,"current":4,"total":10})"));
  r.writer.Write(progressLine(R"({"task_id":"alpha","phase":"parsing"})"));
  r.writer.Write(progressLine(R"({"task_id":"zeta"})"));
  // This record carries only a phase, so percent 40, current 4 and total 10 from the first record
  // must fall back to 0 rather than be merged in.
  r.writer.Write(progressLine(R"({"phase":"transferring"})"));
  ExecutionProgress last = r.writer.LastProgress();
  EXPECT_EQ(last, (ExecutionProgress{"", "", "transferring", 0, 0, 0, "", ""}));
  // zeta was seen first and twice, yet it is listed once and after alpha; the record without a
  // task id adds no empty entry.
  EXPECT_EQ(r.writer.TaskIDs(), (std::vector<std::string>{"alpha", "zeta"}));
  // Each record reaches the callback, including those that repeat a task id already known.
  ASSERT_EQ(r.seen.size(), 4u);

  Recorder none;
  EXPECT_TRUE(none.writer.TaskIDs().empty());
}

TEST(ProgressStreamTest, LastLineWithoutLineFeedIsNeverDecoded) {
  Recorder r;
  // Valid except for the missing line feed, so the line end alone decides that nothing is decoded.
  // The capture does not wait for it and already holds the text.
  std::string tail = "MINERU_PROGRESS_JSON {\"percent\":99}";
  r.writer.Write(tail);
  EXPECT_TRUE(r.seen.empty());
  EXPECT_EQ(r.writer.LastProgress().Percent, 0);
  EXPECT_EQ(r.buffer.String(), tail);
}

TEST(ProgressStreamTest, WorksWithoutCallback) {
  limitedBuffer buffer;
  // With a null callback the writer still has to update LastProgress and TaskIDs, which are then
  // the only way to read the progress.
  minerUProgressWriter writer(&buffer, nullptr);
  writer.Write(progressLine(R"({"task_id":"t","percent":3})"));
  EXPECT_EQ(writer.LastProgress().Percent, 3);
  EXPECT_EQ(writer.TaskIDs(), std::vector<std::string>{"t"});
}

TEST(ProgressStreamTest, CaptureKeepsBeginningAndEndAndProgressStillFlows) {
  Recorder r;
  // 70,000 bytes plus a line feed exceed the capture's limit by themselves, so the record that
  // follows arrives when the buffer is already dropping bytes.
  std::string noise(70000, 'n');
  noise += "\n";
  EXPECT_EQ(r.writer.Write(noise), noise.size());
  r.writer.Write(progressLine(R"({"percent":50})"));
  EXPECT_EQ(r.writer.LastProgress().Percent, 50);
  std::string kept = r.buffer.String();
  // The input is 70,001 bytes of noise and a 36-byte record; whatever exceeds kLimit must be
  // counted as omitted.
  const uint64_t omitted = noise.size() + progressLine(R"({"percent":50})").size() - limitedBuffer::kLimit;
  EXPECT_EQ(r.buffer.OmittedBytes(), omitted);
  const std::string line = progressLine(R"({"percent":50})");
  // The omission line and the line feeds around it come on top of kLimit. The tail is filled from
  // its end: the record, the line feed of the noise, then as many n as still fit, hence kTailLimit
  // - 1 - line.size().
  EXPECT_EQ(kept, std::string(limitedBuffer::kHeadLimit, 'n') + "\n" + omittedBytesLine(omitted) + "\n" +
                      std::string(limitedBuffer::kTailLimit - 1 - line.size(), 'n') + "\n" + line);
}

// The capture shows what a terminal would: a line redrawn after a carriage return keeps its last
// version, while "\r\n" is a line end kept as it came.
TEST(ProgressStreamTest, CaptureIsTheTerminalView) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::string want;
  };
  // A carriage return can't be judged until the next byte is known: a line feed makes it a line
  // end, anything else discards the line so far. That is why some cases cut the input right after
  // it, and why one at the very end is still shown together with its text.
  std::vector<Case> cases = {
      {"plain lines unchanged", {"a\nb\n", "c"}, "a\nb\nc"},
      {"crlf is a line end", {"a\r\nb\r\n"}, "a\r\nb\r\n"},
      {"crlf split across writes", {"a\r", "\nb"}, "a\r\nb"},
      {"bar redrawn keeps its last version", {"start\n\rbar 1/3\rbar 2/3\rbar 3/3\n", "done\n"},
       "start\nbar 3/3\ndone\n"},
      {"redraw split across writes", {"bar 1/3\r", "bar 2/3"}, "bar 2/3"},
      {"a run of carriage returns is one", {"old\r\r\rnew\n"}, "new\n"},
      {"carriage return at the very end stays", {"bar 9/9\r"}, "bar 9/9\r"},
      {"carriage return before a line feed after a run", {"x\r\r\n"}, "x\r\n"},
  };
  for (const auto& c : cases) {
    limitedBuffer b;
    // Write returns the full length even for bytes that a later redraw removes from the capture.
    for (const auto& w : c.writes) EXPECT_EQ(b.Write(w), w.size()) << c.name;
    EXPECT_EQ(b.String(), c.want) << c.name;
    // Text replaced by a redraw is not counted as omitted; only bytes cut out by the size limit
    // are.
    EXPECT_EQ(b.OmittedBytes(), 0u) << c.name;
  }
}

TEST(ProgressStreamTest, CaptureOfMegabytesOfRedrawsKeepsTheFailureAtTheEnd) {
  limitedBuffer b;
  b.Write("Loading models\n");
  std::string bar;
  // Each redraw is 56 bytes plus the digits of i, 1,208,890 bytes in all, which is above the
  // 1,048,576 the assertion below asks for.
  for (int i = 0; i < 20000; ++i) bar += "\rProcessing pages:  50%|#####     | " + std::to_string(i) + "/40000 [00:01<00:01]";
  ASSERT_GT(bar.size(), 1u << 20);
  b.Write(bar);  // over 1 MiB of redraws without a line feed
  // The leading line feed ends the last redraw, number 19999, which makes it the version that
  // stays.
  b.Write("\nTraceback (most recent call last):\ntorch.OutOfMemoryError: CUDA out of memory\n");
  // No omission line appears here: the redraws collapse to one short line before the size limit
  // matters, so the first line survives along with the error.
  EXPECT_EQ(b.String(),
            "Loading models\nProcessing pages:  50%|#####     | 19999/40000 [00:01<00:01]\n"
            "Traceback (most recent call last):\ntorch.OutOfMemoryError: CUDA out of memory\n");

  // A line that never ends nor redraws is kept as a long line, bounded all the same.
  limitedBuffer flood;
  std::string chunk(64 * 1024, 'q');
  for (int i = 0; i < 32; ++i) flood.Write(chunk);  // 2 MiB
  flood.Write("\nCUDA out of memory\n");
  std::string kept = flood.String();
  // The extra 100 bytes leave room for the omission line and its line feeds, which kLimit does not
  // include.
  EXPECT_LE(kept.size(), limitedBuffer::kLimit + 100);
  EXPECT_EQ(kept.substr(0, limitedBuffer::kHeadLimit), std::string(limitedBuffer::kHeadLimit, 'q'));
  EXPECT_NE(kept.find(omittedBytesLine(flood.OmittedBytes())), std::string::npos);
  // The closing text is exactly 20 bytes with both line feeds, the same 20 that the sum below adds
  // to the 2 MiB of q.
  EXPECT_EQ(kept.substr(kept.size() - 20), "\nCUDA out of memory\n");
  EXPECT_EQ(flood.OmittedBytes() + limitedBuffer::kLimit, 32u * 64 * 1024 + 20);
}

TEST(ProgressStreamTest, CaptureCutsBetweenCharacters) {
  limitedBuffer b;
  // "中" is three bytes; the head ends and the tail starts inside one.
  std::string text = std::string(limitedBuffer::kHeadLimit - 1, 'a') + "中";
  std::string more;
  while (more.size() < 2 * limitedBuffer::kTailLimit) more += "中";
  b.Write(text + more);
  std::string kept = b.String();
  // Repairing the text changes nothing, which proves that neither cut left part of a character
  // behind.
  EXPECT_EQ(toValidUtf8(kept), kept);
  // rfind with position 0 tests for a prefix. The head has room for one more byte, but the next
  // character needs three, so the head stops one byte short of kHeadLimit.
  EXPECT_EQ(kept.rfind(std::string(limitedBuffer::kHeadLimit - 1, 'a') + "\n[... ", 0), 0u);
  // Every byte is either shown or counted.
  size_t lineEnd = kept.find("]\n") + 2;
  // The first "]\n" closes the omission line, as neither a nor the three-byte character contains a
  // bracket; what follows lineEnd is the tail. Bytes given up at the two cuts must be in
  // OmittedBytes, or the sum falls short.
  EXPECT_EQ(limitedBuffer::kHeadLimit - 1 + (kept.size() - lineEnd) + b.OmittedBytes(), text.size() + more.size());
}

TEST(ProgressStreamTest, OverlongLineIsDroppedWithBoundedMemory) {
  Recorder r;
  std::string chunk(64 * 1024, 'q');
  for (int i = 0; i < 40; ++i) r.writer.Write(chunk);  // 2.5 MiB without a line feed
  // Text before a marker is normally allowed, so this record would be decoded if the line were
  // still held. That it is not shows the whole line was given up, up to its line feed.
  r.writer.Write("MINERU_PROGRESS_JSON {\"percent\":5}\n");  // ends the overlong line: ignored
  EXPECT_TRUE(r.seen.empty());
  // The line feed above ends the skipping, so the next line is decoded as usual.
  r.writer.Write(progressLine(R"({"percent":6})"));
  ASSERT_EQ(r.seen.size(), 1u);
  EXPECT_EQ(r.seen[0].Percent, 6);
}

TEST(ProgressStreamTest, LimitedBufferReportsWholeLength) {
  limitedBuffer b;
  EXPECT_EQ(b.Write(std::string(65530, 'a')), 65530u);
  EXPECT_EQ(b.Write("0123456789\n"), 11u);
  EXPECT_EQ(b.Write("more\n"), 5u);
  // 65,530 + 11 + 5 bytes make 65,546, of which 65,536 are kept. The 10 missing ones come from the
  // middle, not from the latest write.
  EXPECT_EQ(b.OmittedBytes(), 10u);
  // The tail gives up its oldest bytes for new ones: 10 of the a after the head are gone, while
  // both later writes are complete.
  EXPECT_EQ(b.String(), std::string(limitedBuffer::kHeadLimit, 'a') + "\n" + omittedBytesLine(10) + "\n" +
                            std::string(65530 - limitedBuffer::kHeadLimit - 10, 'a') + "0123456789\nmore\n");
  // Up to the limit nothing is left out and the text reads back as written.
  limitedBuffer exact;
  exact.Write(std::string(limitedBuffer::kLimit, 'b'));
  // Exactly kLimit bytes must not trigger the omission line; the head and the tail then join
  // without a gap.
  EXPECT_EQ(exact.String(), std::string(limitedBuffer::kLimit, 'b'));
}

// MinerU's own page counters, as its bars and log lines print them.
TEST(ProgressStreamTest, PageCounterTable) {
  struct Case {
    const char* line;
    // Pages done and pages in total, or nothing when the line has no usable counter.
    std::optional<MinerUPageCount> want;
  };
  // A window line names the pages about to start, so the pages done are those before it:
  // 65-128/150 gives 64, 1-12/12 gives 0, and a first page of 0 is refused. A pipeline line gives
  // the count after its batch, so batch_pages is taken off, 128 - 64 = 64, and without it there is
  // no answer. A window line behind a bar overrides the bar (2 of 4, not 1 of 4), while other log
  // text leaves the bar's count standing. More done than the total, a total of 0 and numbers too
  // large for 64 bits give nothing.
  std::vector<Case> cases = {
      {"Processing pages:  45%|\xe2\x96\x88\xe2\x96\x88\xe2\x96\x88\xe2\x96\x8c      | 9/20 [00:03<00:04,  2.50it/s]",
       MinerUPageCount{9, 20}},
      {"Processing pages:   0%|          | 0/150 [00:00<?, ?it/s]", MinerUPageCount{0, 150}},
      {"Processing pages: 100%|##########| 150/150 [01:02<00:00,  2.41it/s]", MinerUPageCount{150, 150}},
      {"Processing pages: 9it [00:03,  2.50it/s]", std::nullopt},  // a bar without a total
      // The log line loguru writes after the bar's last redraw, on the same line.
      {"Processing pages:  25%|##5       | 1/4 [00:00<00:00,  4.98it/s]2026-12-16 10:29:01.123 | INFO     | "
       "mineru.backend.hybrid.hybrid_analyze:doc_analyze:954 - Hybrid processing window 3/4: pages 3-3/4 (1 pages)",
       MinerUPageCount{2, 4}},
      {"Processing pages:  75%|#######5  | 3/4 [00:00<00:00,  4.98it/s]2026-12-16 10:29:01.123 | INFO     | "
       "mineru.cli.fast_api:x:1 - Task done",
       MinerUPageCount{3, 4}},
      {"Processing pages:  45%|####5     | 21/20 [00:03<00:04]", std::nullopt},
      {"Processing pages:  45%|####5     | 9/0 [00:03<00:04]", std::nullopt},
      {"Layout Predict: 100%|##########| 40/40 [00:05<00:00,  7.61it/s]", std::nullopt},
      {"2026-01-05 10:00:00.123 | INFO     | mineru.backend.vlm.vlm_analyze:doc_analyze:473 - VLM processing window "
       "2/3: pages 65-128/150 (64 pages)",
       MinerUPageCount{64, 150}},
      {"Hybrid processing window 1/1: pages 1-12/12 (12 pages)", MinerUPageCount{0, 12}},
      {"Pipeline processing window batch 2/3: 128/150 pages, batch_pages=64, doc_slices=[0:64-127]",
       MinerUPageCount{64, 150}},
      {"Pipeline processing window batch 2/3: 128/150 pages", std::nullopt},
      {"VLM processing window 1/1: pages 0-12/12 (12 pages)", std::nullopt},
      {"Completed batch 1/1 | Processed 12/12 pages | 1 of 1 batch finished | task#1 [doc]", MinerUPageCount{12, 12}},
      {"Completed batch 1/1 | Processed 1/1 page | 1 of 1 batch finished | task#1 [doc]", MinerUPageCount{1, 1}},
      {"Submitting batch 1/1 | 1 document, 12 pages in this batch | 12 pages total | task#1 [doc]",
       MinerUPageCount{0, 12}},
      {"Submitting batch 1/1 | 1 document, 1 page in this batch | 1 page total | task#1 [doc]", MinerUPageCount{0, 1}},
      {"Submitting batch 1/1 | 1 document, 12 pages in this batch | task#1 [doc]", std::nullopt},
      {"Processing pages:  45%|####5     | 99999999999999999999/100000000000000000000 [00:03]", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readMinerUPageCount(c.line), c.want) << c.line;
  }
}

TEST(ProgressStreamTest, BarRedrawsBecomeParsingRecordsUntilAMarkerRecordArrives) {
  Recorder r;
  r.writer.Write("VLM processing window 1/2: pages 1-4/8 (4 pages)\n");
  std::string bars;
  for (int page = 0; page <= 8; ++page) {
    // Each count redrawn three times, as a bar does while time passes.
    for (int again = 0; again < 3; ++again) {
      // Integer division, so page 3 of 8 is drawn as 37%. Only the seconds differ between the
      // three redraws of a page, and that must not give another record.
      bars += "\rProcessing pages: " + std::to_string(page * 100 / 8) + "%|###   | " + std::to_string(page) + "/8 [00:0" +
              std::to_string(again) + "<00:01]";
    }
  }
  // Cut at odd places, the way a pipe hands it over.
  for (size_t i = 0; i < bars.size(); i += 7) r.writer.Write(bars.substr(i, 7));
  r.writer.Write("\n");
  std::vector<int64_t> currents;
  for (const auto& p : r.seen) {
    EXPECT_EQ(p.Phase, "parsing");
    EXPECT_EQ(p.Total, 8);
    currents.push_back(p.Current);
  }
  // The window line and the bar's first draw say 0 of 8: an announcement, no record; then 1 to 8.
  EXPECT_EQ(currents, (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  // Percent stays 0 although the bar printed 100%: a record made from a counter fills in only the
  // phase, current and total.
  EXPECT_EQ(r.writer.LastProgress(), (ExecutionProgress{"", "", "parsing", 0, 8, 8, "", ""}));

  // A program that writes records is believed alone from then on.
  r.writer.Write(progressLine(R"({"task_id":"t","phase":"parsing","current":3,"total":9})"));
  r.writer.Write("\rProcessing pages:  10%|#   | 1/8 [00:00<00:01]\n");
  // Eight records came from the bar and one from the marker line; the 1/8 bar written after it
  // must not add a tenth or replace the total of 9.
  ASSERT_EQ(r.seen.size(), 9u);
  EXPECT_EQ(r.seen.back().Total, 9);
  EXPECT_EQ(r.writer.LastProgress().Total, 9);
}

// What MinerU 3.4.4 prints before and while it parses, in order: only a page done gives a record
// (an announcement of pages to come must not start the page-stall clock while models download).
TEST(ProgressStreamTest, AnnouncementsGiveNoRecordPagesDoneDo) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    // Empty when the lines only announce work or belong to another kind of bar.
    std::vector<std::pair<int64_t, int64_t>> records;  // current, total
  };
  // A window line can still give a record when it shows that earlier pages are finished: the
  // window starting at page 65 means 64 done, and the second pipeline batch means 100 - 36 = 64.
  // The first batch works out as 64 - 64 = 0 and stays silent. The file and model downloads also
  // show an x/y pair, but are not page bars.
  const Case cases[] = {
      {"submission announces the total",
       {"2026-12-16 10:29:01.123 | INFO | mineru.cli.client - Submitting batch 1/1 | 1 document, 150 pages in this "
        "batch | 150 pages total | task#1 [doc]"},
       {}},
      {"first window and the bar's first draw",
       {"VLM processing window 1/3: pages 1-64/150 (64 pages)", "Processing pages:   0%|          | 0/150 [00:00<?]"},
       {}},
      {"download bars are no page count",
       {"Fetching 12 files:  42%|####2     | 5/12 [00:31<00:44]", "model.safetensors:  10%|#  | 210M/2.1G [00:09<01:21]"},
       {}},
      {"the bar after the first window",
       {"VLM processing window 1/3: pages 1-64/150 (64 pages)", "Processing pages:   0%|          | 0/150 [00:00<?]",
        "Processing pages:  43%|####2     | 64/150 [05:00<06:43]"},
       {{64, 150}}},
      {"the next window ends the first",
       {"Hybrid processing window 1/3: pages 1-64/150 (64 pages)",
        "Hybrid processing window 2/3: pages 65-128/150 (64 pages)"},
       {{64, 150}}},
      {"pipeline batches",
       {"Pipeline processing window batch 1/2: 64/100 pages, batch_pages=64, doc_slices=doc0:1-64",
        "Pipeline processing window batch 2/2: 100/100 pages, batch_pages=36, doc_slices=doc0:65-100"},
       {{64, 100}}},
      {"API mode: only the completed batch counts",
       {"Submitting batch 1/1 | 1 document, 12 pages in this batch | 12 pages total | task#1 [doc]",
        "Completed batch 1/1 | Processed 12/12 pages | 1 of 1 batch finished | task#1 [doc]"},
       {{12, 12}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The writer remembers earlier counts and whether a marker record was seen, so cases must not
    // share one.
    Recorder r;
    for (const auto& line : c.lines) r.writer.Write(line + "\n");
    std::vector<std::pair<int64_t, int64_t>> got;
    for (const auto& p : r.seen) {
      EXPECT_EQ(p.Phase, "parsing");
      got.emplace_back(p.Current, p.Total);
    }
    EXPECT_EQ(got, c.records);
  }
}

TEST(ProgressStreamTest, MegabytesOfRedrawsWithoutLineFeedStayBounded) {
  Recorder r;
  std::string redraws;
  for (int i = 0; i < 16000; ++i) {
    // The count runs from 1 to 40 and starts over. As 16,000 is a multiple of 40, each write ends
    // on 40 and the next begins with 1, so the count also changes between writes. Falling back
    // from 40 to 1 gives a record too.
    redraws += "\rProcessing pages:  50%|#####     | " + std::to_string(i % 40 + 1) + "/40 [00:01]";
  }
  for (int i = 0; i < 3; ++i) r.writer.Write(redraws);  // ~2 MiB, no line feed at all
  // Every redraw changed the count; the very last one still waits for its line end.
  EXPECT_EQ(r.seen.size(), 3u * 16000 - 1);
  // A redraw is complete only when the next carriage return arrives, so the final 40/40 is still
  // pending and 39 is the latest one reported.
  EXPECT_EQ(r.seen.back().Current, 39);
  EXPECT_LE(r.buffer.String().size(), 200u);  // the capture holds the last version only
}

}  // namespace
}  // namespace inkfold
