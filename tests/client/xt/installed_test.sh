#!/usr/bin/env bash
# Installs the build into a scratch prefix, then builds the C program on
# libzpXt against the installed tree only: with the flags pkg-config gives
# for zephyl-xt (the shared library), and with libzpXt.a alone. Runs both.
#   installed_test.sh CMAKE BUILD_DIR PROGRAM_SOURCE
set -euo pipefail
cmake=$1
build=$2
source=$3
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
"$cmake" --install "$build" --prefix "$prefix" >/dev/null
pc=$(find "$prefix" -name zephyl-xt.pc)
[[ -n $pc ]] || { echo "zephyl-xt.pc was not installed"; exit 1; }
libdir=$(dirname "$(dirname "$pc")")
[[ -f $libdir/libzpXt.a ]] || { echo "libzpXt.a was not installed"; exit 1; }
flags=(-std=c11 -Wall -Wextra -Werror)

PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --cflags --libs zephyl-xt >"$prefix/flags"
read -ra shared <"$prefix/flags"
cc "${flags[@]}" "$source" -o "$prefix/shared" "${shared[@]}"
LD_LIBRARY_PATH=$libdir "$prefix/shared"

cc "${flags[@]}" -I"$prefix/include" "$source" -o "$prefix/static" "$libdir/libzpXt.a" \
  -lXt -lX11 -lstdc++ -lm
"$prefix/static"
echo "installed libzpXt: shared and static programs ran"
