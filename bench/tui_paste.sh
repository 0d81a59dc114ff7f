#!/usr/bin/env bash
# The interactive mode after a large paste: `qorvex -i` in a tmux pane of
# 130x30 against the stand-ins, 100 KB of keys pasted, then q; reports the
# time from q to the end of qorvex (looked at every 5 ms) as the median and
# the largest of the runs, per shape of paste:
#   bracketed  "x" pasted bracketed (tmux paste-buffer -p: one paste event)
#   raw        "x" as keys (the same bytes without the paste markers)
#   ie         "ie" as keys: a view key, then a key that does nothing
#   ri         "ri" as keys: two view keys
#   printable  random printable bytes as keys (seeded; q left out)
#   select-i   w, s and Down (a row selected: not a Windows row, which the
#              large host's stand-ins drop after two samples), then "i" as keys
# The scenario is the demo host, or with --large the large host of
# bench/large_host_scenario.py (4,400 processes). Binaries given together are
# run interleaved, run by run, so that the machine's load falls on each alike.
# Each run checks what it measures: the buffer holds 102,400 bytes, qorvex
# showed its first snapshot (and for select-i a selected row) and was still
# running when q was sent, and it exited with status 0. Otherwise the bench
# fails.
# Usage: bash bench/tui_paste.sh [--large] [--shapes "SHAPE..."] [runs [qorvex...]]
#   (builds build/linux first; another qorvex binary, such as an older build,
#   needs the stand-ins beside it)
set -euo pipefail
cd "$(dirname "$0")/.."
large=
shapes="bracketed raw ie ri printable select-i"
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
python3 -c '
import random, sys
r = random.Random(42)
sys.stdout.write("".join(c if c != "q" else "x" for c in (chr(r.randrange(0x20, 0x7f)) for _ in range(102400))))
' > "$work/printable"
tm -f /dev/null new-session -d -x 130 -y 30 sh
for buffer in x ie ri i printable; do
  tm load-buffer -b "$buffer" "$work/$buffer"
  [ "$(tm show-buffer -b "$buffer" | wc -c)" = 102400 ] || fail "the paste buffer $buffer does not hold 102400 bytes"
done

# A container row of the scenario is selected (shown reversed).
selected() { tm capture-pane -e -p -t 0 | grep -E $'\e\\[([0-9]+;)*7(;[0-9]+)*m' | grep -qF "$container"; }

# one BINARY SHAPE: prints the milliseconds from q to the end of qorvex.
one() {
  rm -f "$work/pid" "$work/status"
  # The stand-ins count their calls here: every run starts from the first.
  rm -rf "$work/log"
  mkdir "$work/log"
  tm send-keys -t 0 "clear; sh -c 'echo \$\$ > $work/pid; exec env $settings $1 -i'; echo \$? > $work/status" Enter
  for _ in $(seq 300); do
    if [ -s "$work/pid" ] && tm capture-pane -p -t 0 | grep -qF "$first"; then break; fi
    sleep 0.1
  done
  tm capture-pane -p -t 0 | grep -qF "$first" || fail "$1: no first snapshot"
  local pid
  pid=$(cat "$work/pid")
  case $2 in
    bracketed) tm paste-buffer -p -b x -t 0 ;;
    raw) tm paste-buffer -b x -t 0 ;;
    select-i)
      tm send-keys -t 0 w
      for _ in $(seq 100); do
        if tm capture-pane -p -t 0 | grep -qF "$container"; then break; fi
        sleep 0.05
      done
      tm send-keys -t 0 s Down
      for _ in $(seq 100); do
        if selected; then break; fi
        sleep 0.05
      done
      selected || fail "$1: no row selected after w, s and Down"
      tm paste-buffer -b i -t 0
      ;;
    *) tm paste-buffer -b "$2" -t 0 ;;
  esac
  kill -0 "$pid" 2>/dev/null || fail "$1: qorvex ended before q"
  tm send-keys -t 0 q
  local sent
  sent=$(date +%s%N)
  while kill -0 "$pid" 2>/dev/null; do
    [ $(( ($(date +%s%N) - sent) / 1000000000 )) -lt 600 ] || fail "$1: still running 600 s after q"
    sleep 0.005
  done
  echo $(( ($(date +%s%N) - sent) / 1000000 ))
  for _ in $(seq 100); do
    [ -s "$work/status" ] && break
    sleep 0.05
  done
  [ "$(cat "$work/status" 2>/dev/null)" = 0 ] || fail "$1: exit status $(cat "$work/status" 2>/dev/null)"
}

declare -A times
for _ in $(seq "$runs"); do
  for binary in "${binaries[@]}"; do
    for shape in $shapes; do
      times["$binary $shape"]+="$(one "$binary" "$shape") "
    done
  done
done
echo "nproc $(nproc), load average $(cut -d' ' -f1-3 /proc/loadavg), $runs runs, $scenario"
for binary in "${binaries[@]}"; do
  for shape in $shapes; do
    # shellcheck disable=SC2086 # one word per time
    printf '%s\n' ${times["$binary $shape"]} | sort -n |
      awk -v what="$binary $shape" '{ t[NR] = $1 } END { printf "%s: q to exit median %d ms, max %d ms (%s)\n", what, t[int((NR + 1) / 2)], t[NR], NR " runs" }'
  done
done
