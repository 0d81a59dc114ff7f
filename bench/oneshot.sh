#!/usr/bin/env bash
# Times whole `qorvex --json --interval-ms 100` runs against the stand-ins on
# a large simulated host (bench/large_host_scenario.py) at three sizes:
# 1,100, 4,400 and 16,000 processes (at 4,400: 2,000 Windows processes, 1,600
# WSL processes in two distros, 30 Docker and 10 WSLC containers with 20
# processes each; the other sizes scale the process counts alike).
#
# Each process measured runs under qorvex_exit_probe (bench/exit_probe.cpp):
# its own CPU is its process CPU clock read from its zombie before the reap
# (nanoseconds, ended threads included, the stand-ins it started not), and
# its peak memory is VmHWM read while it is held stopped at its exit. The
# median of the runs is reported per size and per set of sources:
#   all             every source
#   no-wslc         --no-wslc
#   no-containers   --no-docker --no-wslc
#   wsl-only        --wsl-only --no-docker
# In the same loop, interleaved with the qorvex runs, `ps -eo pid,ppid,pcpu,
# rss,time,comm,args` lists this machine's processes, topped up with sleeping
# processes (qorvex_exit_probe --sleepers) to as many as the simulated host
# has (other programs on the machine may make it more); its CPU is measured the
# same way and its lines are counted in every run (fewer than 95 % of the
# host's count fails the bench). At the end, a straight line through the three sizes
# gives each set's cost as a fixed part and a part per process.
#
# Before timing, one run per size with every row shown checks that the
# scenario is what it claims (rows per environment); every timed run must
# exit 0 with no warning but the expected ones (the stand-ins' cgroup
# counters stand still, so the container overlap stays unresolved;
# --wsl-only names its count). Otherwise the bench fails.
# Usage: bash bench/oneshot.sh [runs] [qorvex]   (builds build/linux first;
# another qorvex binary, such as an older build, needs the stand-ins beside it)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
binary=$(realpath "${2:-build/linux/bin/qorvex}")
cmake -S . -B build/linux -G Ninja -DQORVEX_BENCH=ON >/dev/null
cmake --build build/linux --target qorvex qorvex_fakes qorvex_exit_probe >/dev/null
probe=$(realpath build/linux/bin/qorvex_exit_probe)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
[ -n "${KEEP_SCENARIO:-}" ] && trap - EXIT && echo "scenarios: $work/scenario-*"

python3 - "$work" "$runs" "$binary" "$probe" <<'PY'
import json, os, subprocess, sys, tempfile
work, runs, binary, probe = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
sizes = [1100, 4400, 16000]
configs = [("all", []), ("no-wslc", ["--no-wslc"]), ("no-containers", ["--no-docker", "--no-wslc"]),
           ("wsl-only", ["--wsl-only", "--no-docker"])]
overlap = "warning: WSL* CPU overlap unresolved: container cgroup counters unavailable; showing inclusive observations\n"
wsl_only = "warning: --wsl-only uses the Windows logical CPU count but disables Windows host attribution\n"
expected_warnings = {"all": overlap, "no-wslc": overlap, "no-containers": "", "wsl-only": wsl_only}

def own_run(argv, stdout, stderr, environment=None):
    """Runs argv under the probe; returns (own CPU ms, peak KiB, exit code) of that process alone."""
    report = os.path.join(work, "probe.txt")
    code = subprocess.run([probe, report] + argv, stdout=stdout, stderr=stderr, env=environment).returncode
    if code != 0:
        sys.exit("qorvex_exit_probe failed (%d) on %s" % (code, argv[0]))
    fields = dict(line.split() for line in open(report))
    return int(fields["cpu_ns"]) / 1e6, int(fields["peak_kib"]), int(fields["exit"])

def running_processes():
    return len([n for n in os.listdir("/proc") if n.isdigit()])

med = lambda xs: sorted(xs)[len(xs) // 2]
table = {}  # size -> (host processes, {config: (CPU ms, peak MiB)}, ps CPU ms, ps lines)
for size in sizes:
    scenario = os.path.join(work, "scenario-%d" % size)
    subprocess.run([sys.executable, "bench/large_host_scenario.py", scenario, "--processes", str(size)], check=True)
    expected = json.load(open(os.path.join(scenario, "counts.json")))
    host_processes = expected["windows process"] + expected["wsl process"] + expected["docker process"] + \
        expected["wslc process"]

    def env():
        return dict(os.environ, QORVEX_FAKE_SCENARIO=scenario, QORVEX_FAKE_LOG=tempfile.mkdtemp(dir=work))

    # The scenario check: every row shown, counted per environment and kind.
    check = subprocess.run([binary, "--json", "--interval-ms", "100", "--limit", "1000000",
                            "--container-process-limit", "1000", "--show-container-processes"],
                           capture_output=True, env=env())
    if check.returncode != 0 or check.stderr.decode() != overlap:
        sys.exit("scenario check failed (exit %d): %s" % (check.returncode, check.stderr.decode(errors="replace")))
    counts = {}
    for row in json.loads(check.stdout):
        key = "%s %s" % (row["environment"], row["kind"])
        counts[key] = counts.get(key, 0) + 1
    missing = {k: (counts.get(k, 0), v) for k, v in expected.items() if counts.get(k, 0) < v}
    if missing:
        sys.exit("scenario check failed: rows found/expected %s (all rows: %s)" % (missing, counts))
    print("%d processes: scenario check: %s" % (host_processes, ", ".join("%s %d" % kv for kv in sorted(counts.items()))))

    # Sleeping processes that bring this machine to the simulated host's count.
    # A margin of 2 %: other programs' processes come and go meanwhile.
    to_start = max(0, host_processes * 102 // 100 - running_processes())
    sleepers = subprocess.Popen([probe, "--sleepers", str(to_start)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        if sleepers.stdout.readline() != b"ready\n":
            sys.exit("the sleeping processes did not start")
        results = {name: [] for name, _ in configs}
        ps_ms, ps_lines = [], []
        for run in range(runs):
            for name, extra in configs:
                err_path = os.path.join(work, "err.txt")
                with open(os.path.join(work, "out.json"), "wb") as out, open(err_path, "wb") as err:
                    own_ms, peak_kib, code = own_run([binary, "--json", "--interval-ms", "100"] + extra, out, err,
                                                     env())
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
                lines = f.read().count(b"\n") - 1
            if lines < 0.95 * host_processes:
                sys.exit("ps listed %d processes, far fewer than the host's %d" % (lines, host_processes))
            ps_ms.append(ms)
            ps_lines.append(lines)
            print("  run %d: qorvex CPU %s ms; ps CPU %.1f ms over %d processes" % (
                run + 1, ", ".join("%s %.1f" % (name, results[name][-1][0]) for name, _ in configs), ms, lines))
    finally:
        sleepers.stdin.close()
        sleepers.wait()
    table[size] = (host_processes,
                   {name: (med([r[0] for r in results[name]]), med([r[1] for r in results[name]])) for name, _ in configs},
                   med(ps_ms), med(ps_lines))

print("median of %d runs, nproc %d, load average %s:" % (
    runs, os.cpu_count(), " ".join(open("/proc/loadavg").read().split()[:3])))
for size in sizes:
    host_processes, by_config, ps, lines = table[size]
    print("  %d processes (ps listed %d): ps CPU %.1f ms" % (host_processes, lines, ps))
    for name, _ in configs:
        cpu, peak = by_config[name]
        print("    qorvex %-14s CPU %7.1f ms (%.2f x ps), peak memory %.1f MiB" % (name, cpu, cpu / ps, peak))

def line_through(points):
    """Least squares: (fixed ms, ms per process)."""
    n = len(points)
    mx = sum(x for x, _ in points) / n
    my = sum(y for _, y in points) / n
    slope = sum((x - mx) * (y - my) for x, y in points) / sum((x - mx) ** 2 for x, _ in points)
    return my - slope * mx, slope

print("growth (a straight line through the %d sizes):" % len(sizes))
for name, _ in configs:
    fixed, per = line_through([(table[s][0], table[s][1][name][0]) for s in sizes])
    print("  qorvex %-14s %.1f ms + %.2f us a process" % (name, fixed, per * 1000))
fixed, per = line_through([(table[s][3], table[s][2]) for s in sizes])
print("  ps                    %.1f ms + %.2f us a process" % (fixed, per * 1000))
ratio = table[4400][1]["all"][0] / table[4400][2]
print("  qorvex all / ps at 4,400: %.2f (target <= 0.50)" % ratio)
PY
