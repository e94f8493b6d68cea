#!/usr/bin/env bash
# Sets up a Debian 12 machine for lumvarin (idempotent): installs the packages
# of tools/packages.txt that are missing, then configures and builds the
# normal build (build/), the sanitizer build (build-asan/) and the fuzz
# targets, built with clang 14 (build-fuzz/).
#   tools/setup.sh [--no-asan]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

mapfile -t packages < <(grep -v '^\s*#' "$root/tools/packages.txt" | sed '/^\s*$/d')
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""; [[ $(id -u) -eq 0 ]] || sudo="sudo"
  echo "installing: ${missing[*]}"
  $sudo apt-get update -q </dev/null
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
fi

# One compile of the heavier template units takes up to 1.5 GB: as many
# jobs as the cores, but no more than the free memory holds.
jobs="$(nproc)"
mem_jobs=$(( $(awk '/^MemAvailable:/ {print $2}' /proc/meminfo) / (1600 * 1024) ))
(( mem_jobs < jobs )) && jobs=$(( mem_jobs > 0 ? mem_jobs : 1 ))
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" -j "$jobs"
if [[ "${1:-}" != "--no-asan" ]]; then
  cmake -S "$root" -B "$root/build-asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DLUMVARIN_SANITIZE=ON -DLUMVARIN_BENCH=OFF >/dev/null
  cmake --build "$root/build-asan" -j "$jobs"
fi
if [[ "${1:-}" != "--no-asan" ]]; then
  CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$root/build-fuzz" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMVARIN_FUZZ=ON -DLUMVARIN_TESTS=OFF \
    -DLUMVARIN_BENCH=OFF >/dev/null
  cmake --build "$root/build-fuzz" -j "$jobs"
fi
