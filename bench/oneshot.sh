#!/usr/bin/env bash
# Times one whole `qorvex --json --interval-ms 100` run against the stand-ins
# on a large simulated host: 2,000 Windows processes, 1,500 WSL processes and
# 40 Docker containers with 20 processes each. Reports qorvex's own CPU time
# and peak memory apart from the stand-ins' (which run as separate processes).
# Usage: bash bench/oneshot.sh [runs]   (builds build/linux first)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
cmake -S . -B build/linux -G Ninja >/dev/null
cmake --build build/linux >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
[ -n "${KEEP_SCENARIO:-}" ] && trap - EXIT && echo "scenario: $work/scenario"
python3 bench/large_host_scenario.py "$work/scenario"

python3 - "$work" "$runs" build/linux/bin/qorvex <<'PY'
import os, subprocess, sys, tempfile, time
work, runs, binary = sys.argv[1], int(sys.argv[2]), sys.argv[3]
ticks = os.sysconf("SC_CLK_TCK")
results = []
for run in range(runs):
    env = dict(os.environ, QORVEX_FAKE_SCENARIO=os.path.join(work, "scenario"),
               QORVEX_FAKE_LOG=tempfile.mkdtemp(dir=work))
    out = open(os.path.join(work, "out.json"), "wb")
    start = time.monotonic()
    proc = subprocess.Popen([binary, "--json", "--interval-ms", "100"], stdout=out, stderr=subprocess.DEVNULL, env=env)
    peak_kib = 0
    while True:
        # Wait without reaping: a zombie's /proc/<pid>/stat still holds its own CPU times.
        info = os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT)
        try:
            with open("/proc/%d/status" % proc.pid) as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        peak_kib = max(peak_kib, int(line.split()[1]))
        except OSError:
            pass
        if info is not None:
            break
        time.sleep(0.002)
    with open("/proc/%d/stat" % proc.pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    own_ms = (int(fields[11]) + int(fields[12])) * 1000.0 / ticks  # utime + stime of qorvex alone
    _, status, usage = os.wait4(proc.pid, 0)  # reaps: usage covers qorvex and the stand-ins it waited for
    wall = time.monotonic() - start
    both_ms = (usage.ru_utime + usage.ru_stime) * 1000.0
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("qorvex failed in run %d" % run)
    results.append((own_ms, peak_kib / 1024.0, both_ms - own_ms, wall))
    print("run %d: qorvex CPU %.0f ms, peak memory %.1f MiB; stand-ins CPU %.0f ms; wall %.2f s"
          % (run + 1, own_ms, peak_kib / 1024.0, both_ms - own_ms, wall))
size = os.path.getsize(os.path.join(work, "out.json"))
med = lambda xs: sorted(xs)[len(xs) // 2]
print("median of %d runs: qorvex CPU %.0f ms (target < 100), peak memory %.1f MiB (target < 20); "
      "JSON output %d bytes; nproc %d" % (runs, med([r[0] for r in results]), med([r[1] for r in results]), size,
                                          os.cpu_count()))
PY
