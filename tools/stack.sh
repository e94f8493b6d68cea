#!/usr/bin/env bash
# A private PC/SC stack for the end-to-end tests: pcscd with vpcd virtual
# readers, in its own network namespace (only lo up, since vpcd listens on
# every address), and virtual Brevanta cards plugged into those readers.
#
#   tools/stack.sh start                    start pcscd, wait until its readers are listed
#   tools/stack.sh stop                     stop the cards and pcscd this stack started
#   tools/stack.sh exec CMD...              run CMD where cards and PC/SC clients reach the stack
#   tools/stack.sh run CMD...               start, exec CMD, stop (also on failure or signal)
#   tools/stack.sh card start PORT IMAGE [LOG [CARD-OPTION...]]
#                                           insert a virtual card on a vpcd port; returns once
#                                           PC/SC sees it. The card rewrites IMAGE as it changes.
#   tools/stack.sh card stop PORT           remove it; returns once PC/SC sees the reader empty
#   tools/stack.sh pcscd restart [DOWN]     stop pcscd and start a new one in the same namespaces,
#                                           with the same readers, DOWN seconds after the old one
#                                           ended (default 0); the cards in them end with their
#                                           connections (start them again)
#   tools/stack.sh readers                  "PORT<TAB>READER NAME" for every reader
#   tools/stack.sh status                   whether the stack runs
#
# Environment:
#   VPCD_READERS    vpcd entries, 1 to 8 (default 1); each gives two readers, on
#                   ports VPCD_BASE_PORT + 2k and + 2k + 1
#   VPCD_BASE_PORT  first port (default 35963)
#   STACK_DIR       state directory (default /tmp/lumvarin-stack; `run` makes a
#                   fresh one unless it is set)
#   STACK_NETNS     1 (default): own network namespace; 0: host network
#   STACK_PRIVATE   1: own /run/pcscd (clients get PCSCLITE_CSOCK_NAME), 0: the
#                   system path, auto (default): own only when a live pcscd
#                   holds the system path
#   LUMVARIN_BUILD  build directory holding tools/vcard (default <repo>/build)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
self="$root/tools/stack.sh"
build="${LUMVARIN_BUILD:-$root/build}"
vcard="$build/tools/vcard/brevanta-vcard"
vcard_wait="$build/tools/vcard/vcard-wait"
driver=/usr/lib/pcsc/drivers/serial/libifdvpcd.so
run_dir=/run/pcscd

readers_count="${VPCD_READERS:-1}"
base_port="${VPCD_BASE_PORT:-35963}"
netns="${STACK_NETNS:-1}"
private="${STACK_PRIVATE:-auto}"

die() { echo "stack.sh: $*" >&2; exit 1; }
state_dir() { echo "${STACK_DIR:-/tmp/lumvarin-stack}"; }

# True when PID is a live (not zombie) process whose command is NAME.
is_live() {
  local pid="$1" name="$2" stat
  [[ "$pid" =~ ^[0-9]+$ ]] || return 1
  [[ -r /proc/$pid/comm && "$(cat /proc/$pid/comm 2>/dev/null)" == "$name" ]] || return 1
  stat="$(cut -d' ' -f3 /proc/$pid/stat 2>/dev/null || true)"
  [[ -n "$stat" && "$stat" != Z ]]
}

# pcscd's pid file holds "<pid>\n\0".
pidfile_pid() { tr -dc 0-9 <"$1" 2>/dev/null || true; }

# The pid that FILE names when it is a live NAME.
live_pid_from() {
  local file="$1" name="$2" pid
  [[ -f "$file" ]] || return 1
  pid="$(cat "$file")"
  is_live "$pid" "$name" || return 1
  echo "$pid"
}

stack_pid() { live_pid_from "$(state_dir)/pcscd.pid" pcscd; }

# The process that holds the stack's namespaces (its network namespace and
# its own /run/pcscd), so that they, and the socket path clients are given,
# outlive a pcscd that is restarted. Fails when the stack has none (host
# network and the system path).
holder_pid() { live_pid_from "$(state_dir)/holder.pid" sleep; }

# The process whose namespaces clients and cards enter: the holder, or
# pcscd itself on the host's.
ns_pid() { holder_pid || stack_pid; }

# The environment PC/SC clients of this stack need.
client_env() {
  local dir pid; dir="$(state_dir)"; pid="$1"
  echo "STACK_DIR=$dir"
  if [[ "$(cat "$dir/mode")" == private ]]; then
    echo "PCSCLITE_CSOCK_NAME=/proc/$pid/root$run_dir/pcscd.comm"
  fi
}

# Replaces the shell with "$@" in the stack's network namespace (that of
# process PID), with the client environment (env and nsenter exec too: one
# process throughout).
exec_in_stack() {
  local pid="$1"; shift
  local -a env_args
  mapfile -t env_args < <(client_env "$pid")
  # -u first: a socket path inherited from another stack must not leak in.
  if [[ "$(cat "$(state_dir)/netns")" == 1 ]]; then
    exec env -u PCSCLITE_CSOCK_NAME "${env_args[@]}" nsenter --net="/proc/$pid/ns/net" -- "$@"
  else
    exec env -u PCSCLITE_CSOCK_NAME "${env_args[@]}" "$@"
  fi
}

in_stack() { (exec_in_stack "$@"); }

# Removes pcscd's files under /run/pcscd when the pid they name is not a live
# pcscd (a killed pcscd leaves them, and a new one refuses to start while the
# pid file names a live process). Fails when a live pcscd owns them.
clear_stale_run_files() {
  [[ -e "$run_dir/pcscd.pid" ]] || return 0
  local pid; pid="$(pidfile_pid "$run_dir/pcscd.pid")"
  if is_live "$pid" pcscd; then
    return 1
  fi
  rm -f "$run_dir/pcscd.pid" "$run_dir/pcscd.comm"
}

write_config() {
  local dir="$1" k port lib name
  mkdir -p "$dir/conf" "$dir/drivers" "$dir/cards"
  : >"$dir/conf/vpcd"
  : >"$dir/readers"
  for ((k = 0; k < readers_count; k++)); do
    port=$((base_port + 2 * k))
    # The driver keeps its slot state in globals indexed by slot number only,
    # so every further entry loads its own copy (another inode) of it. Reader
    # names are "<FRIENDLYNAME> 00 <slot>", hence a distinct name per entry.
    if ((k == 0)); then
      lib="$driver"; name="Virtual PCD"
    else
      lib="$dir/drivers/libifdvpcd-$k.so"; name="Virtual PCD $((k + 1))"
      cp "$driver" "$lib"
    fi
    printf 'FRIENDLYNAME "%s"\nDEVICENAME   /dev/null:%d\nLIBPATH      %s\nCHANNELID    %d\n\n' \
      "$name" "$port" "$lib" "$port" >>"$dir/conf/vpcd"
    printf '%d\t%s 00 00\n%d\t%s 00 01\n' "$port" "$name" "$((port + 1))" "$name" >>"$dir/readers"
  done
}

# True while PID exists and has not exited (a zombie has).
is_running() {
  local stat
  stat="$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null || true)"
  [[ -n "$stat" && "$stat" != Z ]]
}

# Starts the namespaces' holder for MODE (shared or private) when the stack
# needs one: a sleep in its own network namespace and, in private mode, its
# own mount namespace with a tmpfs on /run/pcscd. Returns once they are set up.
launch_holder() {
  local mode="$1" dir pid i; dir="$(state_dir)"
  rm -f "$dir/holder.pid"
  local setup=""
  [[ "$mode" == private ]] && setup="mkdir -p $run_dir && mount -t tmpfs -o mode=0755 tmpfs $run_dir && "
  [[ "$netns" == 1 ]] && setup+="ip link set lo up && "
  local -a unshare_args=()
  [[ "$netns" == 1 ]] && unshare_args+=(--net)
  [[ "$mode" == private ]] && unshare_args+=(--mount --propagation private)
  ((${#unshare_args[@]})) || return 0
  # unshare and sh both exec, so the background pid is the sleep's; it is a
  # sleep only once the setup before it has run.
  unshare "${unshare_args[@]}" sh -c "${setup}exec sleep infinity" >"$dir/holder.log" 2>&1 </dev/null &
  pid=$!
  for ((i = 0; i < 100; i++)); do
    if is_live "$pid" sleep; then
      echo "$pid" >"$dir/holder.pid"
      return 0
    fi
    is_running "$pid" || break
    sleep 0.02
  done
  sed 's/^/  holder: /' "$dir/holder.log" >&2
  kill -KILL "$pid" 2>/dev/null || true
  return 1
}

# Starts pcscd in the holder's namespaces (or on the host's when there is no
# holder) and waits until it lists every reader. Returns 0 when ready, 1
# when pcscd exited, 2 on timeout.
launch_pcscd() {
  local dir pid holder; dir="$(state_dir)"
  if holder="$(holder_pid)"; then
    local -a enter=()
    [[ "$(cat "$dir/netns")" == 1 ]] && enter+=(--net="/proc/$holder/ns/net")
    [[ "$(cat "$dir/mode")" == private ]] && enter+=(--mount="/proc/$holder/ns/mnt")
    # nsenter execs, so the background pid is pcscd's.
    nsenter "${enter[@]}" -- pcscd -f -c "$dir/conf" >>"$dir/pcscd.log" 2>&1 </dev/null &
  else
    pcscd -f -c "$dir/conf" >>"$dir/pcscd.log" 2>&1 </dev/null &
  fi
  pid=$!
  echo "$pid" >"$dir/pcscd.pid"

  # Ready when pcsc_scan lists every reader (usually within 50 ms).
  local want i listed
  want="$(wc -l <"$dir/readers")"
  for ((i = 0; i < 100; i++)); do
    if ! is_running "$pid"; then
      wait "$pid" 2>/dev/null || true
      rm -f "$dir/pcscd.pid"
      return 1
    fi
    if is_live "$pid" pcscd; then
      listed="$(in_stack "$(ns_pid)" timeout 5 pcsc_scan -r 2>/dev/null | grep -c '^[0-9]*: ' || true)"
      [[ "$listed" == "$want" ]] && return 0
    fi
    sleep 0.05
  done
  return 2
}

# The holder and pcscd for MODE, as launch_pcscd answers (1 also when the
# holder could not be set up).
start_in() {
  local mode="$1" dir; dir="$(state_dir)"
  echo "$mode" >"$dir/mode"
  echo "$netns" >"$dir/netns"
  : >"$dir/pcscd.log"
  launch_holder "$mode" || return 1
  launch_pcscd
}

stop_holder() {
  local dir pid; dir="$(state_dir)"
  if pid="$(holder_pid)"; then
    stop_pid "$pid" sleep
    wait "$pid" 2>/dev/null || true
  fi
  rm -f "$dir/holder.pid"
}

cmd_start() {
  [[ "$readers_count" =~ ^[1-8]$ ]] || die "VPCD_READERS must be 1 to 8 (pcscd serves at most 16 readers)"
  [[ -e "$driver" ]] || die "no vpcd driver at $driver (install vsmartcard-vpcd)"
  local dir pid; dir="$(state_dir)"
  if pid="$(stack_pid)"; then
    die "already running (pcscd pid $pid, $dir)"
  fi
  mkdir -p "$dir"
  rm -rf "$dir/conf" "$dir/drivers" "$dir/cards"
  write_config "$dir"

  local mode
  case "$private" in
    1) mode=private ;;
    0 | auto)
      if clear_stale_run_files; then
        mode=shared
      elif [[ "$private" == auto ]]; then
        mode=private
      else
        die "another pcscd (pid $(pidfile_pid "$run_dir/pcscd.pid")) owns $run_dir; use STACK_PRIVATE=1"
      fi ;;
    *) die "STACK_PRIVATE is 0, 1 or auto" ;;
  esac

  local status=0
  start_in "$mode" || status=$?
  # Another stack may have taken /run/pcscd since the check above.
  if ((status == 1)) && [[ "$mode" == shared && "$private" == auto ]] && grep -q 'Another pcscd' "$dir/pcscd.log"; then
    status=0
    stop_holder
    start_in private || status=$?
  fi
  case "$status" in
    0) ;;
    1) sed 's/^/  pcscd: /' "$dir/pcscd.log" >&2; die "pcscd exited during start" ;;
    *) cmd_stop; die "pcscd did not list $((2 * readers_count)) readers within 5 s (log in $dir/pcscd.log)" ;;
  esac
}

# Sends TERM, then KILL after a grace period, and waits for the process to go.
stop_pid() {
  local pid="$1" name="$2" i
  is_live "$pid" "$name" || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 60; i++)); do
    is_live "$pid" "$name" || return 0
    sleep 0.05
  done
  kill -KILL "$pid" 2>/dev/null || true
  for ((i = 0; i < 20; i++)); do
    is_live "$pid" "$name" || return 0
    sleep 0.05
  done
}

cmd_stop() {
  local dir f pid; dir="$(state_dir)"
  [[ -d "$dir" ]] || return 0
  for f in "$dir"/cards/*.pid; do
    [[ -e "$f" ]] || continue
    stop_pid "$(cat "$f")" brevanta-vcard
    rm -f "$f"
  done
  if [[ -f "$dir/pcscd.pid" ]]; then
    pid="$(cat "$dir/pcscd.pid")"
    stop_pid "$pid" pcscd
    wait "$pid" 2>/dev/null || true
    rm -f "$dir/pcscd.pid"
    if [[ "$(cat "$dir/mode" 2>/dev/null)" == shared ]]; then
      clear_stale_run_files || true
    fi
  fi
  stop_holder
}

# A new pcscd in the stack's namespaces, with the same readers, once the old
# one has gone (and its socket with it: the cards' connections end, so they
# stop). The socket path clients were given stays the same.
cmd_pcscd() {
  [[ "${1:-}" == restart ]] || die "usage: pcscd restart [DOWN]"
  local down="${2:-0}"
  [[ "$down" =~ ^[0-9]+(\.[0-9]+)?$ ]] || die "DOWN is a number of seconds"
  local dir pid holder f status=0; dir="$(state_dir)"
  pid="$(stack_pid)" || die "not running (STACK_DIR=$dir)"
  stop_pid "$pid" pcscd
  wait "$pid" 2>/dev/null || true
  rm -f "$dir/pcscd.pid"
  for f in "$dir"/cards/*.pid; do
    [[ -e "$f" ]] || continue
    stop_pid "$(cat "$f")" brevanta-vcard
    rm -f "$f"
  done
  [[ "$(cat "$dir/mode")" == shared ]] && { clear_stale_run_files || true; }
  # A pcscd that had to be killed leaves its files, and a new one would not
  # start while they name a live process.
  if [[ "$(cat "$dir/mode")" == private ]] && holder="$(holder_pid)"; then
    rm -f "/proc/$holder/root$run_dir/pcscd.comm" "/proc/$holder/root$run_dir/pcscd.pid"
  fi
  # Clients meet no service at all for that long.
  sleep "$down"
  launch_pcscd || status=$?
  case "$status" in
    0) ;;
    1) sed 's/^/  pcscd: /' "$dir/pcscd.log" >&2; die "pcscd exited during restart" ;;
    *) die "pcscd did not list its readers within 5 s after restart (log in $dir/pcscd.log)" ;;
  esac
}

cmd_exec() {
  (($#)) || die "exec needs a command"
  stack_pid >/dev/null || die "not running (STACK_DIR=$(state_dir))"
  exec_in_stack "$(ns_pid)" "$@"
}

cmd_run() {
  (($#)) || die "run needs a command"
  local made=0
  if [[ -z "${STACK_DIR:-}" ]]; then
    STACK_DIR="$(mktemp -d /tmp/lumvarin-stack.XXXXXX)"
    made=1
  fi
  export STACK_DIR
  local child=""
  trap 'cmd_stop' EXIT
  # The command runs in the background so that a signal reaches these traps
  # at once (bash defers traps while a foreground child runs); it is passed
  # on to the command before the stack goes down.
  trap '[[ -n "$child" ]] && kill -TERM "$child" 2>/dev/null; exit 130' INT
  trap '[[ -n "$child" ]] && kill -TERM "$child" 2>/dev/null; exit 143' TERM
  cmd_start
  local status=0
  (cmd_exec "$@") <&0 &
  child=$!
  wait "$child" || status=$?
  child=""
  cmd_stop
  trap - EXIT
  if ((made)); then
    if ((status == 0)); then
      rm -rf "$STACK_DIR"
    else
      echo "stack.sh: command failed ($status); stack logs in $STACK_DIR" >&2
    fi
  fi
  return "$status"
}

reader_for_port() {
  local port="$1" p name
  while IFS=$'\t' read -r p name; do
    if [[ "$p" == "$port" ]]; then
      echo "$name"
      return 0
    fi
  done <"$(state_dir)/readers"
  return 1
}

cmd_card() {
  local action="${1:-}" port="${2:-}"
  [[ "$port" =~ ^[0-9]+$ ]] || die "usage: card start PORT IMAGE [LOG [CARD-OPTION...]] | card stop PORT"
  local dir pid reader; dir="$(state_dir)"
  stack_pid >/dev/null || die "not running (STACK_DIR=$dir)"
  pid="$(ns_pid)"
  reader="$(reader_for_port "$port")" || die "no reader on port $port (see: stack.sh readers)"
  local pidfile="$dir/cards/$port.pid"
  case "$action" in
    start)
      local image="${3:-}" log="${4:-}"
      [[ -f "$image" ]] || die "card image $image not found"
      [[ -x "$vcard" && -x "$vcard_wait" ]] || die "build brevanta-vcard and vcard-wait first ($build)"
      if [[ -f "$pidfile" ]] && is_live "$(cat "$pidfile")" brevanta-vcard; then
        die "a card already runs on port $port"
      fi
      local -a args=(--port "$port" --image "$image")
      [[ -n "$log" ]] && args+=(--log "$log")
      args+=("${@:5}")  # further options of the card
      # nsenter execs, so the background pid is the card's.
      if [[ "$(cat "$dir/netns")" == 1 ]]; then
        nsenter --net="/proc/$pid/ns/net" -- "$vcard" "${args[@]}" >"$dir/cards/$port.out" 2>&1 </dev/null &
      else
        "$vcard" "${args[@]}" >"$dir/cards/$port.out" 2>&1 </dev/null &
      fi
      local card=$! i
      echo "$card" >"$pidfile"
      # Presence shows at pcscd's next poll of the reader (every 400 ms).
      for ((i = 0; i < 25; i++)); do
        in_stack "$pid" "$vcard_wait" "$reader" present 200 2>/dev/null && return 0
        is_live "$card" brevanta-vcard || break
      done
      sed 's/^/  card: /' "$dir/cards/$port.out" >&2
      stop_pid "$card" brevanta-vcard
      rm -f "$pidfile"
      die "PC/SC did not see the card on port $port"
      ;;
    stop)
      [[ -f "$pidfile" ]] || die "no card started on port $port"
      stop_pid "$(cat "$pidfile")" brevanta-vcard
      rm -f "$pidfile"
      in_stack "$pid" "$vcard_wait" "$reader" absent 5000 || die "PC/SC still sees a card on port $port"
      ;;
    *) die "usage: card start PORT IMAGE [LOG [CARD-OPTION...]] | card stop PORT" ;;
  esac
}

case "${1:-}" in
  start) cmd_start ;;
  stop) cmd_stop ;;
  exec) shift; cmd_exec "$@" ;;
  run) shift; cmd_run "$@" ;;
  card) shift; cmd_card "$@" ;;
  pcscd) shift; cmd_pcscd "$@" ;;
  readers)
    [[ -f "$(state_dir)/readers" ]] || die "not running (STACK_DIR=$(state_dir))"
    cat "$(state_dir)/readers" ;;
  status)
    if pid="$(stack_pid)"; then
      echo "running: pcscd pid $pid, $(cat "$(state_dir)/mode") /run/pcscd, STACK_DIR=$(state_dir)"
    else
      echo "not running (STACK_DIR=$(state_dir))"; exit 1
    fi ;;
  *) sed -n '2,/^set -euo/p' "$self" | sed '$d' | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
esac
