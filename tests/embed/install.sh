#!/usr/bin/env bash
# Installs the build into a fresh prefix and uses it as an embedder would: the
# files are where they belong, the shared library is versioned as a C library
# is (SONAME libvelarix_agent.so.0 and its links) and exports only the C
# interface, the pkg-config file hands out the include folder alone and the
# shared link needs nothing but the library, examples/embed.c builds with
# pkg-config (shared, and static as the README shows it) and with find_package
# (both imported targets), the installed host program finds the library without
# help, and every build runs against the installed super peer on loopback.
#   install.sh BUILD_DIR SOURCE_DIR C_COMPILER [SANITIZER_FLAGS]
set -euo pipefail
build=$1 src=$2 cc=$3 san=${4:-}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAILED: $*"
  [ -s "$work/step.log" ] && tail -n 30 "$work/step.log"
  exit 1
}
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >"$work/step.log" 2>&1 || fail "cmake --install"
for f in include/velarix_agent.h lib/libvelarix_agent.so lib/libvelarix_agent.a lib/pkgconfig/velarix-agent.pc \
  lib/cmake/velarix_agent/velarix_agentConfig.cmake lib/cmake/velarix_agent/velarix_agentConfigVersion.cmake \
  bin/velarix_host bin/super_peer; do
  [ -e "$prefix/$f" ] || fail "$f is not installed"
done
echo "ok: installed"
# libvelarix_agent.so -> libvelarix_agent.so.0 -> the file of this version, whose SONAME is the middle name.
[ "$(readlink "$prefix/lib/libvelarix_agent.so")" = libvelarix_agent.so.0 ] ||
  fail "libvelarix_agent.so does not link to libvelarix_agent.so.0"
real=$(readlink "$prefix/lib/libvelarix_agent.so.0") || fail "libvelarix_agent.so.0 is not a link"
[[ $real =~ ^libvelarix_agent\.so\.0\.[0-9]+\.[0-9]+$ && -f $prefix/lib/$real && ! -L $prefix/lib/$real ]] ||
  fail "libvelarix_agent.so.0 links to '$real', not to libvelarix_agent.so.0.X.Y"
readelf -d "$prefix/lib/$real" | grep -q 'SONAME.*\[libvelarix_agent\.so\.0\]' ||
  fail "the shared library's SONAME is not libvelarix_agent.so.0"
echo "ok: versioned ($real)"
cmake -DLIB="$prefix/lib/libvelarix_agent.so" -P "$src/cmake/check_exports.cmake" >"$work/step.log" 2>&1 ||
  fail "the installed library exports more than velarix_agent_*"
echo "ok: exports"

# The static builds carry no debug information: the archive's would make them huge.
cflags=(-std=c11 -Wall -Wextra -Werror -pthread)
read -ra sanitize <<<"$san"
# Only the installed file: the dependencies' own pkg-config files are not needed.
export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig
unset PKG_CONFIG_PATH
# The file names its folders relative to itself; `dir` prints one as a path without "..".
dir() { (cd "$1" 2>/dev/null && pwd -P); }
out=$(pkg-config --cflags velarix-agent) || fail "pkg-config --cflags without the dependencies' .pc files"
read -ra pc_cflags <<<"$out"
[[ ${#pc_cflags[@]} -eq 1 && ${pc_cflags[0]} == -I* && $(dir "${pc_cflags[0]#-I}") == "$(dir "$prefix/include")" ]] ||
  fail "pkg-config --cflags is '${pc_cflags[*]}', not the include folder alone"
out=$(pkg-config --libs velarix-agent) || fail "pkg-config --libs without the dependencies' .pc files"
read -ra pc_libs <<<"$out"
[[ ${#pc_libs[@]} -eq 2 && ${pc_libs[0]} == -L* && $(dir "${pc_libs[0]#-L}") == "$(dir "$prefix/lib")" &&
  ${pc_libs[1]} == -lvelarix_agent ]] || fail "pkg-config --libs is '${pc_libs[*]}', not the library alone"
[ -z "$(pkg-config --print-requires-private velarix-agent)" ] || fail "the pkg-config file has Requires.private"
"$cc" "${cflags[@]}" "${sanitize[@]}" "$src/examples/embed.c" "${pc_cflags[@]}" "${pc_libs[@]}" \
  -o "$work/pc-shared" >"$work/step.log" 2>&1 || fail "embed.c with pkg-config --libs"
readelf -d "$work/pc-shared" | grep -q 'NEEDED.*\[libvelarix_agent\.so\.0\]' ||
  fail "the pkg-config build does not need libvelarix_agent.so.0"
# Static, as the README links it: the archive by its file name, since -lvelarix_agent would take the shared
# library beside it.
static_link=$(grep -F -- '--static --libs velarix-agent' "$src/README.md" | grep -o "sed '[^']*'" | head -n 1) ||
  fail "the README shows no static link"
out=$(pkg-config --static --libs velarix-agent | eval "$static_link") || fail "pkg-config --static --libs"
read -ra static_libs <<<"$out"
printf '%s\n' "${static_libs[@]}" | grep -qx -- '-l:libvelarix_agent.a' || fail "the README's static link takes no archive"
"$cc" "${cflags[@]}" "${sanitize[@]}" -s "$src/examples/embed.c" "${pc_cflags[@]}" "${static_libs[@]}" \
  -o "$work/pc-static" >"$work/step.log" 2>&1 || fail "embed.c with pkg-config --static --libs"
readelf -d "$work/pc-static" | grep -q 'NEEDED.*libvelarix_agent' && fail "the static build needs the shared library"
echo "ok: pkg-config builds"

cmake -S "$src/tests/embed/consumer" -B "$work/consumer" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_PREFIX_PATH="$prefix" -DEMBED_SOURCE="$src/examples/embed.c" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_FLAGS="$san" -DCMAKE_EXE_LINKER_FLAGS="-s $san" >"$work/step.log" 2>&1 ||
  fail "find_package(velarix_agent)"
cmake --build "$work/consumer" >"$work/step.log" 2>&1 || fail "building against the imported targets"
readelf -d "$work/consumer/embed_static" | grep -q 'NEEDED.*libvelarix_agent' &&
  fail "velarix_agent::velarix_agent_static needs the shared library"
echo "ok: find_package builds"

readelf -d "$work/consumer/embed_shared" | grep -q 'NEEDED.*\[libvelarix_agent\.so\.0\]' ||
  fail "velarix_agent::velarix_agent does not link libvelarix_agent.so.0"

# Everything from the prefix: the build tree's library must not be what runs.
# `loaded PROGRAM` prints the file libvelarix_agent.so.0 of PROGRAM resolves to.
loaded() { readlink -f "$(ldd "$1" | sed -n 's/^\s*libvelarix_agent\.so\.0 => \(\S*\) .*/\1/p')"; }
installed_lib=$(readlink -f "$prefix/lib/libvelarix_agent.so.0")
[ "$(LD_LIBRARY_PATH=$prefix/lib loaded "$work/pc-shared")" = "$installed_lib" ] ||
  fail "the pkg-config build does not load the installed library"
# The installed host program finds the library beside it by itself.
[ "$(unset LD_LIBRARY_PATH; loaded "$prefix/bin/velarix_host")" = "$installed_lib" ] ||
  fail "the installed velarix_host does not find the installed library"
env -u LD_LIBRARY_PATH "$prefix/bin/velarix_host" --help >"$work/step.log" 2>&1 || fail "the installed velarix_host does not run"
echo "ok: the installed velarix_host finds the library"
LD_LIBRARY_PATH=$prefix/lib bash "$src/tests/embed/run_embed.sh" "$prefix/bin/super_peer" "$prefix/bin/velarix_host" \
  "$work/pc-shared" "$work/pc-static" "$work/consumer/embed_shared" "$work/consumer/embed_static"
