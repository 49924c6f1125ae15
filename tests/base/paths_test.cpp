// The Windows path rules as text: every build host computes what a Windows PC does with a
// configured path, so the table runs on Linux too; the Windows build also checks the same rules
// through the configuration loader (tests/config).
#include <gtest/gtest.h>

#include "base/paths.hpp"

namespace inkfold {
namespace {

TEST(WindowsPathTest, JoinTable) {
  struct Case {
    const char* base;
    const char* value;
    const char* joined;
  } cases[] = {
      // Plain relative values, with "." and ".." resolved and separators of both kinds.
      {"C:\\cfg", "jobs", "C:\\cfg\\jobs"},
      {"C:\\cfg", "jobs/a//b\\", "C:\\cfg\\jobs\\a\\b"},
      {"C:\\cfg", "./a/../b", "C:\\cfg\\b"},
      {"C:/cfg/sub", "../jobs", "C:\\cfg\\jobs"},
      {"C:\\cfg", "../../../jobs", "C:\\jobs"},  // never above the drive's root
      {"C:\\", "jobs", "C:\\jobs"},
      {"C:\\cfg", "", "C:\\cfg"},
      // A root without a drive is relative: joined to the configuration folder, not the drive.
      {"C:\\cfg", "\\jobs", "C:\\cfg\\jobs"},
      {"C:\\cfg", "/jobs", "C:\\cfg\\jobs"},
      {"C:\\cfg", "\\", "C:\\cfg"},
      {"Z:\\tmp\\x\\数据 目录", "\\jobs", "Z:\\tmp\\x\\数据 目录\\jobs"},
      // A drive without a root, on the configuration's drive: relative to the configuration folder.
      {"C:\\cfg", "C:jobs", "C:\\cfg\\jobs"},
      {"C:\\cfg", "c:jobs\\x", "C:\\cfg\\jobs\\x"},
      // On another drive it names that drive's current folder, which only Windows knows.
      {"C:\\cfg", "D:jobs", "D:jobs"},
      // Absolute forms stay exactly as written.
      {"C:\\cfg", "D:\\data\\jobs", "D:\\data\\jobs"},
      {"C:\\cfg", "d:/data/../jobs", "d:/data/../jobs"},
      {"C:\\cfg", "\\\\server\\share\\jobs", "\\\\server\\share\\jobs"},
      {"C:\\cfg", "//server/share/jobs", "//server/share/jobs"},
      {"C:\\cfg", "\\\\?\\C:\\very\\long\\jobs", "\\\\?\\C:\\very\\long\\jobs"},
      {"C:\\cfg", "\\\\.\\pipe\\x", "\\\\.\\pipe\\x"},
      // Bases of every form.
      {"\\\\server\\share\\cfg", "\\jobs", "\\\\server\\share\\cfg\\jobs"},
      {"\\\\server\\share", "../../jobs", "\\\\server\\share\\jobs"},
      {"//server/share/cfg", "jobs", "\\\\server\\share\\cfg\\jobs"},
      {"\\\\?\\C:\\cfg", "../jobs", "\\\\?\\C:\\jobs"},
      {"cfg", "/jobs", "cfg\\jobs"},
      {".", "\\jobs", "jobs"},
      {".", "..\\jobs", "..\\jobs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.value);
    EXPECT_EQ(joinWindowsPath(c.base, c.value), c.joined);
  }
}

TEST(WindowsPathTest, AbsoluteForms) {
  for (const char* p : {"C:\\x", "c:/x", "\\\\server\\share", "//server/share", "\\\\?\\C:\\x"}) {
    EXPECT_TRUE(isAbsoluteWindowsPath(p)) << p;
  }
  for (const char* p : {"\\x", "/x", "C:x", "C:", "x", "", "1:\\x"}) {
    EXPECT_FALSE(isAbsoluteWindowsPath(p)) << p;
  }
}

TEST(FitFileNameTest, CutsOnCharacterBoundariesAndKeepsTheExtension) {
  const std::string cjk = "报";  // three bytes, one UTF-16 unit
  const std::string emoji = "😀";  // four bytes, two UTF-16 units
  EXPECT_EQ(utf16Length(cjk + emoji + "a"), 4u);
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += cjk;

  struct Case {
    const char* what;
    std::string name;
    size_t limit;
    bool utf16;
    std::string fitted;
  } cases[] = {
      {"fits as it is", hundred + ".pdf", 230, true, hundred + ".pdf"},
      {"bytes: cut between characters", hundred + ".pdf", 230, false, hundred.substr(0, 75 * 3) + ".pdf"},
      {"bytes: a character never split", cjk + cjk + ".pdf", 9, false, cjk + ".pdf"},
      {"utf-16: an emoji is two units, never split", emoji + emoji + ".pdf", 7, true, emoji + ".pdf"},
      {"utf-16: an emoji does not fit in one unit", "a" + emoji + ".pdf", 6, true, "a.pdf"},
      {"no extension", std::string(300, 'x'), 230, false, std::string(230, 'x')},
      {"a long tail is no extension", "a." + std::string(300, 'x'), 10, false, "a." + std::string(8, 'x')},
      {"a leading dot is no extension", "." + std::string(20, 'x'), 5, true, ".xxxx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string fitted = fitFileName(c.name, c.limit, c.utf16);
    EXPECT_EQ(fitted, c.fitted);
    EXPECT_LE(c.utf16 ? utf16Length(fitted) : fitted.size(), c.limit);
  }
}

}  // namespace
}  // namespace inkfold
