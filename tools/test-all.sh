#!/usr/bin/env bash
# Sets the machine up (tools/setup.sh) and runs every test: the unit tests in
# the normal build with the slow cases (the largest RSA keys), the unit tests
# in the sanitizer build, the fuzz targets, then the end-to-end tests inside a
# private pcscd + vpcd stack. Ends with ctest's summary.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/tools/setup.sh"

jobs="$(nproc)"
status=0
# Many test binaries run at once, each with its own OpenMP teams: idle
# threads sleep instead of spinning, so the teams do not starve each other.
export OMP_WAIT_POLICY=PASSIVE
echo "== unit tests and slow cases (normal build)"
# The slow cases (every served RSA size up to 16384 bits) start beside the
# unit tests, so their two minutes overlap the rest.
ctest --test-dir "$root/build" -L '^(unit|slow)$' -j "$jobs" --output-on-failure || status=1
echo "== unit tests (AddressSanitizer + UndefinedBehaviorSanitizer)"
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir "$root/build-asan" -L unit -j "$jobs" --output-on-failure || status=1
echo "== fuzz targets (a few seconds each, seed corpus and regression inputs)"
ctest --test-dir "$root/build-fuzz" -L fuzz -j "$jobs" --output-on-failure || status=1
echo "== end-to-end tests"
if [[ -x "$root/tools/stack.sh" ]]; then
  "$root/tools/stack.sh" run ctest --test-dir "$root/build" -L e2e --output-on-failure || status=1
else
  ctest --test-dir "$root/build" -L e2e --output-on-failure || status=1
fi
exit $status
