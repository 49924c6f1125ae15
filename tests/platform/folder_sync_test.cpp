// Saves are durable across a power cut: after the rename that replaces a file, the folder that
// holds it is synced too. The test watches fsync calls on folders through an interposed fsync.
#ifndef _WIN32
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <utility>

#include "base/files.hpp"
#include "platform/file_copy.hpp"
#include "testkit/temp_dir.hpp"

namespace {
std::atomic<bool> g_watching{false};
std::mutex g_mu;
std::set<std::pair<dev_t, ino_t>> g_syncedFolders;
}  // namespace

// Every fsync of the test program passes through here; while a test watches, synced folders are
// noted by device and inode.
extern "C" int fsync(int fd) {
  using Fn = int (*)(int);
  static Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "fsync"));
  if (g_watching.load()) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      std::lock_guard lock(g_mu);
      g_syncedFolders.emplace(st.st_dev, st.st_ino);
    }
  }
  return real(fd);
}

namespace inkfold {
namespace {

class FolderSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard lock(g_mu);
    g_syncedFolders.clear();
    g_watching = true;
  }
  void TearDown() override { g_watching = false; }

  static bool synced(const std::filesystem::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return false;
    std::lock_guard lock(g_mu);
    return g_syncedFolders.count({st.st_dev, st.st_ino}) > 0;
  }

  testkit::TempDir tmp_;
};

TEST_F(FolderSyncTest, AtomicSaveSyncsTheFolderAfterTheRename) {
  const auto dir = tmp_.path() / "data";
  ASSERT_TRUE(makeDirs(dir));
  ASSERT_TRUE(writeFileAtomic(dir / "agent-state.json", "{}"));
  EXPECT_TRUE(synced(dir));
  // The second save replaces an existing file: the same rule.
  {
    std::lock_guard lock(g_mu);
    g_syncedFolders.clear();
  }
  ASSERT_TRUE(writeFileAtomic(dir / "agent-state.json", "{\"a\":1}"));
  EXPECT_TRUE(synced(dir));
  EXPECT_EQ(*readFile(dir / "agent-state.json"), "{\"a\":1}");
}

TEST_F(FolderSyncTest, ReplacingCopySyncsTheFolder) {
  const auto dir = tmp_.path() / "bin";
  ASSERT_TRUE(makeDirs(dir));
  ASSERT_TRUE(writeFilePrivate(tmp_.path() / "source", "program"));
  ASSERT_TRUE(copyFileReplacing(tmp_.path() / "source", dir / "inkfold-agent", 0700));
  EXPECT_TRUE(synced(dir));
}

TEST_F(FolderSyncTest, MissingFolderIsAnError) {
  auto st = syncFolder(tmp_.path() / "absent");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("open "));
}

}  // namespace
}  // namespace inkfold
#endif
