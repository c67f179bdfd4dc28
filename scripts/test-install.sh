#!/usr/bin/env bash
# Installs the release build into a scratch prefix and builds two outside consumers against it:
# a CMake project through find_package(OvryCore) and a Makefile through pkg-config.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
prefix="$root/build/install-check/prefix"
rm -rf "$root/build/install-check"
cmake --install "$root/build/release" --prefix "$prefix" >/dev/null

cmake -S "$root/tests/consumer" -B "$root/build/install-check/cmake" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$root/build/install-check/cmake" >/dev/null
"$root/build/install-check/cmake/consumer"

PKG_CONFIG_PATH="$prefix/lib/pkgconfig" make -s -C "$root/tests/consumer" \
  OUT="$root/build/install-check/consumer-pc"
"$root/build/install-check/consumer-pc"
echo "install check: find_package and pkg-config consumers built and ran"
