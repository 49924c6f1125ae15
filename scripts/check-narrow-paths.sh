#!/usr/bin/env bash
# Fails when the agent's sources cross between narrow text and file system paths other than
# through pathFromUtf8/pathToUtf8 (src/base/paths.hpp): on Windows path::string() fails or
# garbles names outside the ANSI code page, and a path built from a std::string reads its
# UTF-8 bytes in that code page. Joins (path / text, +=, /=) are stopped by the compiler
# (src/base/narrow_path_guard.hpp); this covers what an overload cannot: the narrow accessors and
# explicit constructions from a text. POSIX-only sources (and the Linux-only transfer benchmark)
# are left out, since there a name is its bytes;
# a line that builds a path from wide text says so with "// wide text".
set -euo pipefail
cd "$(dirname "$0")/.."
found=$(grep -rnE --include='*.cpp' --include='*.hpp' \
  -e '\.(generic_)?string\(\)' \
  -e '(std::filesystem|fs)::path\(' \
  -e '(std::filesystem|fs)::u8path\(' \
  src tools |
  grep -v -e '^src/platform/posix/' -e '^tools/transfer-bench/' -e '^src/base/paths\.hpp:' -e '// wide text' |
  grep -vE '(std::filesystem|fs)::path\((u8"|L"|"[^"]*"\)|\)|std::u8string|pathFromUtf8)' |
  grep -vE '^[^:]+:[0-9]+:\s*//' || true)
if [ -n "$found" ]; then
  echo "narrow text crosses into or out of a path; use pathFromUtf8/pathToUtf8 (src/base/paths.hpp):" >&2
  echo "$found" >&2
  exit 1
fi
