// The presence answers read from /proc- and sysfs-like folder trees, and program name matching.
#include "platform/presence.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "testkit/temp_dir.hpp"

namespace inkfold {
namespace {

// Creates the parent folders first, so a test can name a file such as 101/comm without building
// the tree beforehand.
void put(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  // The temporary stream is flushed and closed at the end of this statement, so the code under
  // test reads the whole content. Binary mode and the string's own length keep newlines and
  // embedded NUL bytes exactly as given.
  std::ofstream(file, std::ios::binary) << text;
}

TEST(PresenceFilesTest, BatteryTable) {
  struct Supply {
    const char* name;
    const char* type;
    const char* online;  // "" when the file is missing
    const char* status;
    // Rows that leave this out get no scope file at all, so the answer has to cope with supplies
    // that have none.
    const char* scope = "";
  };
  struct Case {
    const char* name;
    std::vector<Supply> supplies;
    bool onBattery;
  };
  const std::vector<Case> cases = {
      {"no supply at all (a desktop)", {}, false},
      {"laptop unplugged", {{"AC", "Mains", "0\n", ""}, {"BAT0", "Battery", "", "Discharging\n"}}, true},
      {"laptop plugged in, charging", {{"AC", "Mains", "1\n", ""}, {"BAT0", "Battery", "", "Charging\n"}}, false},
      {"plugged in but the battery reports discharging", {{"AC", "Mains", "1\n", ""}, {"BAT0", "Battery", "", "Discharging\n"}},
       false},
      {"battery full, no mains entry", {{"BAT0", "Battery", "", "Full\n"}}, false},
      {"second battery discharging", {{"BAT0", "Battery", "", "Unknown\n"}, {"BAT1", "Battery", "", "Discharging\n"}}, true},
      {"a mouse's battery on a desktop", {{"hid-mouse", "Battery", "", "Discharging\n", "Device\n"}}, false},
      {"a system battery says so", {{"BAT0", "Battery", "", "Discharging\n", "System\n"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own folder; a shared one would let the supplies of earlier rows change the
    // answer of later ones.
    testkit::TempDir dir;
    for (const auto& s : c.supplies) {
      put(dir.path() / s.name / "type", std::string(s.type) + "\n");
      // An empty text means the file is not created, which is a different case from an empty file.
      // Only the type file is written for each supply.
      if (*s.online) put(dir.path() / s.name / "online", s.online);
      if (*s.status) put(dir.path() / s.name / "status", s.status);
      if (*s.scope) put(dir.path() / s.name / "scope", s.scope);
    }
    EXPECT_EQ(onBatteryFromPowerSupplies(dir.path()), c.onBattery);
  }
  testkit::TempDir empty;
  // A folder that does not exist counts as "not on battery", the same answer as a folder without
  // supplies.
  EXPECT_EQ(onBatteryFromPowerSupplies(empty.path() / "missing"), false);
}

TEST(PresenceFilesTest, ProgramNamesFromProcessFolders) {
  testkit::TempDir dir;
  // A process whose exe link cannot be read: the command line's first word names it.
  put(dir.path() / "101" / "comm", "Game-Main\n");
  // The explicit length is needed because the text holds NUL separators: 19 bytes of path, a NUL,
  // 6 bytes of option and a final NUL make 27. Without it the string would end at the first NUL.
  put(dir.path() / "101" / "cmdline", std::string("/opt/games/game.bin\0--full\0", 27));
  // Only a process name (a kernel thread has no command line).
  put(dir.path() / "2" / "comm", "kthreadd\n");
  // Not a process folder.
  put(dir.path() / "self2" / "comm", "ignored\n");
  put(dir.path() / "sys" / "comm", "ignored\n");
  auto names = programNamesFromProc(dir.path());
  // Folder iteration has no fixed order, so the names are sorted before comparing. Capitals sort
  // before small letters, which puts "Game-Main" ahead of "game.bin". Process 101 gives two names,
  // one from comm and one from its command line.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Game-Main", "game.bin", "kthreadd"}));

  // Thousands of processes are read in one pass.
  testkit::TempDir many;
  // The names repeat, as pid % 7 gives just p0 to p6, while 2000 folders are made. The expected
  // size of 2000 therefore also shows that equal names are not merged.
  for (int pid = 1000; pid < 3000; ++pid) put(many.path() / std::to_string(pid) / "comm", "p" + std::to_string(pid % 7) + "\n");
  EXPECT_EQ(programNamesFromProc(many.path()).size(), 2000u);
}

TEST(PresenceFilesTest, TheExeLinkNamesTheProgram) {
  testkit::TempDir dir;
  // This also creates folder 7, which must exist before the link can be placed in it.
  put(dir.path() / "7" / "comm", "short\n");
  std::error_code ec;
  // The link's target need not exist, since only its text is read. Linux adds " (deleted)" when
  // the running program's file was removed; the expected name has neither that ending nor the
  // folders.
  std::filesystem::create_symlink("/usr/lib/app/long-program-name (deleted)", dir.path() / "7" / "exe", ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  auto names = programNamesFromProc(dir.path());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"long-program-name", "short"}));
}

TEST(PresenceTest, ProgramNameMatching) {
  EXPECT_TRUE(programNameMatches("game.exe", "game.exe"));
  // The whole name has to match: neither a shared beginning nor, in the next check, a shared
  // ending is enough.
  EXPECT_FALSE(programNameMatches("game.exe", "game.ex"));
  EXPECT_FALSE(programNameMatches("mygame.exe", "game.exe"));
  EXPECT_FALSE(programNameMatches("", "game"));
#ifdef _WIN32
  EXPECT_TRUE(programNameMatches("Game.EXE", "game.exe"));
  // On Windows the ".exe" may be left out of the wanted name, and case is ignored beyond ASCII
  // too. Only one ending is dropped: "game.exe.exe" becomes "game.exe", which is still not "game".
  EXPECT_TRUE(programNameMatches("GAME.exe", "game"));
  EXPECT_TRUE(programNameMatches("Ärger.exe", "ärger.exe"));
  EXPECT_FALSE(programNameMatches("game.exe.exe", "game"));
#else
  EXPECT_FALSE(programNameMatches("Game", "game"));
  EXPECT_FALSE(programNameMatches("game.exe", "game"));
#endif
}

TEST(PresenceTest, TheSystemSourceAnswersWithoutFailing) {
  auto presence = newSystemPresence();
  // This process is running: whatever the system, its list names something.
  auto names = presence->programNames();
  ASSERT_TRUE(names.has_value());
  EXPECT_FALSE(names->empty());
  (void)presence->onBattery();
  (void)presence->fullScreen();
  // The idle time may be absent on a system that cannot tell it, so only a value that is present
  // is checked.
  if (auto idle = presence->idleTime()) {
    EXPECT_GE(idle->count(), 0);
  }
}

}  // namespace
}  // namespace inkfold
