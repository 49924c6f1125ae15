// The rules that turn names from outside into paths: assignment ids, claimed file names and the
// entries of a service's result archive.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "platform/file_names.hpp"

namespace inkfold {
namespace {

namespace fs = std::filesystem;

TEST(SafeNamesTest, SafeWorkDir) {
  const fs::path root = "/srv/agent/work";
  struct Case {
    std::string id;
    std::string expected;  // the directory, or the error text
    bool ok;
  } cases[] = {
      {"asg-1", "/srv/agent/work/asg-1", true},
      {"a..b", "/srv/agent/work/a..b", true},
#ifdef _WIN32
      // Windows reads these as the folder itself and as a drive.
      {"...", "assignment work directory escapes root", false},
      {"C:", "assignment work directory escapes root", false},
#else
      {"...", "/srv/agent/work/...", true},
      {"C:", "/srv/agent/work/C:", true},  // a plain name on this platform
#endif
      {"", "unsafe assignment id", false},
      {"a/b", "unsafe assignment id", false},
      {"/etc", "unsafe assignment id", false},
      {"..\\..\\x", "unsafe assignment id", false},
      {"a\\b", "unsafe assignment id", false},
      {std::string("a\0/../b", 7), "unsafe assignment id", false},
      {std::string("ab\0cd", 5), "unsafe assignment id", false},
      {"..", "assignment work directory escapes root", false},
      {".", "assignment work directory escapes root", false},
      // The engine's own folder, in every spelling Windows reads as it.
      {".engine", "unsafe assignment id", false},
      {".Engine", "unsafe assignment id", false},
      {".ENGINE. .", "unsafe assignment id", false},
      {".engines", "/srv/agent/work/.engines", true},
      {"engine", "/srv/agent/work/engine", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(quote(c.id));
    auto dir = safeWorkDir(root, c.id);
    ASSERT_EQ(dir.has_value(), c.ok) << (dir ? dir->string() : dir.error().message());
    EXPECT_EQ(c.ok ? dir->generic_string() : dir.error().message(), c.expected);
  }
  // The root is cleaned first.
  EXPECT_EQ(safeWorkDir("/srv//agent/./tmp/../work/", "x").value(), fs::path("/srv/agent/work/x"));
  EXPECT_EQ(safeWorkDir("work", "x").value(), fs::path("work/x"));
  EXPECT_FALSE(safeWorkDir("/", "..").has_value());
}

TEST(SafeNamesTest, SafeLocalFilename) {
  struct Case {
    std::string name, expected;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"docs/2024/report.pdf", "report.pdf"},
      {"docs\\2024\\report.pdf", "report.pdf"},
      {"C:\\Users\\a\\report.pdf", "report.pdf"},
      {"C:report.pdf", "report.pdf"},
      {"\\\\server\\share\\report.pdf", "report.pdf"},
      {"\\\\server\\share", "input.bin"},
      {"dir/", "dir"},
      {"../../etc/passwd", "passwd"},
      {"..\\..\\evil.exe", "evil.exe"},
      {"", "input.bin"},
      {".", "input.bin"},
      {"..", "input.bin"},
      {"/", "input.bin"},
      {"\\", "input.bin"},
      {"///", "input.bin"},
      {"a/..", "input.bin"},
      {"C:", "input.bin"},
      {"c:\\", "input.bin"},
#ifdef _WIN32
      {"...", "input.bin"},  // Windows drops trailing dots: the name means the folder
#else
      {"...", "..."},
#endif
      // A drive on the last element goes too: on Windows it would lead the file out of the folder.
      {"docs/D:evil.exe", "evil.exe"},
      {"\\\\server\\share\\docs\\r:eport.pdf", "eport.pdf"},
      {"a\\C:", "input.bin"},
      {"x/C:D:y.pdf", "y.pdf"},
#ifdef _WIN32
      {"x/1:y.pdf", "1_y.pdf"},  // a colon would name a data stream of file "1"
#else
      {"x/1:y.pdf", "1:y.pdf"},
#endif
      {std::string("x\0.pdf", 6), "x_.pdf"},
      {std::string("..\0", 3), ".._"},
      {"报告 最终版.pdf", "报告 最终版.pdf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(quote(c.name));
    EXPECT_EQ(safeLocalFilename(c.name), c.expected);
  }
}

// Names a Windows PC cannot store as they are, under both platforms' rules: each becomes a safe
// name in the work folder (never a device, a data stream or another folder), and too long a name
// is shortened to the platform's limit with its extension kept.
TEST(SafeNamesTest, SafeLocalFilenameUnderEachPlatformsRules) {
  std::string cjk100;
  for (int i = 0; i < 100; ++i) cjk100 += "\xE6\x8A\xA5";  // "报"
  std::string cjk75 = cjk100.substr(0, 75 * 3);
  const std::string cjkPdf100 = cjk100.append(".pdf");
  const std::string cjkPdf75 = cjk75.append(".pdf");
  // `n` letters a, then `tail`.
  auto as = [](size_t n, std::string_view tail = {}) { return std::string(n, 'a').append(tail); };
  struct Case {
    std::string name;
    std::string windows, posix;
  } cases[] = {
      {"docs/sub/\xE6\x8A\xA5\xE5\x91\x8A (1).pdf", "\xE6\x8A\xA5\xE5\x91\x8A (1).pdf",
       "\xE6\x8A\xA5\xE5\x91\x8A (1).pdf"},
      {"\xF0\x9F\x98\x80 emoji.pdf", "\xF0\x9F\x98\x80 emoji.pdf", "\xF0\x9F\x98\x80 emoji.pdf"},
      // Device names, with any extension and any letter case.
      {"CON.pdf", "_CON.pdf", "CON.pdf"},
      {"in/nul.txt", "_nul.txt", "nul.txt"},
      {"com1", "_com1", "com1"},
      {"LPT9.tar.gz", "_LPT9.tar.gz", "LPT9.tar.gz"},
      {"AUX .pdf", "_AUX .pdf", "AUX .pdf"},
      {"console.pdf", "console.pdf", "console.pdf"},
      {"COM0.pdf", "COM0.pdf", "COM0.pdf"},
      // Trailing dots and spaces, which Windows drops.
      {"report.pdf. . ", "report.pdf", "report.pdf. . "},
      {"x/ .. ", "input.bin", " .. "},
      // Characters Windows refuses in a name; a colon would name a data stream.
      {"a<b>c\"d|e?f*.pdf", "a_b_c_d_e_f_.pdf", "a<b>c\"d|e?f*.pdf"},
      {"report.pdf:stream", "report.pdf_stream", "report.pdf:stream"},
      {"tab\there.pdf", "tab_here.pdf", "tab\there.pdf"},
      // Mixed separators.
      {"a\\b/c\\d.pdf", "d.pdf", "d.pdf"},
      {"/\\/\\x.pdf\\/", "x.pdf", "x.pdf"},
      // Too long: 100 CJK characters fit Windows' 255 units but not Linux's 255 bytes.
      {cjkPdf100, cjkPdf100, cjkPdf75},
      {as(300, ".pdf"), as(226, ".pdf"), as(226, ".pdf")},
      {as(300), as(230), as(230)},
      // A cut that would end in a blank or a dot loses it on Windows too.
      {as(229, " b"), as(229), as(229, " ")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(quote(c.name));
    EXPECT_EQ(safeLocalFilenameFor(c.name, true), c.windows);
    EXPECT_EQ(safeLocalFilenameFor(c.name, false), c.posix);
  }
}

TEST(SafeNamesTest, DrivePrefix) {
  for (const char* yes : {"C:", "c:x", "Z:\\", "a:/b"}) EXPECT_TRUE(hasDrivePrefix(yes)) << yes;
  for (const char* no : {"", "C", ":C", "1:", "CC:", "\xC3\x84:", "/C:"}) EXPECT_FALSE(hasDrivePrefix(no)) << no;
}

// An entry's name from a service's archive becomes steps below the output folder, or a refusal
// that says why, under either platform's rules.
TEST(SafeNamesTest, ArchiveEntrySteps) {
  using Steps = std::vector<std::string>;
  struct Case {
    std::string name;
    Steps steps;          // when accepted
    std::string windows;  // the refusal under Windows' rules, empty when accepted
    std::string posix;    // the refusal under POSIX's rules, empty when accepted
  } cases[] = {
      {"doc/doc.md", {"doc", "doc.md"}, "", ""},
      {"doc\\images\\1.png", {"doc", "images", "1.png"}, "", ""},
      {"./doc//x.md/", {"doc", "x.md"}, "", ""},
      {"doc/", {"doc"}, "", ""},
      {".", {}, "", ""},
      {"\xE6\x8A\xA5\xE5\x91\x8A/\xE6\x8A\xA5.md", {"\xE6\x8A\xA5\xE5\x91\x8A", "\xE6\x8A\xA5.md"}, "", ""},
      {"", {}, "has no name", "has no name"},
      {"/etc/passwd", {}, "is an absolute path", "is an absolute path"},
      {"\\x.md", {}, "is an absolute path", "is an absolute path"},
      {"../x.md", {}, "leaves the output folder", "leaves the output folder"},
      {"a/../../x.md", {}, "leaves the output folder", "leaves the output folder"},
      {"a/../x.md", {}, "has a \"..\" step", "has a \"..\" step"},
      {"C:x.md", {}, "has a drive prefix", "has a drive prefix"},
      {"doc/d:/x.md", {}, "has a drive prefix", "has a drive prefix"},
      {"doc/CON.md", {"doc", "CON.md"}, "is a Windows device name", ""},
      {"nul", {"nul"}, "is a Windows device name", ""},
      {std::string("bad\xFFname"), {}, "has a name that is not valid UTF-8", "has a name that is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(quote(c.name));
    for (bool windows : {true, false}) {
      SCOPED_TRACE(windows ? "windows" : "posix");
      const std::string& refusal = windows ? c.windows : c.posix;
      auto steps = archiveEntrySteps(c.name, windows);
      if (refusal.empty()) {
        ASSERT_TRUE(steps.has_value()) << steps.error();
        EXPECT_EQ(*steps, c.steps);
      } else {
        ASSERT_FALSE(steps.has_value());
        EXPECT_EQ(steps.error(), refusal);
      }
    }
  }
}

}  // namespace
}  // namespace inkfold
