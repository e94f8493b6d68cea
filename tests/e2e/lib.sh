# Shared helpers of the shell end-to-end tests. Source it first:
#   source "$(dirname "$0")/lib.sh"
# A test run outside a stack re-runs itself inside a fresh one
# (tools/stack.sh run), so `bash tests/e2e/test_x.sh` works on its own too.
set -euo pipefail

e2e_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
e2e_root="${LUMVARIN_SOURCE:-$(cd "$e2e_dir/../.." && pwd)}"
e2e_stack="$e2e_root/tools/stack.sh"
export LUMVARIN_BUILD="${LUMVARIN_BUILD:-$e2e_root/build}"
export LUMVARIN_MODULE="${LUMVARIN_MODULE:-$LUMVARIN_BUILD/liblumvarin.so}"

if [[ -z "${STACK_DIR:-}" ]] || ! "$e2e_stack" status >/dev/null 2>&1; then
  exec "$e2e_stack" run bash "$0" "$@"
fi

# The default card and the ports of the first two readers.
e2e_default_card="$e2e_dir/cards/default.card"
PORT0="${VPCD_BASE_PORT:-35963}"
PORT1=$((PORT0 + 1))

e2e_tmp="$(mktemp -d /tmp/lumvarin-e2e.XXXXXX)"
e2e_cards=()

e2e_cleanup() {
  local status=$? port
  for port in "${e2e_cards[@]}"; do
    "$e2e_stack" card stop "$port" >/dev/null 2>&1 || true
  done
  if ((status == 0)); then
    rm -rf "$e2e_tmp"
  else
    echo "e2e: failed; card images and logs kept in $e2e_tmp" >&2
  fi
}
trap e2e_cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# expect_eq ACTUAL EXPECTED WHAT
expect_eq() {
  [[ "$1" == "$2" ]] || fail "$3: got '$1', expected '$2'"
}

# The name of the reader on a vpcd port.
reader_of() {
  local port="$1" p name
  while IFS=$'\t' read -r p name; do
    [[ "$p" == "$port" ]] && { echo "$name"; return 0; }
  done < <("$e2e_stack" readers)
  fail "no reader on port $port"
}

card_image() { echo "$e2e_tmp/card-$1.card"; }
card_log() { echo "$e2e_tmp/card-$1.log"; }

# card_insert PORT [TEMPLATE]: a card from a copy of TEMPLATE (default: the
# default card) on PORT; returns once PC/SC sees it. The copy is made only
# at the first insertion on that port, so a card that is removed and
# inserted again keeps what it stored.
card_insert() {
  local port="$1" template="${2:-$e2e_default_card}" image
  image="$(card_image "$port")"
  [[ -f "$image" ]] || cp "$template" "$image"
  "$e2e_stack" card start "$port" "$image" "$(card_log "$port")"
  e2e_cards+=("$port")
}

# card_remove PORT: returns once PC/SC sees the reader empty.
card_remove() {
  "$e2e_stack" card stop "$1"
  local kept=() p
  for p in "${e2e_cards[@]}"; do [[ "$p" == "$1" ]] || kept+=("$p"); done
  e2e_cards=("${kept[@]+"${kept[@]}"}")
}

# The commands a card received, one upper-case hex line each, in order.
card_commands() { sed -n 's/^> //p' "$(card_log "$1")"; }
# The card's log as "command -> response" lines.
card_exchanges() { paste -d' ' <(sed -n 's/^> //p' "$(card_log "$1")") <(sed -n 's/^< /-> /p' "$(card_log "$1")"); }

# apdu READER HEX...: sends the commands in one PC/SC connection (scriptor)
# and prints each response, SW included, as one upper-case hex line.
apdu() {
  local reader="$1"; shift
  local c script=""
  for c in "$@"; do
    c="${c//[[:space:]]/}"
    script+="$(sed 's/../& /g; s/ $//' <<<"$c")"$'\n'
  done
  timeout 20 scriptor -r "$reader" <<<"$script" 2>/dev/null |
    awk '/^< /{ in_r = 1; r = ""; sub(/^< /, "") }
         in_r { line = $0; done = sub(/ : .*$/, "", line); r = r line;
                if (done) { gsub(/ /, "", r); print toupper(r); in_r = 0 } }'
}
