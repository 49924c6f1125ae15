#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tools need, when any is missing.
# `deps.sh fuzz` installs the fuzzing extras (clang with libFuzzer) as well; `deps.sh windows`
# installs the extras of the Windows cross build and its Wine tests instead; `deps.sh sources`
# only the tools that fetch and unpack Debian source packages (for scripts/linux-libs.sh).
set -euo pipefail
base=(
  build-essential cmake ninja-build pkg-config ccache git ca-certificates
  libcurl4-openssl-dev libcpp-httplib-dev nlohmann-json3-dev libyaml-cpp-dev libarchive-dev libssl-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  poppler-utils curl openssl procps iproute2 util-linux
  chromium
)
case "${1:-}" in
  "")
    packages=("${base[@]}")
    ;;
  fuzz)
    # clang 16 is the first of Debian 12's that takes libstdc++ 12's <expected> (see CMakeLists.txt).
    # llvm-16 brings the symbolizer that names the functions in a finding's stack trace.
    packages=("${base[@]}" clang-16 libclang-rt-16-dev llvm-16)
    ;;
  sources)
    packages=(dpkg-dev)
    ;;
  windows)
    # MinGW-w64 with the posix thread model (std::thread, std::jthread), its zlib, the tools that
    # fetch and unpack Debian source packages (autoreconf's too, for libsodium's; libsodium-dev
    # names the version to cross-build), and what runs and photographs the result: Wine, a
    # virtual X server, a CJK font for the Chinese menu, a pointer driver and a screen grabber.
    packages=(
      g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix libz-mingw-w64-dev
      dpkg-dev cmake ninja-build autoconf automake libtool libsodium-dev
      wine wine64 xvfb xauth fonts-wqy-microhei xdotool imagemagick
    )
    ;;
  *)
    echo "usage: $0 [fuzz|windows|sources]" >&2
    exit 2
    ;;
esac
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
# Node.js for the development pool (tools/dev-coordinator). Checked by command, since a Node.js
# from another source brings its own npm and conflicts with Debian's npm package.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "Installing: nodejs npm"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends nodejs npm
fi
