// agent-state.json: fresh stable ids, tolerant and strict reading, the exact written form,
// owner-only permissions and the all-or-nothing replacement of the file.
#include "state/state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <regex>
#include <set>

#include "base/files.hpp"
#include "testkit/file_mode.hpp"
#include "testkit/temp_dir.hpp"

namespace inkfold {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testkit::TempDir;

// Runs the loading and saving of the agent's state against real files. The file tests each work in
// their own TempDir: they put bytes in place, call LoadState or SaveState, then compare the result
// with the bytes and the folder listing afterwards. Loads must leave the disk as it was, even when
// they make up an id. Saves must go through a sibling ".tmp" that is renamed over the target, so a
// failure leaves the earlier content. Table cases reuse one path, each overwriting the last. The
// pattern needs no anchors because regex_match covers the whole string.
const std::regex kStableId("host-[0-9a-f]{32}");

// Binary mode keeps "\n" from becoming "\r\n" on Windows, so later comparisons see exactly these
// bytes. An existing file is truncated, the parent folder must already exist, and the stream is
// closed on return, before the code under test opens the file.
void writeText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}

std::string readText(const std::filesystem::path& path) {
  auto content = readFile(path);
  // The streamed message is evaluated only when the check fails, so error() is not touched after a
  // successful read. A failed read marks the test as failed and continues with an empty string.
  EXPECT_TRUE(content.has_value()) << content.error().message();
  return content.value_or("");
}

// Keeps just the nine permission bits, so the result compares directly with values such as 0600.
unsigned modeOf(const std::filesystem::path& path) {
  EXPECT_TRUE(std::filesystem::exists(path)) << path;
  return testkit::fileMode(path) & 0777;
}

// Every entry under `dir` (names relative to it), to show what an operation left behind.
std::set<std::string> listing(const std::filesystem::path& dir) {
  // Directory iteration has no fixed order; the set makes the comparison independent of it.
  std::set<std::string> names;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    // generic_string() uses "/" on Windows too, so one expected name such as
    // "agent-state.json/inner" fits all platforms. Folders appear as entries of their own.
    names.insert(std::filesystem::relative(e.path(), dir).generic_string());
  }
  return names;
}

TEST(StableIdTest, FormAndUniqueness) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto id = newStableID();
    ASSERT_TRUE(id.has_value()) << id.error().message();
    // 5 characters for "host-" and 32 hex digits make 37.
    EXPECT_EQ(id->size(), 37u);
    EXPECT_TRUE(std::regex_match(*id, kStableId)) << *id;
    seen.insert(*id);
  }
  // Duplicates collapse in the set, so a single repeated id would leave at most 63.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(LoadStateTest, MissingFileGivesAFreshIdAndWritesNothing) {
  TempDir dir;
  // The second path lacks its parent folders as well, which must neither fail the load nor be
  // created by it.
  for (auto path : {dir / "agent-state.json", dir / "missing" / "folder" / "agent-state.json"}) {
    SCOPED_TRACE(path.string());
    auto first = LoadState(path);
    auto second = LoadState(path);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    ASSERT_TRUE(second.has_value()) << second.error().message();
    EXPECT_TRUE(std::regex_match(first->StableNodeID, kStableId)) << first->StableNodeID;
    // Nothing was stored by the first load, so the second one has to make up another id.
    EXPECT_NE(first->StableNodeID, second->StableNodeID);
    EXPECT_EQ(first->NodeID, "");
    EXPECT_EQ(first->NodeToken, "");
    EXPECT_EQ(first->ApprovedSlots, 0);
  }
  EXPECT_TRUE(listing(dir.path()).empty());
}

TEST(LoadStateTest, ReadTable) {
  // Absent, null and empty stable ids all lead to a fresh one, while the other members fall back
  // to "" or 0. A token is kept even when there is no node id.
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> stableId;  // nullopt: a fresh id is expected
    std::string nodeId, token;
    int64_t slots;
  } cases[] = {
      {"empty object", "{}", std::nullopt, "", "", 0},
      {"null", "null", std::nullopt, "", "", 0},
      {"token without node id", R"({"node_token": "tok"})", std::nullopt, "", "tok", 0},
      {"empty stable id", R"({"stable_node_id": "", "node_id": "n1"})", std::nullopt, "n1", "", 0},
      {"null members", R"({"stable_node_id": null, "node_id": null, "approved_slots": null})", std::nullopt, "", "", 0},
      {"everything, unknown members ignored, any order",
       R"({"extra": {"x": [1, 2]}, "approved_slots": 4, "node_token": "tok", "node_id": "n1",
           "stable_node_id": "host-00112233445566778899aabbccddeeff"})",
       "host-00112233445566778899aabbccddeeff", "n1", "tok", 4},
      {"largest slot count", R"({"stable_node_id": "s", "approved_slots": 9223372036854775807})", "s", "", "",
       INT64_MAX},
      {"negative slot count", R"({"stable_node_id": "s", "approved_slots": -2})", "s", "", "", -2},
  };
  TempDir dir;
  auto path = dir / "agent-state.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeText(path, c.content);
    auto st = LoadState(path);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    // A stored id is taken as it stands: the cases with "s" show that it need not have the
    // generated form.
    if (c.stableId) {
      EXPECT_EQ(st->StableNodeID, *c.stableId);
    } else {
      // A fresh id differs on each run, so only its form can be checked.
      EXPECT_TRUE(std::regex_match(st->StableNodeID, kStableId)) << st->StableNodeID;
    }
    EXPECT_EQ(st->NodeID, c.nodeId);
    EXPECT_EQ(st->NodeToken, c.token);
    EXPECT_EQ(st->ApprovedSlots, c.slots);
    // A fresh id is not written at load time.
    EXPECT_EQ(readText(path), c.content);
  }
}

TEST(LoadStateTest, BadFilesFailAndAreLeftAlone) {
  // These files exist but cannot be used. The last case is one above the largest slot count that
  // ReadTable accepts.
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"empty file", ""},
      {"not JSON", "stable_node_id: host-1"},
      {"cut off", R"({"stable_node_id": "host-1", "node_id": "n1")"},
      {"trailing garbage", R"({"stable_node_id": "host-1"} x)"},
      {"array", R"(["host-1"])"},
      {"number for text", R"({"node_id": 17})"},
      {"object for text", R"({"node_token": {"v": "tok"}})"},
      {"fraction for slots", R"({"approved_slots": 1.5})"},
      {"text for slots", R"({"approved_slots": "3"})"},
      {"slots beyond int64", R"({"approved_slots": 9223372036854775808})"},
  };
  TempDir dir;
  auto path = dir / "agent-state.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeText(path, c.content);
    auto st = LoadState(path);
    ASSERT_FALSE(st.has_value());
    EXPECT_FALSE(st.error().message().empty());
    // A damaged file must stay distinguishable from an absent one, which loads successfully with a
    // fresh id.
    EXPECT_FALSE(isNotExist(st.error()));
    EXPECT_EQ(readText(path), c.content);
    EXPECT_EQ(listing(dir.path()), std::set<std::string>{"agent-state.json"});
  }
}

TEST(LoadStateTest, DecodeErrorDoesNotRevealTheToken) {
  TempDir dir;
  auto path = dir / "agent-state.json";
  // A write cut off inside the token: the parser stops inside the secret.
  writeText(path, R"({"stable_node_id": "host-1", "node_token": "ntk-SECRET-4f1d)");
  auto st = LoadState(path);
  ASSERT_FALSE(st.has_value());
  // The message still has to say where parsing stopped, without quoting the text there.
  EXPECT_THAT(st.error().message(), HasSubstr("line 1"));
  EXPECT_THAT(st.error().message(), Not(HasSubstr("SECRET")));
  // Here the token is complete and the error comes after it, at "nul", so quoting the surrounding
  // or already parsed text would also reveal it.
  writeText(path, R"({"node_token": "ntk-SECRET-4f1d", "node_id": nul})");
  st = LoadState(path);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), Not(HasSubstr("SECRET")));
}

TEST(LoadStateTest, UnreadablePathFails) {
  TempDir dir;
  // A folder where the file should be: a read error that is not "missing", and nothing changes.
  std::filesystem::create_directories(dir / "agent-state.json" / "inner");
  auto st = LoadState(dir / "agent-state.json");
  ASSERT_FALSE(st.has_value());
  EXPECT_FALSE(isNotExist(st.error()));
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"agent-state.json", "agent-state.json/inner"}));
}

TEST(SaveStateTest, ExactBytesAndOmittedMembers) {
  struct Case {
    const char* name;
    State state;
    std::string want;
  } cases[] = {
      {"all members in order",
       {"host-00112233445566778899aabbccddeeff", "node-7", "ntk-abc", 4},
       "{\n  \"stable_node_id\": \"host-00112233445566778899aabbccddeeff\",\n  \"node_id\": \"node-7\",\n"
       "  \"node_token\": \"ntk-abc\",\n  \"approved_slots\": 4\n}"},
      {"only the stable id", {"host-1", "", "", 0}, "{\n  \"stable_node_id\": \"host-1\"\n}"},
      {"token without node id", {"host-1", "", "t", 0}, "{\n  \"stable_node_id\": \"host-1\",\n  \"node_token\": \"t\"\n}"},
      {"negative slots are kept", {"host-1", "n", "", -1},
       "{\n  \"stable_node_id\": \"host-1\",\n  \"node_id\": \"n\",\n  \"approved_slots\": -1\n}"},
      {"empty stable id is still written", {"", "", "", 0}, "{\n  \"stable_node_id\": \"\"\n}"},
      {"escaping", {"host-\"<&>\"", "节点\n", "", 0},
       "{\n  \"stable_node_id\": \"host-\\\"\\u003c\\u0026\\u003e\\\"\",\n  \"node_id\": \"节点\\n\"\n}"},
  };
  TempDir dir;
  auto path = dir / "agent-state.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(SaveState(path, c.state).has_value());
    // The second case is shorter than the first, so bytes left over from the previous file would
    // show up here.
    EXPECT_EQ(readText(path), c.want);
    if (testkit::accessModesKept()) {
      EXPECT_EQ(modeOf(path), 0600u);
    }
    // The temporary file must be gone after a successful save too.
    EXPECT_EQ(listing(dir.path()), std::set<std::string>{"agent-state.json"});
  }
}

TEST(SaveStateTest, RoundTripAndRewrite) {
  TempDir dir;
  auto path = dir / "agent-state.json";
  State registered{"host-00112233445566778899aabbccddeeff", "node-7", "ntk-abc", 2};
  ASSERT_TRUE(SaveState(path, registered).has_value());
  auto loaded = LoadState(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(*loaded, registered);
  // A heartbeat with new approved slots rewrites the whole record.
  registered.ApprovedSlots = 5;
  ASSERT_TRUE(SaveState(path, registered).has_value());
  EXPECT_EQ(*LoadState(path), registered);
  // A fresh id from a file without one becomes permanent once saved.
  writeText(path, R"({"node_id": "n"})");
  auto fresh = LoadState(path);
  ASSERT_TRUE(fresh.has_value());
  ASSERT_TRUE(SaveState(path, *fresh).has_value());
  // Had the id not been stored, this load would make up a different one and the comparison would
  // fail.
  EXPECT_EQ(LoadState(path)->StableNodeID, fresh->StableNodeID);
}

TEST(SaveStateTest, CreatesMissingFoldersOwnerOnly) {
  INKFOLD_SKIP_UNLESS_ACCESS_MODES_KEPT();
  TempDir dir;
  auto path = dir / "a" / "b" / "agent-state.json";
  ASSERT_TRUE(SaveState(path, {"host-1", "", "", 0}).has_value());
  // Both newly created levels are checked, since restricting only the innermost folder would leave
  // "a" with other permissions.
  EXPECT_EQ(modeOf(dir / "a"), 0700u);
  EXPECT_EQ(modeOf(dir / "a" / "b"), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);
}

TEST(SaveStateTest, ReplacesAReadableFileWithAnOwnerOnlyOne) {
  INKFOLD_SKIP_UNLESS_ACCESS_MODES_KEPT();
  TempDir dir;
  auto path = dir / "agent-state.json";
  writeText(path, "old");
  // The mode is set explicitly so that the starting point does not depend on the umask.
  std::filesystem::permissions(path, std::filesystem::perms(0644));
  ASSERT_TRUE(SaveState(path, {"host-1", "n", "tok", 1}).has_value());
  // The old file's 0644 must not carry over to its replacement.
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_THAT(readText(path), HasSubstr("\"node_token\": \"tok\""));
}

TEST(SaveStateTest, FailedRenameLeavesNoTmpAndTheOldContent) {
  TempDir dir;
  // The target is a folder with content: the rename over it fails.
  auto path = dir / "agent-state.json";
  std::filesystem::create_directories(path);
  writeText(path / "keep", "old content");
  auto saved = SaveState(path, {"host-1", "n", "tok", 1});
  ASSERT_FALSE(saved.has_value());
  // Failing at the rename means the earlier steps were passed, so the listing below shows that the
  // temporary file was cleaned up.
  EXPECT_THAT(saved.error().message(), HasSubstr("rename"));
  EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"agent-state.json", "agent-state.json/keep"}));
  EXPECT_EQ(readText(path / "keep"), "old content");
}

TEST(SaveStateTest, FailedWriteKeepsThePreviousFile) {
  TempDir dir;
  auto path = dir / "agent-state.json";
  ASSERT_TRUE(SaveState(path, {"host-1", "n", "tok", 1}).has_value());
  std::string before = readText(path);
  // Something that cannot be replaced stands where the temporary file goes.
  std::filesystem::create_directories(dir / "agent-state.json.tmp" / "x");
  // Every member but the stable id differs from the first save, so a write that reached the target
  // would change its text.
  ASSERT_FALSE(SaveState(path, {"host-1", "n2", "tok2", 2}).has_value());
  EXPECT_EQ(readText(path), before);
}

TEST(SaveStateTest, LeftOverTmpIsReplacedNotFollowed) {
  TempDir dir;
  auto path = dir / "agent-state.json";
  auto other = dir / "elsewhere.txt";
  writeText(other, "unrelated");
  // An interrupted earlier write left a ".tmp" behind; here it even points at another file.
  // (Making a link needs a privilege on Windows; without one only the plain case below runs.)
  std::error_code noLink;
  // The error_code overload reports a refused link instead of throwing, which lets the test go on.
  std::filesystem::create_symlink(other, dir / "agent-state.json.tmp", noLink);
  if (!noLink) {
    ASSERT_TRUE(SaveState(path, {"host-1", "", "tok", 0}).has_value());
    // Opening the ".tmp" through the link would have overwritten this file.
    EXPECT_EQ(readText(other), "unrelated");
    // Renaming the link itself into place would have made the state file a link.
    EXPECT_FALSE(std::filesystem::is_symlink(path));
    EXPECT_EQ(readText(path), "{\n  \"stable_node_id\": \"host-1\",\n  \"node_token\": \"tok\"\n}");
    EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"agent-state.json", "elsewhere.txt"}));
  }
  // A plain stale ".tmp" is replaced the same way and never read.
  writeText(dir / "agent-state.json.tmp", "{\"node_id\": \"stale\"}");
  // This state has no node id, so a "node_id" in the result could only come from the stale file.
  ASSERT_TRUE(SaveState(path, {"host-1", "", "", 0}).has_value());
  EXPECT_EQ(readText(path), "{\n  \"stable_node_id\": \"host-1\"\n}");
  EXPECT_FALSE(std::filesystem::exists(dir / "agent-state.json.tmp"));
}

}  // namespace
}  // namespace inkfold
