// Unpacking a MinerU service's result zip: a normal archive lands whole; names that leave the
// folder, links, devices, counts and sizes beyond the limits, and entries holding more than they
// declare are refused with nothing left behind; cancellation stops the unpack.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "engine/mineru.hpp"
#include "engine/result_zip.hpp"
#include "testkit/file_mode.hpp"
#include "testkit/temp_dir.hpp"

namespace inkfold {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;

// ---- a zip written byte by byte, so a test can say what no honest writer would ----

struct RawEntry {
  std::string name;          // the bytes of the name as stored
  std::string data;          // the bytes as they stand in the archive (deflated when method is 8)
  uint16_t method = 0;       // 0 stored, 8 deflated
  uint64_t size = 0;         // the uncompressed size the headers declare
  uint32_t crc = 0;
  uint32_t mode = 0100600;   // Unix mode bits in the external attributes
  bool utf8 = true;          // the "name is UTF-8" flag
};

RawEntry stored(std::string name, std::string data, uint32_t mode = 0100600) {
  RawEntry e{std::move(name), std::move(data)};
  e.size = e.data.size();
  e.crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
  e.mode = mode;
  return e;
}

RawEntry folder(std::string name) { return stored(std::move(name), "", 040700); }

// `mib` MiB of zeros as one deflate stream of about a kilobyte per MiB: one MiB compressed up to a
// full flush (so the piece depends on nothing before it), repeated, then the final empty block.
std::string deflatedZeros(size_t mib) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string zeros(1 << 20, '\0');
  std::string piece(64 << 10, '\0');
  z.next_in = reinterpret_cast<Bytef*>(zeros.data());
  z.avail_in = static_cast<uInt>(zeros.size());
  z.next_out = reinterpret_cast<Bytef*>(piece.data());
  z.avail_out = static_cast<uInt>(piece.size());
  deflate(&z, Z_FULL_FLUSH);
  piece.resize(piece.size() - z.avail_out);
  std::string tail(64, '\0');
  z.next_out = reinterpret_cast<Bytef*>(tail.data());
  z.avail_out = static_cast<uInt>(tail.size());
  deflate(&z, Z_FINISH);
  tail.resize(tail.size() - z.avail_out);
  deflateEnd(&z);
  std::string out;
  for (size_t i = 0; i < mib; ++i) out += piece;
  return out + tail;
}

RawEntry deflatedZerosEntry(std::string name, size_t mib, uint64_t declared) {
  RawEntry e{std::move(name), deflatedZeros(mib), 8, declared};
  return e;
}

void put16(std::string& s, uint32_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& s, uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}
void put64(std::string& s, uint64_t v) {
  put32(s, static_cast<uint32_t>(v));
  put32(s, static_cast<uint32_t>(v >> 32));
}

// Sizes past 32 bits go into a zip64 extra field, as the format has it.
std::string zipBytes(const std::vector<RawEntry>& entries) {
  std::string out, central;
  for (const auto& e : entries) {
    const bool zip64 = e.size >= 0xFFFFFFFFu || e.data.size() >= 0xFFFFFFFFu;
    std::string extra;
    if (zip64) {
      put16(extra, 0x0001);
      put16(extra, 16);
      put64(extra, e.size);
      put64(extra, e.data.size());
    }
    const uint32_t size32 = zip64 ? 0xFFFFFFFFu : static_cast<uint32_t>(e.size);
    const uint32_t csize32 = zip64 ? 0xFFFFFFFFu : static_cast<uint32_t>(e.data.size());
    const uint16_t needed = zip64 ? 45 : 20;
    const uint16_t flags = e.utf8 ? 0x0800 : 0;
    const uint32_t offset = static_cast<uint32_t>(out.size());

    put32(out, 0x04034b50);
    put16(out, needed);
    put16(out, flags);
    put16(out, e.method);
    put16(out, 0);     // time
    put16(out, 0x21);  // 1980-01-01
    put32(out, e.crc);
    put32(out, csize32);
    put32(out, size32);
    put16(out, static_cast<uint32_t>(e.name.size()));
    put16(out, static_cast<uint32_t>(extra.size()));
    out += e.name + extra + e.data;

    put32(central, 0x02014b50);
    put16(central, (3 << 8) | 45);  // made on Unix: the external attributes carry the mode
    put16(central, needed);
    put16(central, flags);
    put16(central, e.method);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, e.crc);
    put32(central, csize32);
    put32(central, size32);
    put16(central, static_cast<uint32_t>(e.name.size()));
    put16(central, static_cast<uint32_t>(extra.size()));
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, e.mode << 16);
    put32(central, offset);
    central += e.name + extra;
  }
  const uint32_t centralAt = static_cast<uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<uint32_t>(entries.size()));
  put16(out, static_cast<uint32_t>(entries.size()));
  put32(out, static_cast<uint32_t>(central.size()));
  put32(out, centralAt);
  put16(out, 0);
  return out;
}

void writeBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(f.good()) << pathToUtf8(path);
}

std::string contents(const fs::path& path) {
  auto text = readFile(path);
  return text ? *text : "(" + text.error().message() + ")";
}

// Every name under `dir`, relative and with "/" separators, sorted.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::u8string rel = it->path().lexically_relative(dir).generic_u8string();
    names.emplace_back(reinterpret_cast<const char*>(rel.data()), rel.size());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// An output folder two levels down, so that an entry climbing out of it has somewhere to land.
struct Box {
  TempDir t;
  fs::path zip = t / "result.zip";
  fs::path parent = t / "box";
  fs::path out = t / "box" / "out";
  Box() { fs::create_directories(out); }

  Status unpack(const std::vector<RawEntry>& entries, const ResultZipLimits& limits = {},
                const Context& ctx = Context::background()) {
    writeBytes(zip, zipBytes(entries));
    return unpackResultZip(ctx, zip, out, limits);
  }
  // Nothing in the output folder and nothing beside it.
  void expectUntouched(const std::string& label) const {
    EXPECT_EQ(listing(out), std::vector<std::string>{}) << label;
    EXPECT_EQ(listing(parent), std::vector<std::string>{"out"}) << label;
    EXPECT_EQ(listing(t.path()), (std::vector<std::string>{"box", "box/out", "result.zip"})) << label;
  }
  // Unpacks `entries` and expects the refusal "result archive refused: <want>", with nothing left.
  void expectRefused(const std::vector<RawEntry>& entries, const ResultZipLimits& limits, const std::string& want,
                     const std::string& label) {
    auto result = unpack(entries, limits);
    if (result.has_value()) {
      ADD_FAILURE() << "accepted: " << label;
      return;
    }
    EXPECT_EQ(result.error().message(), "result archive refused: " + want) << label;
    EXPECT_TRUE(result.error().is(errResultArchiveRefused())) << label;
    expectUntouched(label);
  }
};

TEST(ResultZipTest, UnpacksNestedFoldersAndChineseNames) {
  // An archive as the agent itself writes one (libarchive, deflate, UTF-8 names) ...
  TempDir t;
  fs::path source = t / "source";
  const std::string md = "# 标题\n\n正文\n";
  const std::string image(300000, '\x7f');
  ASSERT_TRUE(makeDirs(source / pathFromUtf8("文档/auto/images")));
  ASSERT_TRUE(writeFilePrivate(source / pathFromUtf8("文档/auto/文档.md"), md));
  ASSERT_TRUE(writeFilePrivate(source / pathFromUtf8("文档/auto/images/p1.jpg"), image));
  ASSERT_TRUE(writeFilePrivate(source / "top.json", "[]"));
  fs::path zip = t / "result.zip";
  ASSERT_TRUE(zipDirectory(source, zip));
  fs::path out = t / "out";
  ASSERT_TRUE(makeDirs(out));
  auto unpacked = unpackResultZip(Context::background(), zip, out);
  ASSERT_TRUE(unpacked.has_value()) << unpacked.error().message();
  EXPECT_EQ(listing(out), (std::vector<std::string>{"top.json", "文档", "文档/auto", "文档/auto/images",
                                                    "文档/auto/images/p1.jpg", "文档/auto/文档.md"}));
  EXPECT_EQ(contents(out / pathFromUtf8("文档/auto/文档.md")), md);
  EXPECT_EQ(contents(out / pathFromUtf8("文档/auto/images/p1.jpg")), image);
  EXPECT_EQ(contents(out / "top.json"), "[]");
  if (testkit::accessModesKept()) {
    EXPECT_EQ(testkit::fileMode(out / pathFromUtf8("文档/auto/文档.md")), 0600u);
    EXPECT_EQ(testkit::fileMode(out / pathFromUtf8("文档/auto/images")), 0700u);
  }

  // ... and one with folder entries (an empty one among them), a deflated entry, "." steps,
  // doubled separators, a name without the UTF-8 flag and one written with backslashes.
  Box box;
  RawEntry plainFlag = stored("ascii.txt", "plain");
  plainFlag.utf8 = false;
  RawEntry zeros = deflatedZerosEntry("中文/./zeros.bin", 2, 2 << 20);
  zeros.crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(std::string(2 << 20, '\0').data()), 2 << 20));
  auto raw = box.unpack({folder("中文/"), folder("中文/空/"), stored("中文//结果.md", md), zeros, plainFlag,
                         stored("win\\sub\\b.md", "backslashes separate")});
  ASSERT_TRUE(raw.has_value()) << raw.error().message();
  EXPECT_EQ(listing(box.out), (std::vector<std::string>{"ascii.txt", "win", "win/sub", "win/sub/b.md", "中文",
                                                        "中文/zeros.bin", "中文/空", "中文/结果.md"}));
  EXPECT_EQ(contents(box.out / "win" / "sub" / "b.md"), "backslashes separate");
  EXPECT_EQ(contents(box.out / pathFromUtf8("中文/结果.md")), md);
  EXPECT_EQ(contents(box.out / pathFromUtf8("中文/zeros.bin")), std::string(2 << 20, '\0'));
  EXPECT_EQ(contents(box.out / "ascii.txt"), "plain");
}

TEST(ResultZipTest, HostileEntriesAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    RawEntry entry;
    std::string want;
  };
  RawEntry notUtf8Flagged = stored("\xff.md", "x");
  RawEntry notUtf8Plain = stored("\xe4\xb8.md", "x");
  notUtf8Plain.utf8 = false;
  std::vector<Case> cases = {
      // libarchive hands a name over with its backslashes turned into slashes; the error shows
      // the name as read.
      {stored("../x", "x"), R"(entry "../x" leaves the output folder)"},
      {stored("a/../../x", "x"), R"(entry "a/../../x" leaves the output folder)"},
      {stored("a\\..\\..\\x", "x"), R"(entry "a/../../x" leaves the output folder)"},
      {stored("a/./../../x", "x"), R"(entry "a/./../../x" leaves the output folder)"},
      {stored("a/../x", "x"), R"(entry "a/../x" has a ".." step)"},
      {stored("/etc/x", "x"), R"(entry "/etc/x" is an absolute path)"},
      {stored("\\\\server\\share\\x", "x"), R"(entry "//server/share/x" is an absolute path)"},
      {stored("//server/share/x", "x"), R"(entry "//server/share/x" is an absolute path)"},
      {stored("\\x", "x"), R"(entry "/x" is an absolute path)"},
      {stored("C:\\x", "x"), R"(entry "C:/x" has a drive prefix)"},
      {stored("C:x", "x"), R"(entry "C:x" has a drive prefix)"},
      {stored("a/c:/x", "x"), R"(entry "a/c:/x" has a drive prefix)"},
#ifdef _WIN32
      // Devices only where they are devices (elsewhere see DeviceNamesAreFilesWhereTheyAreNoDevices).
      {stored("out/CON.md", "x"), R"(entry "out/CON.md" is a Windows device name)"},
      {stored("nul", "x"), R"(entry "nul" is a Windows device name)"},
      {stored("LPT1 .txt/x", "x"), R"(entry "LPT1 .txt/x" is a Windows device name)"},
      {stored("aux.pdf", "x"), R"(entry "aux.pdf" is a Windows device name)"},
#endif
      {stored("link", "/etc/passwd", 0120777), R"(entry "link" is a symbolic link)"},
      // (A FIFO's mode is read by libarchive as a plain file's, and written as one.)
      {stored("tty", "", 0020600), R"(entry "tty" is a device)"},
      {stored("disk", "", 0060600), R"(entry "disk" is a device)"},
      {stored("sock", "", 0140600), R"(entry "sock" is a socket)"},
      {notUtf8Flagged, "entry number 2 has a name that is not valid UTF-8"},
      {notUtf8Plain, "entry number 2 has a name that is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    Box().expectRefused({stored("ok.md", "fine"), c.entry}, {}, c.want, c.want);
  }
}

#ifndef _WIN32
// A document named "aux.pdf" or "CON.md" is an ordinary file where such names are no devices.
TEST(ResultZipTest, DeviceNamesAreFilesWhereTheyAreNoDevices) {
  Box box;
  writeBytes(box.zip, zipBytes({stored("aux/auto/aux.md", "aux"), stored("CON.md", "con"), stored("nul", "nul")}));
  auto unpacked = unpackResultZip(Context::background(), box.zip, box.out);
  ASSERT_TRUE(unpacked.has_value()) << unpacked.error().message();
  EXPECT_EQ(contents(box.out / "aux/auto/aux.md"), "aux");
  EXPECT_EQ(contents(box.out / "CON.md"), "con");
  EXPECT_EQ(contents(box.out / "nul"), "nul");
}
#endif

TEST(ResultZipTest, CountsAndDeclaredSizesBeyondTheLimitsAreRefusedBeforeWriting) {
  struct Case {
    std::string label;
    std::vector<RawEntry> entries;
    ResultZipLimits limits;
    std::string want;
  };
  // 10 GiB declared in the central directory (zip64) for four stored bytes.
  RawEntry forged = stored("big.md", "tiny");
  forged.size = 10ull << 30;
  std::vector<RawEntry> five;
  for (int i = 1; i <= 5; ++i) five.push_back(stored("f" + std::to_string(i) + ".md", "x"));
  std::vector<Case> cases = {
      {"10 GiB declared", {stored("ok.md", "fine"), forged}, {},
       R"(entry "big.md" declares 10737418240 bytes, more than the limit of 4294967296 per entry)"},
      {"entry limit", {stored("ok.md", "fine"), stored("b.md", std::string(601, 'b'))}, {100000, 600, 8ull << 30},
       R"(entry "b.md" declares 601 bytes, more than the limit of 600 per entry)"},
      {"total limit", {stored("a.md", std::string(600, 'a')), stored("b.md", std::string(600, 'b'))}, {100000, 4ull << 30, 1000},
       R"(entry "b.md" brings the declared size to 1200 bytes, more than the limit of 1000 in all)"},
      {"entry count", five, {4, 4ull << 30, 8ull << 30}, R"(entry "f5.md" is beyond the limit of 4 entries)"},
      {"folders count too", {folder("a/"), folder("b/"), stored("c.md", "x")}, {2, 4ull << 30, 8ull << 30},
       R"(entry "c.md" is beyond the limit of 2 entries)"},
  };
  for (const auto& c : cases) {
    Box().expectRefused(c.entries, c.limits, c.want, c.label);
  }
  // Exactly at the limits is fine.
  Box box;
  auto atLimits = box.unpack({folder("a/"), stored("a/b.md", std::string(600, 'b'))}, {2, 600, 600});
  ASSERT_TRUE(atLimits.has_value()) << atLimits.error().message();
  EXPECT_EQ(listing(box.out), (std::vector<std::string>{"a", "a/b.md"}));
}

TEST(ResultZipTest, EntriesHoldingMoreThanTheyDeclareAreRefusedWhileWriting) {
  struct Case {
    std::string label;
    RawEntry entry;
    std::string want;
  };
  // A zip bomb: 64 MiB of zeros in about 64 KiB, declared as 1000 bytes; and a stored entry whose
  // headers claim 10 bytes for 5000.
  RawEntry storedLie = stored("s.md", std::string(5000, 's'));
  storedLie.size = 10;
  std::vector<Case> cases = {
      {"deflate bomb", deflatedZerosEntry("bomb.md", 64, 1000), R"(entry "bomb.md" holds more than the 1000 bytes it declares)"},
      {"stored", storedLie, R"(entry "s.md" holds more than the 10 bytes it declares)"},
  };
  for (const auto& c : cases) {
    // What came before the lie is written first, and taken away again with its folder.
    Box().expectRefused({folder("sub/"), stored("sub/ok.md", "fine"), c.entry}, {100000, 64 << 10, 8ull << 30}, c.want,
                        c.label);
  }
}

TEST(ResultZipTest, CancellationStopsTheUnpackAndRemovesWhatWasWritten) {
  {
    Box box;
    auto [ctx, cancel] = Context::withCancel(Context::background());
    cancel();
    auto result = box.unpack({stored("ok.md", "fine")}, {}, ctx);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "unpack result archive: context canceled");
    EXPECT_TRUE(result.error().is(errCanceled()));
    EXPECT_FALSE(result.error().is(errResultArchiveRefused()));
    box.expectUntouched("cancelled before");
  }
  // Cancelled while a 1 GiB entry is being written: the unpack stops within a block or so.
  Box box;
  writeBytes(box.zip, zipBytes({stored("first.md", "fine"), deflatedZerosEntry("sub/zeros.bin", 1024, 1ull << 30)}));
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::atomic<bool> seen{false};
  std::atomic<bool> stop{false};
  std::thread watcher([&] {
    const fs::path growing = box.out / "sub" / "zeros.bin";
    while (!stop) {
      std::error_code ec;
      if (fs::file_size(growing, ec) >= (1u << 20) && !ec) {
        seen = true;
        cancel();
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  auto result = unpackResultZip(ctx, box.zip, box.out);
  stop = true;
  watcher.join();
  EXPECT_TRUE(seen);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "unpack result archive: context canceled");
  EXPECT_TRUE(result.error().is(errCanceled()));
  box.expectUntouched("cancelled while writing");
}

#ifndef _WIN32
// Links already in the output folder are never followed: not as a folder on the way, not as the
// file itself. (POSIX only: creating links on Windows takes a privilege.)
TEST(ResultZipTest, LinksAlreadyInTheFolderAreNotFollowed) {
  Box box;
  fs::path elsewhere = box.t / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, box.out / "sub");
  fs::create_symlink(elsewhere / "target.md", box.out / "x.md");
  struct Case {
    std::string name;
    std::string want;
  };
  std::vector<Case> cases = {
      {"sub/a.md", "entry \"sub/a.md\" would pass through " + quote(pathToUtf8(box.out / "sub")) + ", which is not a folder"},
      {"x.md", "entry \"x.md\" would replace " + quote(pathToUtf8(box.out / "x.md")) + ", which is not a file"},
  };
  for (const auto& c : cases) {
    auto result = box.unpack({stored("ok.md", "fine"), stored(c.name, "through")});
    if (result.has_value()) {
      ADD_FAILURE() << "accepted: " << c.name;
      continue;
    }
    EXPECT_EQ(result.error().message(), "result archive refused: " + c.want);
    EXPECT_TRUE(result.error().is(errResultArchiveRefused()));
    EXPECT_EQ(listing(box.out), (std::vector<std::string>{"sub", "x.md"})) << c.name;  // ok.md taken away again
    EXPECT_EQ(listing(elsewhere), std::vector<std::string>{}) << c.name;
  }
}
#endif

TEST(ResultZipTest, ArchiveThatCannotBeReadIsNotARefusal) {
  Box box;
  writeBytes(box.zip, "not a zip at all");
  auto result = unpackResultZip(Context::background(), box.zip, box.out);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().message().starts_with("read result archive " + quote(pathToUtf8(box.zip)) + ": "))
      << result.error().message();
  EXPECT_FALSE(result.error().is(errResultArchiveRefused()));
  box.expectUntouched("garbage");
}

}  // namespace
}  // namespace inkfold
