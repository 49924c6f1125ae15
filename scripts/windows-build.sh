#!/usr/bin/env bash
# Cross-builds the Windows executable (build-win/inkfold-agent.exe), its test binary and the tools
# with MinGW-w64. The third-party libraries are built from the Debian source packages of the very
# versions the Linux build uses, once, into a cache keyed by those versions.
#
#   scripts/windows-build.sh [extra CMake options]
#
# BUILD_DIR (default build-win), INKFOLD_MINGW_CACHE (default ~/.cache/inkfold-agent/mingw) and
# JOBS (default: 2 at most) change where and how it builds; BUILD_TARGETS (names separated by
# blanks) builds only those.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
"$root/scripts/deps.sh"
"$root/scripts/deps.sh" windows

build_dir=${BUILD_DIR:-build-win}
jobs=${JOBS:-$(($(nproc) < 2 ? $(nproc) : 2))}
cache=${INKFOLD_MINGW_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/inkfold-agent/mingw}
triplet=x86_64-w64-mingw32
toolchain="$root/cmake/mingw-w64.cmake"

# The lean libcurl and libarchive recipe shared with the Linux build.
# shellcheck source=third-party-recipe.sh
. "$root/scripts/third-party-recipe.sh"

# Source package and version behind each installed Linux -dev package the Windows build mirrors.
curl_src=$(source_of libcurl4-openssl-dev)
yaml_src=$(source_of libyaml-cpp-dev)
archive_src=$(source_of libarchive-dev)
httplib_src=$(source_of libcpp-httplib-dev)
gtest_src=$(source_of libgtest-dev)
# libsodium: Ed25519 signatures of releases (BCrypt has none); the Linux build uses libcrypto.
sodium_src=$(source_of libsodium-dev)
compiler=$(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-posix)
zlib=$(dpkg-query -W -f='${Version}' libz-mingw-w64-dev)

# The key covers the versions and this script's recipe, so a changed flag rebuilds the libraries.
recipe_hash=$({ sed -n '/^# ---- recipe ----$/,/^# ---- end of recipe ----$/p' "$0"; cat "$root/scripts/third-party-recipe.sh"; } |
  sha256sum | cut -c1-12)
key=$(printf '%s\n' "$curl_src" "$yaml_src" "$archive_src" "$httplib_src" "$gtest_src" "$sodium_src" "$compiler" "$zlib" \
  "$recipe_hash" |
  sha256sum | cut -c1-16)
prefix="$cache/$key"

# ---- recipe ----
third_party_flags=(-O2 -g0)

cmake_lib() { # name, source folder, build folder, options...
  local name=$1 src=$2 bld=$3
  shift 3
  # Configure checks run one compile each, slowly under MinGW: results recorded earlier with the
  # very same compiler seed the cache (INKFOLD_RECORD_CHECKS=1 records them into cmake/mingw-checks).
  local seed=() checks="$root/cmake/mingw-checks/$name.cmake"
  if [ -f "$checks" ] && grep -qxF "# compiler: $compiler" "$checks"; then seed=(-C "$checks"); fi
  cmake "${seed[@]}" -S "$src" -B "$bld" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS_RELEASE="${third_party_flags[*]} -DNDEBUG" \
    -DCMAKE_CXX_FLAGS_RELEASE="${third_party_flags[*]} -DNDEBUG" \
    -DCMAKE_INSTALL_PREFIX="$prefix.tmp" -DBUILD_SHARED_LIBS=OFF -DZLIB_USE_STATIC_LIBS=ON "$@" \
    >"$bld.configure.log" 2>&1 || {
    tail -40 "$bld.configure.log" >&2
    return 1
  }
  if [ "${INKFOLD_RECORD_CHECKS:-0}" = 1 ]; then
    {
      echo "# Results of $name's configure checks with Debian's MinGW-w64, recorded by"
      echo "# scripts/windows-build.sh (INKFOLD_RECORD_CHECKS=1); used only with that compiler version."
      echo "# compiler: $compiler"
      # (a library with no checks of its own records none: grep finding nothing is no failure)
      { grep -E '^[A-Z0-9_]+:INTERNAL=' "$bld/CMakeCache.txt" || true; } | { grep -vE '^(CMAKE_|_)' || true; } |
        { grep -v / || true; } | sed -E 's/^([A-Z0-9_]+):INTERNAL=(.*)$/set(\1 "\2" CACHE INTERNAL "")/'
    } >"$checks"
  fi
}

build_libraries() {
  add_deb_src
  work=$(mktemp -d "${TMPDIR:-/tmp}/inkfold-mingw.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  # A library finished by an interrupted earlier run is kept (its stamp is in the prefix).
  mkdir -p "$prefix.tmp/include" "$prefix.tmp/lib"
  done_with() { [ -f "$prefix.tmp/.built-$1" ]; }
  mark_done() { touch "$prefix.tmp/.built-$1"; }

  if ! done_with curl; then
  echo "== libcurl (Schannel, HTTP and HTTPS only)"
  local curl_dir
  curl_dir=$(fetch_source "$curl_src")
  cmake_lib curl "$curl_dir" "$work/curl-build" "${lean_curl_options[@]}" \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none
  cmake --build "$work/curl-build" -j "$jobs" --target libcurl >"$work/curl-build.log" 2>&1 ||
    { tail -40 "$work/curl-build.log" >&2; return 1; }
  cmake --install "$work/curl-build" >/dev/null
  mark_done curl
  fi

  if ! done_with yaml-cpp; then
  echo "== yaml-cpp"
  local yaml_dir
  yaml_dir=$(fetch_source "$yaml_src")
  cmake_lib yaml-cpp "$yaml_dir" "$work/yaml-build" -DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF \
    -DYAML_CPP_BUILD_CONTRIB=OFF -DYAML_BUILD_SHARED_LIBS=OFF
  cmake --build "$work/yaml-build" -j "$jobs" >"$work/yaml-build.log" 2>&1 ||
    { tail -40 "$work/yaml-build.log" >&2; return 1; }
  cmake --install "$work/yaml-build" >/dev/null
  mark_done yaml-cpp
  fi

  if ! done_with libarchive; then
  echo "== libarchive (zip writer with deflate only)"
  local archive_dir
  archive_dir=$(fetch_source "$archive_src")
  cmake_lib libarchive "$archive_dir" "$work/archive-build" "${lean_archive_options[@]}" -DENABLE_ICONV=OFF
  build_lib_target "$work/archive-build" archive_static "$jobs"
  install_archive "$work/archive-build" "$archive_dir" "$prefix.tmp"
  mark_done libarchive
  fi

  if ! done_with httplib; then
  echo "== cpp-httplib (the single header)"
  local httplib_dir
  httplib_dir=$(fetch_source "$httplib_src")
  cp "$httplib_dir/httplib.h" "$prefix.tmp/include/httplib.h"
  mark_done httplib
  fi

  if ! done_with libsodium; then
  echo "== libsodium (the minimal library: Ed25519 signatures and what they need)"
  local sodium_dir sodium_start=$SECONDS
  sodium_dir=$(fetch_source "$sodium_src")
  # Debian's source package has no generated configure script: autoreconf makes it, as its rules do.
  (cd "$sodium_dir" && autoreconf -fi && ./configure --host="$triplet" CC="$triplet-gcc-posix" \
    CFLAGS="${third_party_flags[*]}" --prefix="$prefix.tmp" --enable-minimal --disable-shared --enable-static \
    --disable-dependency-tracking --disable-ssp) >"$work/sodium-configure.log" 2>&1 ||
    { tail -40 "$work/sodium-configure.log" >&2; return 1; }
  # Only the library: no tests, no documentation.
  (make -C "$sodium_dir/src/libsodium" -j "$jobs" && make -C "$sodium_dir/src/libsodium" install) \
    >"$work/sodium-build.log" 2>&1 || { tail -40 "$work/sodium-build.log" >&2; return 1; }
  echo "   (libsodium: $((SECONDS - sodium_start)) s)"
  mark_done libsodium
  fi

  if ! done_with googletest; then
  echo "== GoogleTest (from the sources libgtest-dev installs)"
  cmake_lib googletest /usr/src/googletest "$work/gtest-build" -DINSTALL_GTEST=ON -Dgtest_disable_pthreads=OFF
  cmake --build "$work/gtest-build" -j "$jobs" >"$work/gtest-build.log" 2>&1 ||
    { tail -40 "$work/gtest-build.log" >&2; return 1; }
  cmake --install "$work/gtest-build" >/dev/null
  mark_done googletest
  fi

  printf '%s\n' "$curl_src" "$yaml_src" "$archive_src" "$httplib_src" "$gtest_src" "$sodium_src" \
    "mingw-w64 g++ $compiler" "zlib $zlib" >"$prefix.tmp/VERSIONS"
  rm -rf "$prefix"
  mv "$prefix.tmp" "$prefix"
  rm -rf "$work"
  trap - EXIT
}
# ---- end of recipe ----

if [ ! -f "$prefix/VERSIONS" ]; then
  mkdir -p "$cache"
  start=$(date +%s)
  build_libraries
  echo "== third-party libraries built in $(($(date +%s) - start)) s into $prefix"
else
  echo "== third-party libraries from the cache: $prefix"
fi

# nlohmann/json is headers only: the installed ones serve as they are.
ln -sfn /usr/include/nlohmann "$prefix/include/nlohmann"

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
start=$(date +%s)
# Narrow text must not become a path (or a path narrow text) on Windows: a few seconds of grep.
"$root/scripts/check-narrow-paths.sh"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DINKFOLD_MINGW_PREFIX="$prefix" \
  -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE:-Release} -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" "${launcher[@]}" "$@" >/dev/null
targets=()
for t in ${BUILD_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$build_dir" -j "$jobs" "${targets[@]}"
echo "== Windows build done in $(($(date +%s) - start)) s: $build_dir/inkfold-agent.exe"
