#!/usr/bin/env bash
# The interactive mode after a large paste: `qorvex -i` in a tmux pane of
# 130x30 against the stand-ins (the demo scenario), 100 KB of "x" pasted,
# then q; reports the time from q to the end of qorvex (looked at every 5 ms)
# as the median and the largest of the runs, for a bracketed paste (tmux
# paste-buffer -p: bracketed when the program asked for it) and a raw one
# (the same bytes as keys). Binaries given together are run interleaved, run
# by run, so that the machine's load falls on each alike.
# Each run checks what it measures: the buffer holds 102,400 bytes, qorvex
# showed its first snapshot and was still running when q was sent, and it
# exited with status 0. Otherwise the bench fails.
# Usage: bash bench/tui_paste.sh [runs [qorvex...]]   (builds build/linux
# first; another qorvex binary, such as an older build, needs the stand-ins
# beside it)
set -euo pipefail
cd "$(dirname "$0")/.."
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
fail() { echo "tui_paste: $*" >&2; exit 1; }

head -c 102400 /dev/zero | tr '\0' x > "$work/flood"
tm -f /dev/null new-session -d -x 130 -y 30 sh
tm load-buffer -b flood "$work/flood"
[ "$(tm show-buffer -b flood | wc -c)" = 102400 ] || fail "the paste buffer does not hold 102400 bytes"

# one BINARY KIND: prints the milliseconds from q to the end of qorvex.
one() {
  rm -f "$work/pid" "$work/status"
  tm send-keys -t 0 "clear; sh -c 'echo \$\$ > $work/pid; exec $1 -i'; echo \$? > $work/status" Enter
  for _ in $(seq 300); do
    if [ -s "$work/pid" ] && tm capture-pane -p -t 0 | grep -qF "WSLC    container"; then break; fi
    sleep 0.1
  done
  tm capture-pane -p -t 0 | grep -qF "WSLC    container" || fail "$1: no first snapshot"
  local pid
  pid=$(cat "$work/pid")
  if [ "$2" = bracketed ]; then tm paste-buffer -p -b flood -t 0; else tm paste-buffer -b flood -t 0; fi
  kill -0 "$pid" 2>/dev/null || fail "$1: qorvex ended before q"
  tm send-keys -t 0 q
  local sent
  sent=$(date +%s%N)
  while kill -0 "$pid" 2>/dev/null; do
    [ $(( ($(date +%s%N) - sent) / 1000000000 )) -lt 120 ] || fail "$1: still running 120 s after q"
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
    for kind in bracketed raw; do
      times["$binary $kind"]+="$(one "$binary" "$kind") "
    done
  done
done
echo "nproc $(nproc), load average $(cut -d' ' -f1-3 /proc/loadavg), $runs runs"
for binary in "${binaries[@]}"; do
  for kind in bracketed raw; do
    # shellcheck disable=SC2086 # one word per time
    printf '%s\n' ${times["$binary $kind"]} | sort -n |
      awk -v what="$binary $kind" '{ t[NR] = $1 } END { printf "%s: q to exit median %d ms, max %d ms (%s)\n", what, t[int((NR + 1) / 2)], t[NR], NR " runs" }'
  done
done
