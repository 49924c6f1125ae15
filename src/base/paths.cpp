/*
 * Applies Windows path and name rules by scanning the given text alone; no file system is asked
 * and no state is kept. Joining first decides from drive and root whether the value stands by
 * itself. Otherwise it splits the root off the base, resolves the remaining elements on a stack
 * and puts both back together. Shortening measures a name in bytes or UTF-16 units and steps
 * through it by lead byte, so it relies on well-formed UTF-8 for exact results.
 */
#include "base/paths.hpp"

#include "base/safe_names.hpp"

#include <algorithm>
#include <vector>

namespace inkfold {

namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Splits `p` into its prefix that ".." never climbs over (drive and root, a share's
// "\\server\share\", a "\\?\" prefix with its drive) and the remaining text.
std::string_view rootPrefix(std::string_view p) {
  if (p.size() >= 2 && isSeparator(p[0]) && isSeparator(p[1])) {
    // "\\?\C:\..." and "\\.\C:\...": the prefix with the drive and its root.
    if (p.size() >= 4 && (p[2] == '?' || p[2] == '.') && isSeparator(p[3])) {
      std::string_view rest = p.substr(4);
      size_t n = 4;
      // The drive adds two characters and its separator one: `\\?\C:\x` has a prefix of 7.
      if (hasDrivePrefix(rest)) n += 2 + (rest.size() > 2 && isSeparator(rest[2]) ? 1 : 0);
      return p.substr(0, n);
    }
    // "\\server\share\".
    size_t server = 2;
    while (server < p.size() && !isSeparator(p[server])) ++server;
    size_t share = server + 1;
    while (share < p.size() && !isSeparator(p[share])) ++share;
    return p.substr(0, std::min(p.size(), share + 1));
  }
  if (hasDrivePrefix(p)) return p.substr(0, p.size() > 2 && isSeparator(p[2]) ? 3 : 2);
  if (!p.empty() && isSeparator(p[0])) return p.substr(0, 1);
  return p.substr(0, 0);
}

std::string backslashed(std::string_view p) {
  std::string out(p);
  for (auto& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

}  // namespace

bool isAbsoluteWindowsPath(std::string_view p) {
  if (p.size() >= 3 && hasDrivePrefix(p) && isSeparator(p[2])) return true;
  return p.size() >= 2 && isSeparator(p[0]) && isSeparator(p[1]);
}

std::string joinWindowsPath(std::string_view base, std::string_view value) {
  if (isAbsoluteWindowsPath(value)) return std::string(value);
  if (hasDrivePrefix(value)) {
    if (!hasDrivePrefix(base) || lower(base[0]) != lower(value[0])) return std::string(value);
    // Same drive as the base, so only the letter and colon go: "c:jobs" under "C:\work" becomes
    // "C:\work\jobs".
    value.remove_prefix(2);
  }
  while (!value.empty() && isSeparator(value.front())) value.remove_prefix(1);

  std::string_view prefix = rootPrefix(base);
  std::string head = backslashed(prefix);
  // `parts` holds views into this string, so it must not change once splitting starts.
  std::string text(base.substr(prefix.size()));
  text += '\\';
  text += value;
  std::vector<std::string_view> parts;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t end = 0;
    while (end < rest.size() && !isSeparator(rest[end])) ++end;
    std::string_view part = rest.substr(0, end);
    rest.remove_prefix(std::min(rest.size(), end + 1));
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels the element before it, but not an earlier ".." kept for lack of a root: "a"
      // with "..\..\b" gives "..\b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (!head.empty()) continue;  // nothing above a root
    }
    parts.push_back(part);
  }
  std::string out = head;
  // A bare drive gets no separator, since "C:\x" would mean the root instead of the drive's
  // current folder.
  if (!out.empty() && !isSeparator(out.back()) && !(out.size() == 2 && hasDrivePrefix(out)) && !parts.empty()) {
    out += '\\';  // a share written without its trailing separator
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '\\';
    out += parts[i];
  }
  if (out.empty()) out.push_back('.');
  return out;
}

std::size_t utf16Length(std::string_view utf8) {
  std::size_t units = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

std::string fitFileName(std::string_view name, std::size_t limit, bool utf16) {
  auto size = [&](std::string_view s) { return utf16 ? utf16Length(s) : s.size(); };
  if (size(name) <= limit) return std::string(name);
  std::string_view ext;
  if (size_t dot = name.rfind('.'); dot != std::string_view::npos && dot > 0 && name.size() - dot <= 16) {
    ext = name.substr(dot);
  }
  // An extension that would fill the limit is given up, which also keeps the subtraction below
  // from going under zero.
  if (size(ext) >= limit) ext = {};
  // "report.pdf" with a limit of 8 bytes leaves 4 for the stem and becomes "repo.pdf".
  std::string_view stem = name.substr(0, name.size() - ext.size());
  const std::size_t room = limit - size(ext);
  std::size_t used = 0, cut = 0;
  while (cut < stem.size()) {
    unsigned char c = static_cast<unsigned char>(stem[cut]);
    std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // A sequence cut off at the end must not carry `cut` past the stem.
    len = std::min(len, stem.size() - cut);
    std::size_t cost = utf16 ? (len == 4 ? 2 : 1) : len;
    if (used + cost > room) break;
    used += cost;
    cut += len;
  }
  std::string out(stem.substr(0, cut));
  out += ext;
  return out;
}

bool isWindowsDeviceName(std::string_view name) {
  // Only the part before the first dot counts, so "nul.tar.gz" matches.
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  std::string upper(stem);
  for (auto& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" || upper == "CONIN$" ||
      upper == "CONOUT$") {
    return true;
  }
  // COM1 to COM9 match; "COM0" and "COM10" do not.
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
         upper[3] <= '9';
}

}  // namespace inkfold
