#!/usr/bin/env bash
# Compiles every installed header, each on its own, and the examples with clang 14 against its own standard
# library (libc++), syntax only: the package must not depend on libstdc++ internals or on what only GCC
# accepts. Installs the given build directory into a scratch prefix first, so that exactly the installed
# headers are checked.
#   scripts/check_libcxx.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: scripts/check_libcxx.sh BUILD_DIR}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null

# Errors only: the check is whether the package builds there; warnings are the optimised build's business.
flags=(-std=c++20 -stdlib=libc++ -fsyntax-only -w -isystem /usr/include/eigen3 -I "$prefix/include")
export CLANG_FLAGS="${flags[*]}"
check() {
  # shellcheck disable=SC2086
  clang++-14 $CLANG_FLAGS "$@" || { echo "libc++ check failed: $*" >&2; return 1; }
}
export -f check

headers=$(find "$prefix/include/qel" -name '*.h' | sort)
[ -n "$headers" ] || { echo "no installed headers under $prefix/include/qel" >&2; exit 1; }
# Each header alone, as a translation unit of its own.
printf '%s\n' $headers | xargs -P 4 -I{} bash -c 'check -x c++ -include {} /dev/null'
# The examples, with the examples' own folder for cart.h.
for example in examples/cpp/*.cpp examples/consumer/main.cpp; do
  check -I examples/cpp "$example"
done
echo "libc++: $(printf '%s\n' $headers | wc -l) installed headers and the examples compile"
