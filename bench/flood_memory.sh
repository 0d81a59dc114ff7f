#!/usr/bin/env bash
# The peak memory of one-shot runs whose container listings all flood: the
# large simulated host (bench/large_host_scenario.py) with 16 Docker and 16
# WSLC containers, then 32 + 32 and 64 + 64, every process listing writing
# its listing and then standard output without end. A listing runs 4 at a
# time per runtime, so 8 flooding runs at once; each is ended by the cap of
# its output or by the budget of all runs, and the measurement goes on
# without its rows.
#
# Each `qorvex --json --interval-ms 100` runs under qorvex_exit_probe, which
# reads its peak resident memory (VmHWM) when it is stopped at its exit; the
# median and the largest of the runs are reported per scenario, with the
# target (200 MiB). A run counts only when it exited 0 and its warnings say
# that listings were ended for writing too much or for their time (the
# floods happened; on a busy machine a flood may not reach its cap within a
# listing's 5 s); otherwise the bench fails.
# Usage: bash bench/flood_memory.sh [runs] [qorvex]   (builds build/linux
# first; another qorvex binary, such as an older build, is run from a copy
# beside the stand-ins)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
cmake -S . -B build/linux -G Ninja -DQORVEX_BENCH=ON >/dev/null
cmake --build build/linux --target qorvex qorvex_fakes qorvex_exit_probe >/dev/null
binary=build/linux/bin/qorvex
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ -n "${2:-}" ]; then
  cp -a build/linux/bin "$work/bin"
  cp "$2" "$work/bin/qorvex-measured"
  binary=$work/bin/qorvex-measured
fi
probe=build/linux/bin/qorvex_exit_probe

python3 - "$work" "$runs" "$(realpath "$binary")" "$(realpath "$probe")" <<'PY'
import os, subprocess, sys, tempfile
work, runs, binary, probe = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
target_mib = 200
worst = 0.0
print("nproc %d, load average %s" % (os.cpu_count(), " ".join(open("/proc/loadavg").read().split()[:3])))
for per_runtime in (16, 32, 64):
    scenario = os.path.join(work, "scenario-%d" % per_runtime)
    subprocess.run([sys.executable, "bench/large_host_scenario.py", scenario,
                    "--containers", "%d,%d" % (per_runtime, per_runtime), "--flood", "listings"], check=True)
    peaks, ended = [], []
    for run in range(runs):
        env = dict(os.environ, QORVEX_FAKE_SCENARIO=scenario, QORVEX_FAKE_LOG=tempfile.mkdtemp(dir=work))
        report = os.path.join(work, "report.txt")
        with open(os.path.join(work, "out.json"), "wb") as out, open(os.path.join(work, "err.txt"), "wb") as err:
            code = subprocess.run([probe, report, binary, "--json", "--interval-ms", "100"],
                                  stdout=out, stderr=err, env=env).returncode
        if code != 0:
            sys.exit("qorvex_exit_probe failed (%d)" % code)
        fields = dict(line.split() for line in open(report))
        warnings = open(os.path.join(work, "err.txt"), encoding="utf-8", errors="replace").read()
        if fields["exit"] != "0":
            sys.exit("qorvex exited %s: %s" % (fields["exit"], warnings[:2000]))
        over = warnings.count("wrote more than")
        timed_out = warnings.count("command exceeded")
        if over + timed_out == 0:
            sys.exit("no listing was ended for its output; the scenario did not flood:\n" + warnings[:2000])
        peaks.append(int(fields["peak_kib"]) / 1024.0)
        ended.append("%d/%d" % (over, timed_out))
    peaks.sort()
    worst = max(worst, peaks[-1])
    print("%d + %d containers, listings flooding: peak median %.1f MiB, largest %.1f MiB "
          "(%d runs; listings ended for their output/time per run: %s)"
          % (per_runtime, per_runtime, peaks[len(peaks) // 2], peaks[-1], runs, ", ".join(map(str, ended))))
print("largest peak %.1f MiB (target <= %d MiB)" % (worst, target_mib))
if worst > target_mib:
    sys.exit("the peak is past the target")
PY
