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
python3 - "$work/scenario" <<'PY'
import json, os, sys
root = sys.argv[1]
os.makedirs(root)
def put(name, text):
    with open(os.path.join(root, name), "w", encoding="utf-8") as f:
        f.write(text)

# Windows: two host samples 0.1 s apart and the application metadata.
def sample(step):
    procs = [{"pid": 1000 + i, "name": "app%03d" % (i % 200), "start_id": 133500000000000000 + i * 10,
              "cpu_time_secs": 10.0 + i * 0.01 + step * (0.001 * (i % 7)), "memory_bytes": 4096 * (1000 + i)}
             for i in range(2000)]
    return json.dumps({"cpu_accounting": {"kind": "native"},
                       "host_cpu": {"source": "system_times", "idle": 800000000 + step * 6000000,
                                    "kernel": 1000000000 + step * 7000000, "user": 300000000 + step * 1000000},
                       "host_memory": {"total_bytes": 34359738368, "available_bytes": 17179869184},
                       "logical_cpu_count": 8, "logical_cpu_count_from_cim": True, "processes": procs,
                       "process_timestamp": 133600000000000000 + step * 1000000}, separators=(",", ":"))
put("sample-1.json", sample(0))
put("sample-2.json", sample(1))
meta = [{"pid": 1000 + i, "parent_pid": 4, "name": "app%03d.exe" % (i % 200),
         "executable_path": "C:\\Program Files\\App%03d\\app%03d.exe" % (i % 200, i % 200),
         "command_line": "app%03d.exe --worker %d" % (i % 200, i), "start_id": 133500000000000000 + i * 10}
        for i in range(2000)]
put("metadata.json", json.dumps({"processes": meta}, separators=(",", ":")))
put("powershell.rules", """rule contains QorvexSystemTimes
  call 1
  stdout sample-1.json
rule contains QorvexSystemTimes
  stdout sample-2.json
rule contains "NumberOfLogicalProcessors } catch"
  stdout-text "8\\r\\n"
rule contains Win32_Process
  stdout metadata.json
""")

# WSL: Ubuntu (primary, with the kernel counters) and Debian, 800 processes
# each, as the per-distro script prints them; later passes are 10 ticks on.
def distro(first_pid, step, primary):
    lines = ["100 4096"]
    for i in range(800):
        pid = first_pid + i
        ticks = 50 + i % 50 + step * (i % 3)
        lines.append("/proc/%d/stat:%d (proc%04d) S 1 %d %d 0 -1 4194304 120 0 3 0 %d 5 0 0 20 0 1 0 %d "
                     "2252800 %d 18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 0 17 0 0 0 0 0 0"
                     % (pid, pid, i, pid, pid, ticks, 1000 + i, 300 + i))
    if primary:
        lines += ["", "QORVEX_SYSTEM_COUNTERS_BEGIN",
                  "cpu  %d 20 %d 50000 40 5 6 0 0 0" % (100000 + step * 40, 30000 + step * 10)]
        lines += ["cpu%d %d 2 %d 6000 5 1 1 0 0 0" % (c, 12000 + step * 5, 3700 + step) for c in range(8)]
        lines += ["UPTIME %.2f 2400.00" % (1234.5 + step * 0.1),
                  "BOOT 0f1e2d3c-aaaa-bbbb-cccc-1234567890ab", "",
                  "QORVEX_ACTION_SCOPE pid:[4026531836]", "mnt:[4026531840]", "1000"]
    return "\n".join(lines) + "\n"
for step in (1, 2):
    put("ubuntu-%d.txt" % step, distro(100, step, True))
    put("debian-%d.txt" % step, distro(5000, step, False))
put("wsl.rules", """rule args --list --running --quiet
  stdout-text "Ubuntu\\r\\nDebian\\r\\n"
  stdout-utf16
rule args -- sh
  stdout-text "Ubuntu"
rule args -d Ubuntu -- sh
  call 1
  stdout ubuntu-1.txt
rule args -d Ubuntu -- sh
  stdout ubuntu-2.txt
rule args -d Debian -- sh
  call 1
  stdout debian-1.txt
rule args -d Debian -- sh
  stdout debian-2.txt
""")

# Containers: 30 Docker and 10 WSLC, each probed soundly and listing 20
# processes.
def stats(prefix, count):
    return "".join(json.dumps({"CPUPerc": "%.2f%%" % (0.5 + i * 0.1), "ID": "%s%02d%s" % (prefix, i, "0" * 60),
                               "MemUsage": "%dMiB / 1GiB" % (10 + i), "Name": "%s-svc%02d" % (prefix, i)}) + "\n"
                   for i in range(count))
put("docker-stats.jsonl", stats("d", 30))
put("wslc-stats.jsonl", stats("w", 10))
put("top.txt", "PID PPID %CPU RSS TIME COMMAND COMMAND\n" + "".join(
    "%d 1 0.%d %d 00:%02d worker%02d worker%02d --serve\n" % (10 + j, j % 10, 1024 * (j + 1), j, j, j)
    for j in range(20)))
probe = '  stdout-text "BOOT 01234567-89ab-cdef-0123-456789abcdef\\nGROUP 42:77\\nUSAGE 1500000\\nTIME 10.0 10.1\\n"\n'
put("docker.rules", 'rule args stats --no-stream --no-trunc --format "{{json .}}"\n  stdout docker-stats.jsonl\n'
    "rule prefix top\n  stdout top.txt\nrule prefix exec\n" + probe)
put("wslc.rules", "rule args stats --format json --no-trunc\n  stdout wslc-stats.jsonl\n"
    "rule contains pid,ppid\n  stdout top.txt\nrule prefix exec\n" + probe)
PY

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
