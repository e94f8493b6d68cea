#!/usr/bin/env bash
# Sets the machine up and runs the main job against the built module: a
# private PC/SC stack with one virtual Brevanta card (the default test card)
# in the first reader and an empty second reader, then pkcs11-tool's module
# information and slot list. Everything started is stopped at the end.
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
' run-main "$root" "$work" "$module"
