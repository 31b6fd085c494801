#!/usr/bin/env bash
# Builds and runs the search and find benchmark against rg and fd on a copy of /usr/include and /usr/share
# (made once, about 1.4 GB), or on the tree given as the first argument.
set -euo pipefail
cd "$(dirname "$0")/.."
tree=${1:-${TMPDIR:-/tmp}/qel-search-bench/tree}
if [ ! -d "$tree" ]; then
  echo "search_bench: copying /usr/include and /usr/share to $tree"
  mkdir -p "$tree.partial"
  cp -a /usr/include /usr/share "$tree.partial/"
  mv "$tree.partial" "$tree"
fi
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j4 --target search_bench >/dev/null
build/bench/search_bench "$tree" "${2:-5}"
