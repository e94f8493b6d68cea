#!/usr/bin/env bash
# Sets the machine up and runs the main job against the built module.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/tools/setup.sh" --no-asan
module="$root/build/liblumvarin.so"
pkcs11-tool --module "$module" --show-info
pkcs11-tool --module "$module" --list-slots
