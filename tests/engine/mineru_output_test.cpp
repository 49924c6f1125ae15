// Picking MinerU's output files and archiving the output folder.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#endif

#include <map>

#include "base/paths.hpp"
#include "engine/mineru.hpp"
#include "engine/engine_fixture.hpp"
#include "testkit/file_mode.hpp"

namespace inkfold {
namespace {

using enginetest::TempDir;
using enginetest::writeText;
namespace fs = std::filesystem;

struct ZipEntry {
  std::string data;
  int64_t mtime;
  int64_t size;
};

// Reads a zip back; also checks that every entry is deflated.
std::map<std::string, ZipEntry> readZip(const fs::path& zip) {
  std::map<std::string, ZipEntry> out;
  std::unique_ptr<archive, int (*)(archive*)> a(archive_read_new(), archive_read_free);
  archive_read_support_format_zip(a.get());
#ifdef _WIN32
  EXPECT_EQ(archive_read_open_filename_w(a.get(), zip.c_str(), 16384), ARCHIVE_OK) << archive_error_string(a.get());
#else
  EXPECT_EQ(archive_read_open_filename(a.get(), zip.c_str(), 16384), ARCHIVE_OK) << archive_error_string(a.get());
#endif
  archive_entry* e = nullptr;
  while (archive_read_next_header(a.get(), &e) == ARCHIVE_OK) {
    ZipEntry z{"", archive_entry_mtime(e), archive_entry_size(e)};
    char buf[8192];
    la_ssize_t n;
    while ((n = archive_read_data(a.get(), buf, sizeof buf)) > 0) z.data.append(buf, static_cast<size_t>(n));
    EXPECT_GE(n, 0) << archive_error_string(a.get());
    EXPECT_STREQ(archive_format_name(a.get()), "ZIP 2.0 (deflation)") << archive_entry_pathname(e);
    out[archive_entry_pathname(e)] = z;
  }
  return out;
}

TEST(MinerUOutputTest, CollectOrdersByLengthThenBytesAndSkipsSpecials) {
  TempDir t;
  fs::path out = t / "output";
  writeText(out / "doc/auto/doc.md", "deep");
  writeText(out / "b.md", "b");
  writeText(out / "a.md", "a");
#ifndef _WIN32
  writeText(out / "B.md", "B");  // (the same file as b.md where names ignore case, as on Windows)
#endif
  writeText(out / "zz/x.json", "x");
#ifndef _WIN32
  // Links need a privilege on Windows and FIFOs exist only on POSIX: there MinerU's output holds
  // neither (the order itself is checked on both).
  writeText(t / "outside.md", "secret");
  fs::create_symlink(t / "outside.md", out / "l.md");           // link to a file: skipped
  fs::create_directory_symlink(t.path(), out / "loop");        // link to a folder: not followed
  ASSERT_EQ(::mkfifo((out / "f.md").c_str(), 0600), 0);        // special file: skipped
#endif
  auto files = collectOutputFiles(out);
  ASSERT_TRUE(files.has_value()) << files.error().message();
  std::vector<fs::path> want = {out / "a.md", out / "b.md", out / "zz" / "x.json", out / "doc" / "auto" / "doc.md"};
#ifndef _WIN32
  want.insert(want.begin(), out / "B.md");
#endif
  EXPECT_EQ(*files, want);
}

TEST(MinerUOutputTest, CollectReportsWalkErrors) {
  TempDir t;
  auto missing = collectOutputFiles(t / "absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message().find("absent"), std::string::npos);
#ifndef _WIN32
  // A folder that cannot be read: permission bits are POSIX's (Windows keeps access lists, which
  // Wine does not enforce).
  if (::geteuid() != 0) {  // root reads folders whatever their permission bits
    writeText(t / "out/locked/x.md", "x");
    fs::permissions(t / "out/locked", fs::perms::none);
    EXPECT_FALSE(collectOutputFiles(t / "out").has_value());
    fs::permissions(t / "out/locked", fs::perms::owner_all);
  }
#endif
}

TEST(MinerUOutputTest, SelectionTable) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // already in collect order
    std::string markdown;            // "" when none
    std::string contentList;
  };
  std::vector<Case> cases = {
      {"shorter path wins however deep", {"/o/z/a.md", "/o/doc/auto/doc.md"}, "/o/z/a.md", ""},
      {"upper-case extension", {"/o/README.MD"}, "/o/README.MD", ""},
      {"md must be the extension", {"/o/md", "/o/x.mdx", "/o/y.md.txt"}, "", ""},
      {"content list in capitals", {"/o/DOC_CONTENT_LIST.JSON"}, "", "/o/DOC_CONTENT_LIST.JSON"},
      {"exact v2 name", {"/o/content_list_v2.json"}, "", "/o/content_list_v2.json"},
      {"longer v2 name does not match", {"/o/doc_content_list_v2.json"}, "", ""},
      {"first matching in order", {"/o/a/x_content_list.json", "/o/doc/auto/doc_content_list.json"}, "",
       "/o/a/x_content_list.json"},
      {"folder part does not count", {"/o/content_list.json/x.txt"}, "", ""},
      {"both", {"/o/a.md", "/o/content_list.json"}, "/o/a.md", "/o/content_list.json"},
  };
  for (const auto& c : cases) {
    std::vector<fs::path> files(c.files.begin(), c.files.end());
    auto md = selectMarkdown(files);
    auto cl = selectContentList(files);
    EXPECT_EQ(md ? pathToUtf8(*md) : "", c.markdown) << c.name;
    EXPECT_EQ(cl ? pathToUtf8(*cl) : "", c.contentList) << c.name;
  }
}

TEST(MinerUOutputTest, ZipHoldsRelativeNamesContentAndTimes) {
  TempDir t;
  fs::path out = t / "output";
  writeText(out / "doc/auto/doc.md", "# Title\n");
  writeText(out / "doc/auto/images/p1.jpg", std::string(100000, '\x7f'));
  writeText(out / "top.txt", "");
  fs::create_directories(out / "empty");
#ifndef _WIN32
  // Links and FIFOs: POSIX only, as above.
  writeText(t / "secret.txt", "outside");
  fs::create_symlink(t / "secret.txt", out / "link.txt");
  fs::create_directory_symlink(t.path(), out / "up");
  ASSERT_EQ(::mkfifo((out / "pipe").c_str(), 0600), 0);
#endif
  fs::last_write_time(out / "top.txt",
                      std::chrono::file_clock::from_sys(std::chrono::system_clock::from_time_t(1600000000)));

  fs::path zip = t / "result.zip";
  writeText(zip, std::string(300000, 'o'));  // an old, longer archive is truncated
  ASSERT_TRUE(zipDirectory(out, zip).has_value());
  auto entries = readZip(zip);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries["doc/auto/doc.md"].data, "# Title\n");
  EXPECT_EQ(entries["doc/auto/images/p1.jpg"].data, std::string(100000, '\x7f'));
  EXPECT_EQ(entries["top.txt"].data, "");
  EXPECT_EQ(entries["top.txt"].mtime, 1600000000);
  EXPECT_LT(fs::file_size(zip), 100000u);  // deflated
}

TEST(MinerUOutputTest, ZipInsideTheTreeSkipsItselfAndNewFilesAreOwnerOnly) {
  TempDir t;
  writeText(t / "a.txt", "a");
  fs::path zip = t / "result.zip";
  ASSERT_TRUE(zipDirectory(t.path(), zip).has_value());
  auto entries = readZip(zip);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries.count("a.txt"), 1u);
  // (Wine keeps no access lists: there only the archive itself is checked.)
  if (testkit::accessModesKept()) {
    EXPECT_EQ(testkit::fileMode(zip), 0600u);
  }
}

TEST(MinerUOutputTest, ZipManyFilesKeepsOneHandleOpen) {
  TempDir t;
  fs::path out = t / "output";
  for (int i = 0; i < 300; ++i) writeText(out / "images" / ("p" + std::to_string(i) + ".png"), std::to_string(i));
#ifndef _WIN32
  // Far fewer descriptors than files: an archiver that kept each file open would fail. (A limit
  // on open files is POSIX's rlimit; Windows has no such limit to lower, so there the test checks
  // only that every file is archived.)
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  struct rlimit tight = old;
  tight.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto zipped = zipDirectory(out, t / "result.zip");
  ::setrlimit(RLIMIT_NOFILE, &old);
#else
  auto zipped = zipDirectory(out, t / "result.zip");
#endif
  ASSERT_TRUE(zipped.has_value()) << zipped.error().message();
  EXPECT_EQ(readZip(t / "result.zip").size(), 300u);
}

TEST(MinerUOutputTest, ZipErrors) {
  TempDir t;
  auto noFolder = zipDirectory(t / "absent", t / "r.zip");
  ASSERT_FALSE(noFolder.has_value());
  EXPECT_TRUE(fs::exists(t / "r.zip"));  // a failed archive stays on disk
  writeText(t / "out/a.txt", "a");
  auto badTarget = zipDirectory(t / "out", t / "no/such/dir/r.zip");
  ASSERT_FALSE(badTarget.has_value());
  EXPECT_NE(badTarget.error().message().find("r.zip"), std::string::npos);
}

}  // namespace
}  // namespace inkfold
