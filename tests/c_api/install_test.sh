#!/bin/sh
# Installs the build into a temporary prefix and builds a user's C programs
# against it with pkg-config, as a user would; runs them (one with a real
# session against the installed zpd) and checks what they print. Usage: install_test.sh BUILD_DIR SOURCE_DIR C_COMPILER
set -eu
build=$1 src=$2 cc=$3
prefix=$(mktemp -d /tmp/zephyl-install.XXXXXX)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null

fail() { echo "install_test: $*" >&2; exit 1; }
[ -z "$(find "$prefix/include" -type f ! -path "$prefix/include/zephyl/*.h")" ] ||
  fail "files other than public headers under include/"
pc=$(find "$prefix" -name zephyl.pc)
[ -n "$pc" ] || fail "no zephyl.pc"
PKG_CONFIG_PATH=$(dirname "$pc")
export PKG_CONFIG_PATH

"$cc" -std=c99 -Wall -Wextra -Werror -o "$prefix/hello" "$src/hello.c" \
  $(pkg-config --cflags --libs zephyl)
out=$("$prefix/hello")
expected='{ ADV_CLASS="WARN" ADV_SOURCE="APP" ADV_NAME="HELLO"}
The demon is not connected
timer kind 2'
[ "$out" = "$expected" ] || fail "hello printed: $out"
# The same program with a real session against the installed daemon.
out=$(python3 "$src/with_zpd.py" "$prefix/bin/zpd" "$prefix/hello" "{spec}" "{service}") ||
  fail "hello's session failed: $out"
[ "$out" = "$expected
session opened
received \"hello\" on HELLO.SELF" ] || fail "hello's session printed: $out"

"$cc" -std=c99 -Wall -Wextra -Werror -o "$prefix/hello_cst" "$src/hello_cst.c" \
  $(pkg-config --cflags --libs zephyl-cst)
out=$(LD_LIBRARY_PATH=$(pkg-config --variable=libdir zephyl-cst) "$prefix/hello_cst")
[ "$out" = "7 The specified subject is not valid" ] || fail "hello_cst printed: $out"
# The same program through the CMake package.
user=$prefix/user
mkdir -p "$user"
cp "$src/hello.c" "$user/"
cp "$src/CMakeLists.user.txt" "$user/CMakeLists.txt"
CC=$cc cmake -S "$user" -B "$user/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null ||
  fail "find_package(Zephyl) failed"
cmake --build "$user/build" >/dev/null || fail "the CMake user's build failed"
out=$("$user/build/hello")
[ "$out" = "$expected" ] || fail "hello (CMake) printed: $out"
echo "install_test: headers, libraries, pkg-config files and the CMake package work from $prefix"
