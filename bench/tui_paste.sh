#!/usr/bin/env bash
# The interactive mode after a large paste: `qorvex -i` in a tmux pane of
# 130x30 against the stand-ins, 100 KB of keys pasted, then a marker key (?,
# which opens the help); once the help shows, the flood has been worked
# through and qorvex still runs, and q is sent. Reports, per shape of paste,
# in how many runs qorvex still ran before q (a flood that ends it by itself
# is a fault), and the median and the largest of the runs of the time from
# the paste to the marker shown (the flood worked through; looked at every
# 20 ms) and of the time from q to the end of qorvex (every 5 ms):
#   bracketed    "x" pasted bracketed (tmux paste-buffer -p: one paste event)
#   raw          "x" as keys (the same bytes without the paste markers)
#   ie           "ie" as keys: a view key, then a key that does nothing
#   ri           "ri" as keys: two view keys
#   printable    random printable bytes as keys (seeded; q and ? left out)
#   select-i     w, s and Down (a row selected: not a Windows row, which the
#                large host's stand-ins drop after two samples), then "i" as
#                keys
#   select-down  the same row selected, then "i" and Down as keys
#   select-ik    the same row selected (a container: k refuses it), then "ik"
#                as keys
#   kn           sorted by memory, smallest first, Windows rows hidden, s and
#                Down (a WSL process of the primary distro), k showing the
#                dialog and n closing it, then "kn" as keys
# The scenario is the demo host, or with --large the large host of
# bench/large_host_scenario.py (4,400 processes). Binaries given together are
# run interleaved, run by run, so that the machine's load falls on each alike.
# Each run checks what it measures: the buffer holds 102,400 bytes, qorvex
# showed its first snapshot (and for the select shapes a selected row, for kn
# the dialog) and was running when the paste was sent, and it exited with
# status 0 after q. Otherwise, and when qorvex ended by itself in any run,
# the bench fails (after its report).
# Usage: bash bench/tui_paste.sh [--large] [--shapes "SHAPE..."] [runs [qorvex...]]
#   (builds build/linux first; another qorvex binary, such as an older build,
#   needs the stand-ins beside it)
set -euo pipefail
cd "$(dirname "$0")/.."
large=
shapes="bracketed raw ie ri printable select-i select-down select-ik kn"
while [ $# -gt 0 ]; do
  case $1 in
    --large) large=1; shift ;;
    --shapes) shapes=$2; shift 2 ;;
    *) break ;;
  esac
done
runs=${1:-5}
shift || true
cmake -S . -B build/linux -G Ninja >/dev/null
cmake --build build/linux --target qorvex qorvex_fakes >/dev/null
binaries=("$@")
[ ${#binaries[@]} -gt 0 ] || binaries=("$PWD/build/linux/bin/qorvex")
work=$(mktemp -d)
sock="$work/tmux.sock"
tm() { tmux -S "$sock" "$@"; }
trap 'tm kill-server >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
fail() {
  echo "tui_paste: $*" >&2
  tm capture-pane -p -t 0 >&2 2>/dev/null || true
  exit 1
}

# The scenario, a text that its first snapshot shows and one that a
# container's row shows.
scenario="demo host"
settings=
first="WSLC    container"
container="container"
if [ -n "$large" ]; then
  scenario="large host"
  python3 bench/large_host_scenario.py "$work/large" >/dev/null
  settings="QORVEX_FAKE_SCENARIO=$work/large QORVEX_FAKE_LOG=$work/log"
  first="Windows application"
  container="d-svc"
fi

# The paste buffers, 102,400 bytes each.
head -c 102400 /dev/zero | tr '\0' x > "$work/x"
repeat() { python3 -c 'import sys; t = sys.argv[1]; sys.stdout.write((t * (102400 // len(t) + 1))[:102400])' "$1"; }
repeat ie > "$work/ie"
repeat ri > "$work/ri"
repeat i > "$work/i"
repeat $'i\e[B' > "$work/idown"
repeat ik > "$work/ik"
repeat kn > "$work/kn"
python3 -c '
import random, sys
r = random.Random(42)
sys.stdout.write("".join(c if c not in "q?" else "x" for c in (chr(r.randrange(0x20, 0x7f)) for _ in range(102400))))
' > "$work/printable"
tm -f /dev/null new-session -d -x 130 -y 30 sh
for buffer in x ie ri i idown ik kn printable; do
  tm load-buffer -b "$buffer" "$work/$buffer"
  [ "$(tm show-buffer -b "$buffer" | wc -c)" = 102400 ] || fail "the paste buffer $buffer does not hold 102400 bytes"
done

# A container row of the scenario is selected (shown reversed), or any row.
selected() { tm capture-pane -e -p -t 0 | grep -E $'\e\\[([0-9]+;)*7(;[0-9]+)*m' | grep -qF "$container"; }
selected_any() { tm capture-pane -e -p -t 0 | grep -qE $'\e\\[([0-9]+;)*7(;[0-9]+)*m'; }
shows() { tm capture-pane -p -t 0 | grep -qF -- "$1"; }
# wait_for CONDITION...: retries for up to 5 s.
wait_for() {
  for _ in $(seq 100); do
    if "$@"; then return 0; fi
    sleep 0.05
  done
  "$@"
}
ms_since() { echo $(( ($(date +%s%N) - $1) / 1000000 )); }
help_text="Help (? / Esc close, arrows / Pg scroll)"

# one BINARY SHAPE: prints the milliseconds from the paste to the marker
# shown and from q to the end of qorvex, or "ended" when qorvex ended by
# itself before the marker showed.
one() {
  rm -f "$work/pid" "$work/status"
  # The stand-ins count their calls here: every run starts from the first.
  rm -rf "$work/log"
  mkdir "$work/log"
  local options='' shown=$first
  if [ "$2" = kn ]; then
    options="--sort memory --sort-order asc --hide-windows"
    shown="WSL     process"
  fi
  tm send-keys -t 0 "clear; sh -c 'echo \$\$ > $work/pid; exec env $settings $1 -i $options'; echo \$? > $work/status" Enter
  for _ in $(seq 300); do
    if [ -s "$work/pid" ] && shows "$shown"; then break; fi
    sleep 0.1
  done
  shows "$shown" || fail "$1: no first snapshot"
  local pid buffer
  pid=$(cat "$work/pid")
  case $2 in
    select-*)
      tm send-keys -t 0 w
      wait_for shows "$container" || fail "$1: no container row with the Windows rows hidden"
      tm send-keys -t 0 s Down
      wait_for selected || fail "$1: no row selected after w, s and Down"
      ;;
    kn)
      tm send-keys -t 0 s Down
      wait_for selected_any || fail "$1: no row selected after s and Down"
      tm send-keys -t 0 k
      wait_for shows "Send SIGTERM?" || fail "$1: k shows no dialog for the selected row"
      tm send-keys -t 0 n
      wait_for shows "Termination cancelled" || fail "$1: n does not close the dialog"
      ;;
  esac
  case $2 in
    bracketed | raw) buffer=x ;;
    select-i) buffer=i ;;
    select-down) buffer=idown ;;
    select-ik) buffer=ik ;;
    *) buffer=$2 ;;
  esac
  kill -0 "$pid" 2>/dev/null || fail "$1: qorvex ended before the paste"
  local sent worked
  sent=$(date +%s%N)
  if [ "$2" = bracketed ]; then tm paste-buffer -p -b x -t 0; else tm paste-buffer -b "$buffer" -t 0; fi
  tm send-keys -t 0 '?'
  until shows "$help_text"; do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo ended
      # The rest of the flood went to the shell's line: it is dropped.
      sleep 2
      tm send-keys -t 0 C-u
      return 0
    fi
    [ "$(ms_since "$sent")" -lt 600000 ] || fail "$1: the marker key shows nothing 600 s after the paste"
    sleep 0.02
  done
  worked=$(ms_since "$sent")
  tm send-keys -t 0 q
  sent=$(date +%s%N)
  while kill -0 "$pid" 2>/dev/null; do
    [ "$(ms_since "$sent")" -lt 600000 ] || fail "$1: still running 600 s after q"
    sleep 0.005
  done
  echo "$worked $(ms_since "$sent")"
  for _ in $(seq 100); do
    [ -s "$work/status" ] && break
    sleep 0.05
  done
  [ "$(cat "$work/status" 2>/dev/null)" = 0 ] || fail "$1: exit status $(cat "$work/status" 2>/dev/null)"
}

declare -A worked quit ended
for _ in $(seq "$runs"); do
  for binary in "${binaries[@]}"; do
    for shape in $shapes; do
      got=$(one "$binary" "$shape")
      if [ "$got" = ended ]; then
        ended["$binary $shape"]+="x"
      else
        worked["$binary $shape"]+="${got% *} "
        quit["$binary $shape"]+="${got#* } "
      fi
    done
  done
done
# spread TIMES...: the median and the largest.
spread() {
  [ $# -gt 0 ] || { echo "-"; return; }
  printf '%s\n' "$@" | sort -n | awk '{ t[NR] = $1 } END { printf "median %d ms, max %d ms", t[int((NR + 1) / 2)], t[NR] }'
}
echo "nproc $(nproc), load average $(cut -d' ' -f1-3 /proc/loadavg), $runs runs, $scenario"
faults=0
for binary in "${binaries[@]}"; do
  for shape in $shapes; do
    key="$binary $shape"
    gone=${ended[$key]:-}
    gone=${#gone}
    faults=$((faults + gone))
    # shellcheck disable=SC2086 # one word per time
    echo "$key: still running before q in $((runs - gone)) of $runs runs;" \
      "flood worked through $(spread ${worked[$key]:-}); q to exit $(spread ${quit[$key]:-})"
  done
done
[ "$faults" = 0 ] || fail "qorvex ended by itself in $faults runs"
