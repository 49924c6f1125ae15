#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tools need, when any is missing.
# `deps.sh fuzz` installs the fuzzing extras (clang with libFuzzer) as well.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config ccache git ca-certificates
  libcurl4-openssl-dev libcpp-httplib-dev nlohmann-json3-dev libyaml-cpp-dev libarchive-dev libssl-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  poppler-utils curl openssl procps iproute2 util-linux
  chromium
)
if [ "${1:-}" = fuzz ]; then
  # clang 16 is the first of Debian 12's that takes libstdc++ 12's <expected> (see CMakeLists.txt).
  # llvm-16 brings the symbolizer that names the functions in a finding's stack trace.
  packages+=(clang-16 libclang-rt-16-dev llvm-16)
fi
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
