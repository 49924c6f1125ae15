// Configuration, state, history, work folder and engine output under a folder named in Chinese
// (as Windows profile folders often are): every name must reach the file system intact, as
// UTF-16 on Windows, and come back as the same UTF-8 text.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "config/config.hpp"
#include "engine/mineru.hpp"
#include "history/history.hpp"
#include "platform/file.hpp"
#include "platform/file_names.hpp"
#include "runner/runner.hpp"
#include "state/state.hpp"
#include "testkit/env_guard.hpp"
#include "testkit/temp_dir.hpp"

namespace inkfold {
namespace {

namespace fs = std::filesystem;

// Written as UTF-8 bytes so the test means the same on every compiler and code page.
const std::string kUserFolder = "\xE7\x94\xA8\xE6\x88\xB7 \xE5\xBC\xA0\xE4\xB8\x89";  // "用户 张三"
const std::string kTokenName = "\xE4\xBB\xA4\xE7\x89\x8C.token";                        // "令牌.token"
// The literal is split before the "1" because a hex escape takes in as many hex digits as follow;
// "\xAC1" would be read as one value too large for a char.
const std::string kDocName = "\xE6\x8A\xA5\xE5\x91\x8A \xE7\xAC\xAC" "1\xE7\x89\x88.pdf";  // "报告 第1版.pdf"
const std::string kMdName = "\xE7\xBB\x93\xE6\x9E\x9C.md";                              // "结果.md"

// Returns an empty string for a file that cannot be opened as well as for an empty one, so
// comparing with the expected content also catches a missing file.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Unlike a write through the product code, this creates no folders; the parent must exist already.
void put(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

class WidePathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These variables are removed before each test, so that values set on the machine running the
    // tests cannot take the place of those in the test's configuration file.
    for (const char* v : {"INKFOLD_SERVER_URL", "INKFOLD_JOIN_TOKEN", "INKFOLD_NODE_NAME", "INKFOLD_MINERU_API_URL",
                          "INKFOLD_MINERU_COMMAND"}) {
      env_.unset(v);
    }
    folder_ = tmp_.path() / pathFromUtf8(kUserFolder) / "Inkfold";
    // A fatal failure here keeps the test body from running, so the tests can rely on the folder
    // being there.
    ASSERT_TRUE(makeDirs(folder_));
  }

  testkit::TempDir tmp_;
  testkit::EnvGuard env_;
  fs::path folder_;
};

TEST_F(WidePathsTest, ConfigStateHistoryAndWorkFolderLiveUnderTheChineseFolder) {
  // The blanks and the newline around the token are there on purpose: the resolved token below
  // must be just "join-123".
  put(folder_ / pathFromUtf8(kTokenName), "  join-123\n");
  // The token file is given by its bare name, so it has to be looked up beside the configuration
  // file and not in the current folder. The state file, history file and work folder are left out,
  // which puts their defaults to the test.
  put(folder_ / "agent.yaml",
      "server_url: https://coordinator.example/\nnode_name: node-a\njoin_token_file: " + kTokenName + "\n");
  // The path goes through UTF-8 text and back before loading, so a lossy conversion in either
  // direction would already fail here.
  auto cfg = LoadConfig(pathFromUtf8(pathToUtf8(folder_ / "agent.yaml")));
  ASSERT_TRUE(cfg) << cfg.error().message();

  // The configured texts are UTF-8 and name the files beside the configuration.
  EXPECT_EQ(cfg->StateFile, pathToUtf8(folder_ / "agent-state.json"));
  EXPECT_EQ(cfg->HistoryFile, pathToUtf8(folder_ / "agent-history.json"));
  EXPECT_EQ(cfg->WorkDir, pathToUtf8(folder_ / "work"));
  EXPECT_NE(cfg->StateFile.find(kUserFolder), std::string::npos);
  // Nothing in the test has made this folder, so loading the configuration must have created it.
  EXPECT_TRUE(fs::is_directory(folder_ / "work"));

  auto token = cfg->ResolveJoinToken();
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(*token, "join-123");

  State state;
  state.StableNodeID = "host-0123456789abcdef0123456789abcdef";
  state.NodeID = "node-1";
  state.NodeToken = "secret";
  state.ApprovedSlots = 2;
  ASSERT_TRUE(SaveState(pathFromUtf8(cfg->StateFile), state));
  EXPECT_TRUE(fs::is_regular_file(folder_ / "agent-state.json"));
  // No temporary file may remain beside the state after a successful save.
  EXPECT_FALSE(fs::exists(folder_ / "agent-state.json.tmp"));
  auto loaded = LoadState(pathFromUtf8(cfg->StateFile));
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->NodeToken, "secret");
  EXPECT_EQ(loaded->ApprovedSlots, 2);

  ParseRecord record{"a-1", "t-1", kDocName, "completed", "", 1000, 2000, 1000};
  {
    // The inner scope ends this store before the file is opened again, so the snapshot below can
    // only come from what was written to disk.
    HistoryStore store(pathFromUtf8(cfg->HistoryFile));
    ASSERT_TRUE(store.Record(record));
  }
  EXPECT_TRUE(fs::is_regular_file(folder_ / "agent-history.json"));
  auto reopened = OpenHistoryStore(pathFromUtf8(cfg->HistoryFile));
  ASSERT_TRUE(reopened) << reopened.error().message();
  auto snap = (*reopened)->Snapshot(std::chrono::system_clock::now());
  ASSERT_EQ(snap.Recent.size(), 1u);
  EXPECT_EQ(snap.Recent[0].Filename, kDocName);

  // The task's name becomes a single folder directly under the work folder, with its Chinese
  // characters unchanged.
  auto work = safeWorkDir(pathFromUtf8(cfg->WorkDir), "\xE4\xBB\xBB\xE5\x8A\xA1-7");  // "任务-7"
  ASSERT_TRUE(work) << work.error().message();
  EXPECT_EQ(work->parent_path(), (folder_ / "work").lexically_normal());
  EXPECT_EQ(pathToUtf8(work->filename()), "\xE4\xBB\xBB\xE5\x8A\xA1-7");
}

TEST_F(WidePathsTest, DefaultConfigPathKeepsAChineseLocalAppData) {
  const std::string local = pathToUtf8(tmp_.path() / pathFromUtf8(kUserFolder) / "AppData" / "Local");
  env_.set("LOCALAPPDATA", local);
  // Both sides are compared as UTF-8 text, so a character lost while reading the variable would
  // show as a difference.
  EXPECT_EQ(pathToUtf8(DefaultConfigPath()), pathToUtf8(pathFromUtf8(local) / "Inkfold" / "agent.yaml"));
}

TEST_F(WidePathsTest, AtomicWritesAndPositionedReadsUseTheRealName) {
  const fs::path file = folder_ / pathFromUtf8(kDocName);
  ASSERT_TRUE(writeFileAtomic(file, "old content"));
  // The second write replaces an existing file. The old text has 11 bytes and the new one 10, so
  // writing over it in place without shortening it would leave one byte behind.
  ASSERT_TRUE(writeFileAtomic(file, "0123456789"));
  EXPECT_EQ(slurp(file), "0123456789");
  auto read = readFile(file);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "0123456789");

  auto opened = File::openRead(file);
  ASSERT_TRUE(opened) << opened.error().message();
  char buf[4] = {};
  // Reading 4 bytes from offset 6 of the 10 gives "6789". The buffer gets no terminating NUL, so
  // the string is built from the returned count.
  auto n = opened->readAt(buf, sizeof buf, 6);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "6789");
  // Offset 10 is exactly the end of the file: the read succeeds with a count of zero instead of
  // failing.
  auto end = opened->readAt(buf, sizeof buf, 10);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);

  // A missing file under the same folder is recognised as missing, with its name intact.
  auto missing = readFile(folder_ / pathFromUtf8("\xE6\xB2\xA1\xE6\x9C\x89.json"));  // "没有.json"
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isNotExist(missing.error()));
  EXPECT_NE(missing.error().message().find(kUserFolder), std::string::npos) << missing.error().message();
}

TEST_F(WidePathsTest, EngineOutputWithChineseNamesIsFoundAndArchived) {
  const fs::path output = folder_ / "work" / "a-1" / "output";
  ASSERT_TRUE(makeDirs(output / pathFromUtf8(kUserFolder)));
  // This file lies one folder deeper than the next one, so the collection must go into subfolders
  // to find both; the folder itself does not count towards the two.
  put(output / pathFromUtf8(kUserFolder) / pathFromUtf8(kMdName), "# hi\n");
  put(output / "x_content_list.json", "[]");

  auto files = collectOutputFiles(output);
  ASSERT_TRUE(files) << files.error().message();
  ASSERT_EQ(files->size(), 2u);
  // The order of the collected files is not relied on, so the Markdown file is searched for by its
  // name.
  auto md = std::find_if(files->begin(), files->end(), [](const fs::path& p) { return p.filename() == pathFromUtf8(kMdName); });
  ASSERT_NE(md, files->end());
  EXPECT_EQ(slurp(*md), "# hi\n");

  // The archive is placed beside the output folder, not in it, so it cannot become one of its own
  // entries.
  const fs::path archive = folder_ / "work" / "a-1" / "result.zip";
  ASSERT_TRUE(zipDirectory(output, archive));
  std::string zip = slurp(archive);
  // Entry names are stored as UTF-8 with forward slashes.
  EXPECT_NE(zip.find(kUserFolder + "/" + kMdName), std::string::npos);
  // A zip file stores entry names uncompressed, so they can be found by searching the raw bytes
  // without unpacking.
  EXPECT_NE(zip.find("x_content_list.json"), std::string::npos);
}

}  // namespace
}  // namespace inkfold
