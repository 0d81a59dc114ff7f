#!/usr/bin/env bash
# Times the per-distro /proc script (src/scripts/multiwsl_*.sh, as the program
# joins them for the primary distro) with this machine's sh against
# `ps -eo pid,ppid,pcpu,rss,time,comm,args` over the same /proc, with extra
# sleeping processes started for the run (default 1500). Prints the best of
# several runs of each, in seconds.
# Usage: bench/proc_walk.sh [sleepers] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
sleepers=${1:-1500}
runs=${2:-5}

script=$(mktemp)
sleeping=()
cleanup() {
  if [ "${#sleeping[@]}" -gt 0 ]; then kill "${sleeping[@]}" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  rm -f "$script"
}
trap cleanup EXIT
cat src/scripts/multiwsl_process.sh src/scripts/multiwsl_system.sh src/scripts/multiwsl_end.sh >"$script"

for _ in $(seq "$sleepers"); do
  sleep 600 &
  sleeping+=("$!")
done

best() {
  local fastest=""
  for _ in $(seq "$runs"); do
    local start end took
    start=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s.%N)
    took=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", b - a }')
    if [ -z "$fastest" ] || awk -v a="$took" -v b="$fastest" 'BEGIN { exit !(a < b) }'; then fastest=$took; fi
  done
  printf '%.3f' "$fastest"
}

processes=$(find /proc -maxdepth 1 -name '[0-9]*' | wc -l)
walk=$(best sh "$script")
ps_time=$(best ps -eo pid,ppid,pcpu,rss,time,comm,args)
echo "processes: $processes, nproc: $(nproc)"
echo "per-distro script (sh): ${walk} s"
echo "ps -eo ...:             ${ps_time} s"
echo "ratio: $(awk -v a="$walk" -v b="$ps_time" 'BEGIN { printf "%.2f", a / b }')"
