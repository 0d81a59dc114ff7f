#!/usr/bin/env bash
# The interactive mode's own cost while idle: `qorvex -i` in a tmux pane of
# 130x30 against the simulated host (one snapshot per interval, no keys).
# Reports qorvex's CPU time (user + system, its threads only; the stand-ins
# are separate processes) over a window as a share of one core, the share of
# each live thread (from its schedstat run time in nanoseconds: per-thread
# user + system ticks are each rounded down to a tick, which would blur a
# breakdown of this size), and its resident memory from the start to the end.
# Usage: bash bench/tui_idle.sh [seconds [interval-ms]]   (builds build/linux)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
interval=${2:-3000}
cmake -S . -B build/linux -G Ninja >/dev/null
cmake --build build/linux >/dev/null
qorvex=$PWD/build/linux/bin/qorvex
work=$(mktemp -d)
sock="$work/tmux.sock"
tm() { tmux -S "$sock" "$@"; }
trap 'tm kill-server >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
mkdir "$work/log"

tm -f /dev/null new-session -d -x 130 -y 30 sh
tm send-keys -t 0 "QORVEX_FAKE_SCENARIO=$PWD/tests/fixtures/simulated_host QORVEX_FAKE_LOG=$work/log \
sh -c 'echo \$\$ > $work/pid; exec $qorvex -i --interval-ms $interval'" Enter
for _ in $(seq 200); do
  if [ -s "$work/pid" ] && tm capture-pane -p -t 0 | grep -qF "WSLC    container"; then break; fi
  sleep 0.1
done
pid=$(cat "$work/pid")
tm capture-pane -p -t 0 | grep -qF "WSLC    container" || { echo "no first snapshot" >&2; exit 1; }
# Let the first samples and the start-up work settle.
sleep 5

ticks=$(getconf CLK_TCK)
# utime + stime of a /proc stat file (fields 14 and 15, after the name).
cpu_ticks() { sed 's/^.*) //' "$1" | awk '{ print $12 + $13 }'; }
sys_ticks() { sed 's/^.*) //' "$1" | awk '{ print $13 }'; }
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status"; }
# Run time of a thread in nanoseconds (first field of its schedstat).
run_ns() { awk '{ print $1 }' "$1/schedstat"; }
declare -A thread_start
for task in /proc/"$pid"/task/*; do
  thread_start[${task##*/}]=$(run_ns "$task")
done
start_ticks=$(cpu_ticks "/proc/$pid/stat")
start_sys=$(sys_ticks "/proc/$pid/stat")
start_rss=$(rss_kib)
# Resident memory once a minute (and at the end) over the window.
rss_series=$start_rss
left=$seconds
while [ "$left" -gt 60 ]; do
  sleep 60
  left=$((left - 60))
  rss_series="$rss_series $(rss_kib)"
done
sleep "$left"
end_ticks=$(cpu_ticks "/proc/$pid/stat")
end_sys=$(sys_ticks "/proc/$pid/stat")
end_rss=$(rss_kib)
rss_series="$rss_series $end_rss"

share() { awk -v t="$1" -v hz="$ticks" -v s="$seconds" 'BEGIN { printf "%.3f%%", 100 * t / hz / s }'; }
share_ns() { awk -v t="$1" -v s="$seconds" 'BEGIN { printf "%.3f%%", 100 * t / 1e9 / s }'; }
echo "nproc $(nproc), ${seconds} s window, interval ${interval} ms, ${ticks} ticks/s"
total=$((end_ticks - start_ticks))
echo "qorvex -i: $(share "$total") of one core (about $(share $((end_sys - start_sys))) in the kernel: the split is sampled at ticks)"
live=0
for task in /proc/"$pid"/task/*; do
  tid=${task##*/}
  [ -n "${thread_start[$tid]:-}" ] || continue
  used=$(($(run_ns "$task") - thread_start[$tid]))
  live=$((live + used))
  echo "  thread $tid ($(cat "$task/comm")): $(share_ns "$used")"
done
echo "  threads that ended in the window: about $(awk -v t="$total" -v hz="$ticks" -v l="$live" -v s="$seconds" \
  'BEGIN { d = t / hz - l / 1e9; printf "%.3f%%", 100 * (d > 0 ? d : 0) / s }')"
echo "resident memory: ${start_rss} KiB at the start, ${end_rss} KiB at the end"
echo "resident memory each minute (KiB): $rss_series"
tm send-keys -t 0 q
