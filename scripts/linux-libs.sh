#!/usr/bin/env bash
# Builds the lean static libcurl (HTTP and HTTPS with OpenSSL) and libarchive (zip with deflate)
# the Linux build links, from the Debian source packages of the installed versions, once, into a
# cache keyed by those versions, the compiler and the recipe. Prints the prefix as its last line.
# Every Linux build type (release, sanitizers, the clang fuzz build) links the same libraries:
# they are plain C built without instrumentation, as the distribution's shared ones were.
#
#   prefix=$(scripts/linux-libs.sh)
#
# INKFOLD_LINUX_LIBS_CACHE (default ~/.cache/inkfold-agent/linux) and JOBS (default: 2 at most)
# change where and how it builds.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
"$root/scripts/deps.sh" >&2
# dpkg-dev brings the tools apt-get source unpacks with.
"$root/scripts/deps.sh" sources >&2

# shellcheck source=third-party-recipe.sh
. "$root/scripts/third-party-recipe.sh"

jobs=${JOBS:-$(($(nproc) < 2 ? $(nproc) : 2))}
cache=${INKFOLD_LINUX_LIBS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/inkfold-agent/linux}
curl_src=$(source_of libcurl4-openssl-dev)
archive_src=$(source_of libarchive-dev)
versions=(
  "$curl_src" "$archive_src"
  "gcc $(dpkg-query -W -f='${Version}' gcc)"
  "openssl $(dpkg-query -W -f='${Version}' libssl-dev)"
  "zlib $(dpkg-query -W -f='${Version}' zlib1g-dev)"
)
recipe_hash=$({ sed -n '/^# ---- recipe ----$/,/^# ---- end of recipe ----$/p' "$0"; cat "$root/scripts/third-party-recipe.sh"; } |
  sha256sum | cut -c1-12)
key=$(printf '%s\n' "${versions[@]}" "$recipe_hash" | sha256sum | cut -c1-16)
prefix="$cache/$key"

# ---- recipe ----
linux_cmake_lib() { # source folder, build folder, options...
  local src=$1 bld=$2
  shift 2
  cmake -S "$src" -B "$bld" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=gcc \
    -DCMAKE_C_FLAGS_RELEASE="-O2 -g0 -DNDEBUG" -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
    -DCMAKE_INSTALL_PREFIX="$prefix.tmp" -DBUILD_SHARED_LIBS=OFF "$@" >"$bld.configure.log" 2>&1 || {
    tail -40 "$bld.configure.log" >&2
    return 1
  }
}

build_linux_libraries() {
  add_deb_src
  work=$(mktemp -d "${TMPDIR:-/tmp}/inkfold-linux-libs.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  # A library finished by an interrupted earlier run is kept (its stamp is in the prefix).
  mkdir -p "$prefix.tmp/include" "$prefix.tmp/lib"
  if [ ! -f "$prefix.tmp/.built-curl" ]; then
  echo "== libcurl (OpenSSL, HTTP and HTTPS only)" >&2
  local curl_dir
  curl_dir=$(fetch_source "$curl_src")
  # The certificate store where Debian's own libcurl looks.
  linux_cmake_lib "$curl_dir" "$work/curl-build" "${lean_curl_options[@]}" -DCURL_USE_OPENSSL=ON \
    -DCURL_CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt -DCURL_CA_PATH=/etc/ssl/certs
  build_lib_target "$work/curl-build" libcurl "$jobs"
  cmake --install "$work/curl-build" >/dev/null
  touch "$prefix.tmp/.built-curl"
  fi

  echo "== libarchive (zip with deflate only)" >&2
  local archive_dir
  archive_dir=$(fetch_source "$archive_src")
  # glibc's iconv costs no library: names in other character sets still convert.
  linux_cmake_lib "$archive_dir" "$work/archive-build" "${lean_archive_options[@]}" -DENABLE_ICONV=ON
  build_lib_target "$work/archive-build" archive_static "$jobs"
  install_archive "$work/archive-build" "$archive_dir" "$prefix.tmp"

  printf '%s\n' "${versions[@]}" >"$prefix.tmp/VERSIONS"
  rm -rf "$prefix"
  mv "$prefix.tmp" "$prefix"
  rm -rf "$work"
  trap - EXIT
}
# ---- end of recipe ----

mkdir -p "$cache"
# One build at a time per cache: a second caller waits and then finds the libraries built.
exec 9>"$cache/.lock"
flock 9
if [ ! -f "$prefix/VERSIONS" ]; then
  start=$(date +%s)
  build_linux_libraries
  echo "== lean libcurl and libarchive built in $(($(date +%s) - start)) s into $prefix" >&2
fi
echo "$prefix"
