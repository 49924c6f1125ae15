// Linux's presence answers read from /proc and the power-supply class in sysfs. Plain file
// reading, so any host can test them on a folder tree of its own.
#include <fstream>
#include <iterator>
#include <system_error>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "platform/presence.hpp"

namespace inkfold {

namespace {

// The first line of a small file, without surrounding white space; empty when it cannot be read.
std::string firstLine(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  return std::string(trimSpace(line));
}

// The last element of a "/"-separated text.
std::string lastElement(std::string_view text) {
  auto slash = text.rfind('/');
  return std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

bool allDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The executable's file name of one process: the "exe" link ("(deleted)" dropped), else the
// command line's first word.
std::string executableName(const std::filesystem::path& dir) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(dir / "exe", ec);
  if (!ec) {
    std::string name = pathToUtf8(target.filename());
    constexpr std::string_view kDeleted = " (deleted)";
    if (name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
    return name;
  }
  std::ifstream in(dir / "cmdline", std::ios::binary);
  std::string first;
  if (!in || !std::getline(in, first, '\0')) return {};
  return lastElement(first);
}

}  // namespace

std::optional<bool> onBatteryFromPowerSupplies(const std::filesystem::path& powerSupplyDir) {
  std::error_code ec;
  bool discharging = false;
  bool mainsOnline = false;
  for (std::filesystem::directory_iterator it(powerSupplyDir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto dir = it->path();
    const std::string type = firstLine(dir / "type");
    if (type == "Mains" && firstLine(dir / "online") == "1") mainsOnline = true;
    // A wireless mouse's or headset's battery ("scope" Device) says nothing of the PC's power.
    if (type == "Battery" && firstLine(dir / "scope") != "Device" && firstLine(dir / "status") == "Discharging") {
      discharging = true;
    }
  }
  return discharging && !mainsOnline;
}

std::vector<std::string> programNamesFromProc(const std::filesystem::path& procDir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(procDir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto dir = it->path();
    if (!allDigits(pathToUtf8(dir.filename()))) continue;
    std::string comm = firstLine(dir / "comm");
    std::string exe = executableName(dir);
    if (!comm.empty()) names.push_back(comm);
    if (!exe.empty() && exe != comm) names.push_back(std::move(exe));
  }
  return names;
}

}  // namespace inkfold
