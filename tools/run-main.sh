#!/usr/bin/env bash
# Sets the machine up and runs the main job against the built module: a
# private PC/SC stack with one virtual Brevanta card (the default test card)
# in the first reader and an empty second reader, then pkcs11-tool's module
# information and slot list, and a DSTU 4145 sign-and-verify round trip with
# the card's signature key. Everything started is stopped at the end.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/tools/setup.sh" --no-asan
module="$root/build/liblumvarin.so"

work="$(mktemp -d /tmp/lumvarin-main.XXXXXX)"
trap 'rm -rf "$work"' EXIT
# The card rewrites its image, so it runs on a copy.
cp "$root/tests/e2e/cards/default.card" "$work/card"

"$root/tools/stack.sh" run bash -c '
  set -euo pipefail
  "$1/tools/stack.sh" card start "${VPCD_BASE_PORT:-35963}" "$2/card" "$2/card.log"
  timeout 60 pkcs11-tool --module "$3" --show-info
  timeout 60 pkcs11-tool --module "$3" --list-slots
  printf "lumvarin main job\n" > "$2/msg"
  # DSTU 4145 over the GOST 34.311-95 hash of the message (vendor mechanism).
  timeout 60 pkcs11-tool --module "$3" --login --pin 12345678 --sign -m 0x80420032 \
    --input-file "$2/msg" --output-file "$2/sig"
  # --verify exits 0 on a bad signature too: only its verdict text counts.
  verdict="$(timeout 60 pkcs11-tool --module "$3" --login --pin 12345678 --verify \
    -m 0x80420032 --input-file "$2/msg" --signature-file "$2/sig")"
  printf "%s\n" "$verdict"
  grep -q "^Signature is valid" <<<"$verdict" || { echo "run-main: signature did not verify" >&2; exit 1; }
' run-main "$root" "$work" "$module"
