#!/usr/bin/env bash
# run_fuzzer.sh FUZZER CORPUS REGRESSIONS SECONDS: runs every regression
# input once, then fuzzes for SECONDS from the seed corpus (new inputs go to
# a scratch copy, never into the repository). A finding fails the test and
# is left in the scratch directory; keep it in REGRESSIONS once fixed.
set -euo pipefail
fuzzer="$(realpath "$1")" corpus="$(realpath -m "$2")" regressions="$(realpath -m "$3")" seconds="$4"
scratch="$(mktemp -d /tmp/lumvarin-fuzz.XXXXXX)"
trap 'status=$?; if ((status == 0)); then rm -rf "$scratch"; else echo "fuzz: inputs in $scratch" >&2; fi' EXIT
if compgen -G "$regressions/*" >/dev/null; then
  "$fuzzer" -runs=0 "$regressions"
fi
mkdir -p "$scratch/corpus"
if compgen -G "$corpus/*" >/dev/null; then cp "$corpus"/* "$scratch/corpus/"; fi
cd "$scratch"
"$fuzzer" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$scratch/" "$scratch/corpus"
