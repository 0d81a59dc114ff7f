#!/usr/bin/env bash
# Times whole `qorvex --json --interval-ms 100` runs against the stand-ins on
# a large simulated host: 2,000 Windows processes, 1,600 WSL processes in two
# distros (800 in Ubuntu, the primary, and 800 in Debian), 30 Docker and 10
# WSLC containers with 20 processes each.
#
# qorvex's own CPU (utime + stime of its own process, read from its zombie
# before it is reaped, so the stand-ins it started are not in it) and its peak
# memory are reported per set of sources, as the median of the runs:
#   all             every source
#   no-wslc         --no-wslc
#   no-containers   --no-docker --no-wslc
#   wsl-only        --wsl-only --no-docker
# In the same loop, interleaved with the qorvex runs, `ps -eo pid,ppid,pcpu,
# rss,time,comm,args` lists this machine's processes, topped up with sleeping
# processes to as many as the simulated host has (4,400); its CPU is read the
# same way.
#
# Before timing, one run with every row shown checks that the scenario is
# what it claims (rows per environment); every timed run must exit 0 with no
# warning but the expected ones (the stand-ins' cgroup counters stand still,
# so the container overlap stays unresolved; --wsl-only names its count).
# Otherwise the bench fails.
# Usage: bash bench/oneshot.sh [runs] [qorvex]   (builds build/linux first;
# another qorvex binary, such as an older build, needs the stand-ins beside it)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
binary=$(realpath "${2:-build/linux/bin/qorvex}")
cmake -S . -B build/linux -G Ninja >/dev/null
cmake --build build/linux --target qorvex qorvex_fakes >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
[ -n "${KEEP_SCENARIO:-}" ] && trap - EXIT && echo "scenario: $work/scenario"
python3 bench/large_host_scenario.py "$work/scenario"

python3 - "$work" "$runs" "$binary" <<'PY'
import json, os, signal, subprocess, sys, tempfile, time
work, runs, binary = sys.argv[1], int(sys.argv[2]), sys.argv[3]
ticks = os.sysconf("SC_CLK_TCK")
host_processes = 2000 + 1600 + 40 * 20
configs = [("all", []), ("no-wslc", ["--no-wslc"]), ("no-containers", ["--no-docker", "--no-wslc"]),
           ("wsl-only", ["--wsl-only", "--no-docker"])]

def env():
    return dict(os.environ, QORVEX_FAKE_SCENARIO=os.path.join(work, "scenario"),
                QORVEX_FAKE_LOG=tempfile.mkdtemp(dir=work))

def own_run(argv, stdout, stderr, environment=None):
    """Runs argv; returns (own CPU ms, peak KiB, exit code) of that process alone."""
    proc = subprocess.Popen(argv, stdout=stdout, stderr=stderr, env=environment)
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
    own_ms = (int(fields[11]) + int(fields[12])) * 1000.0 / ticks
    _, status, _ = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return own_ms, peak_kib, proc.returncode

# The scenario check: every row shown, counted per environment and kind.
overlap = "warning: WSL* CPU overlap unresolved: container cgroup counters unavailable; showing inclusive observations\n"
wsl_only = "warning: --wsl-only uses the Windows logical CPU count but disables Windows host attribution\n"
expected_warnings = {"all": overlap, "no-wslc": overlap, "no-containers": "", "wsl-only": wsl_only}
check = subprocess.run([binary, "--json", "--interval-ms", "100", "--limit", "100000",
                        "--container-process-limit", "100", "--show-container-processes"],
                       capture_output=True, env=env())
if check.returncode != 0 or check.stderr.decode() != overlap:
    sys.exit("scenario check failed (exit %d): %s" % (check.returncode, check.stderr.decode(errors="replace")))
counts = {}
for row in json.loads(check.stdout):
    key = "%s %s" % (row["environment"], row["kind"])
    counts[key] = counts.get(key, 0) + 1
expected = {"windows process": 2000, "wsl process": 1600, "docker container": 30, "docker process": 600,
            "wslc container": 10, "wslc process": 200}
missing = {k: (counts.get(k, 0), v) for k, v in expected.items() if counts.get(k, 0) < v}
if missing:
    sys.exit("scenario check failed: rows found/expected %s (all rows: %s)" % (missing, counts))
print("scenario check: %s" % ", ".join("%s %d" % kv for kv in sorted(counts.items())))

# Sleeping processes that bring this machine to the simulated host's count.
have = len(os.listdir("/proc")) - len([n for n in os.listdir("/proc") if not n.isdigit()])
sleepers = []
try:
    for _ in range(max(0, host_processes - have)):
        sleepers.append(subprocess.Popen(["sleep", "3600"], stdin=subprocess.DEVNULL))
    results = {name: [] for name, _ in configs}
    ps_ms, ps_lines = [], 0
    for run in range(runs):
        for name, extra in configs:
            err_path = os.path.join(work, "err.txt")
            with open(os.path.join(work, "out.json"), "wb") as out, open(err_path, "wb") as err:
                own_ms, peak_kib, code = own_run([binary, "--json", "--interval-ms", "100"] + extra, out, err, env())
            with open(err_path, encoding="utf-8", errors="replace") as f:
                warnings = f.read()
            if code != 0 or warnings != expected_warnings[name]:
                sys.exit("qorvex %s failed in run %d (exit %d): %s" % (name, run + 1, code, warnings))
            results[name].append((own_ms, peak_kib / 1024.0))
        with open(os.path.join(work, "ps.txt"), "wb") as out:
            ms, _, code = own_run(["ps", "-eo", "pid,ppid,pcpu,rss,time,comm,args"], out, subprocess.DEVNULL)
        if code != 0:
            sys.exit("ps failed")
        with open(os.path.join(work, "ps.txt"), "rb") as f:
            ps_lines = f.read().count(b"\n") - 1
        ps_ms.append(ms)
        print("run %d: qorvex CPU %s ms; ps CPU %.0f ms" % (
            run + 1, ", ".join("%s %.0f" % (name, results[name][-1][0]) for name, _ in configs), ms))
finally:
    for s in sleepers:
        s.send_signal(signal.SIGKILL)
    for s in sleepers:
        s.wait()

med = lambda xs: sorted(xs)[len(xs) // 2]
print("median of %d runs, nproc %d:" % (runs, os.cpu_count()))
for name, _ in configs:
    print("  qorvex %-14s CPU %4.0f ms, peak memory %.1f MiB" % (
        name, med([r[0] for r in results[name]]), med([r[1] for r in results[name]])))
print("  ps over %d processes  CPU %4.0f ms" % (ps_lines, med(ps_ms)))
print("  qorvex all / ps: %.2f (target <= 0.50)" % (med([r[0] for r in results["all"]]) / med(ps_ms)))
PY
