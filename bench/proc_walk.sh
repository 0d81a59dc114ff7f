#!/usr/bin/env bash
# The CPU of the per-distro /proc script (src/scripts/multiwsl_*.sh, joined as
# the program joins them for the primary distro) against
# `ps -eo pid,ppid,stat,rss,comm,args` over the same processes, with this
# machine topped up by sleeping processes to 1,500, 6,000 and 12,000.
#
# CPU is the rusage that wait4 reports for the run: the shell's own user and
# system time and that of every grep it waited for (for ps, ps alone), in
# microseconds, not wall time. Runs of the script and of ps alternate; the
# median of the runs is reported. The script runs under this machine's sh
# (the distro's /bin/sh), and also under bash and BusyBox sh when installed.
#
# Then the script walks a made-up /proc of 100,000 process folders (stat and
# cgroup files, one process in 100 in a BuildKit cgroup), its /proc/ replaced
# by the tree's path as the tests do; wall and CPU time are reported, against
# the 60 s that wsl.exe allows.
#
# Every run is checked: exit status 0, as many stat lines from the script and
# lines from ps as there are processes (give or take the machine's own
# comings and goings), and for the made-up tree exactly its lines. The bench
# fails when a check fails, when the script under sh costs more CPU than ps at
# any count, or when the made-up tree takes 60 s or more.
#
# The sleeping processes are the children of one small program, in its own
# process group; they die with it (parent-death signal), and the group is
# killed on every way out.
# Usage: bash bench/proc_walk.sh [runs] [counts...]   (default 5 runs; 1500 6000 12000)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
shift || true
counts=("$@")
[ "${#counts[@]}" -gt 0 ] || counts=(1500 6000 12000)
work=$(mktemp -d)
# The made-up /proc lives in memory where it can: 200,000 small files.
tree=$(mktemp -d -p /dev/shm 2>/dev/null || mktemp -d -p "$work")
trap 'rm -rf "$work" "$tree"' EXIT
cat src/scripts/multiwsl_process.sh src/scripts/multiwsl_system.sh src/scripts/multiwsl_end.sh >"$work/primary.sh"
cat src/scripts/multiwsl_process.sh src/scripts/multiwsl_end.sh >"$work/additional.sh"

cat >"$work/sleepers.c" <<'C'
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <unistd.h>
/* Forks argv[1] children that pause, prints their count, and pauses. It and
   its children lead and fill their own process group; each dies when its
   parent does. */
int main(int argc, char** argv) {
  if (argc != 2) return 2;
  long count = strtol(argv[1], NULL, 10);
  pid_t self = getpid();
  setpgid(0, 0);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() == 1) return 1;
  for (long i = 0; i < count; ++i) {
    pid_t pid = fork();
    if (pid < 0) {
      perror("fork");
      return 1;
    }
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != self) _exit(0);
      for (;;) pause();
    }
  }
  printf("%ld\n", count);
  fflush(stdout);
  for (;;) pause();
}
C
cc -O2 -o "$work/sleepers" "$work/sleepers.c"

python3 - "$work" "$tree" "$runs" "${counts[@]}" <<'PY'
import os, re, resource, shutil, signal, subprocess, sys, time
work, tree, runs, counts = sys.argv[1], sys.argv[2], int(sys.argv[3]), [int(c) for c in sys.argv[4:]]

shells = [("sh", ["sh"])]
if shutil.which("bash"):
    shells.append(("bash", ["bash"]))
if shutil.which("busybox"):
    shells.append(("busybox sh", ["busybox", "sh"]))
real_sh = os.path.realpath(shutil.which("sh"))

def processes():
    return sum(1 for name in os.listdir("/proc") if name.isdigit())

def measured(argv, script=None):
    """Runs argv (the script on its standard input); returns (CPU ms, wall ms, output, exit code)."""
    out_path = os.path.join(work, "out")
    with open(out_path, "wb") as out, open(script or os.devnull, "rb") as stdin:
        start = time.monotonic()
        child = subprocess.Popen(argv, stdin=stdin, stdout=out, stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(child.pid, 0)
        wall = time.monotonic() - start
        child.returncode = os.waitstatus_to_exitcode(status)
    with open(out_path, "rb") as f:
        output = f.read()
    return (usage.ru_utime + usage.ru_stime) * 1000.0, wall * 1000.0, output, child.returncode

def fail(text):
    sys.exit("proc_walk: " + text)

stat_line = re.compile(rb"^/proc/[0-9]+/stat:", re.M)
med = lambda xs: sorted(xs)[len(xs) // 2]

# Room for the largest count: pids and this user's processes.
with open("/proc/sys/kernel/pid_max") as f:
    pid_max = int(f.read())
user_limit = resource.getrlimit(resource.RLIMIT_NPROC)[0]
need = max(counts) + 200
if pid_max < need + processes() or (user_limit != resource.RLIM_INFINITY and user_limit < need):
    fail("%d processes do not fit: pid_max %d, ulimit -u %s, %d running" % (max(counts), pid_max, user_limit,
                                                                          processes()))

table = []
for count in counts:
    have = processes()
    group = None
    try:
        sleepers = subprocess.Popen([os.path.join(work, "sleepers"), str(max(0, count - have))],
                                    stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        group = sleepers.pid
        if sleepers.stdout.readline().strip() != str(max(0, count - have)).encode():
            fail("the sleeping processes did not start")
        now = processes()
        if now < count * 0.98:
            fail("%d processes, not %d" % (now, count))
        walk = {name: [] for name, _ in shells}
        ps = []
        for _ in range(runs):
            for name, argv in shells:
                cpu, _, output, code = measured(argv, os.path.join(work, "primary.sh"))
                seen = len(stat_line.findall(output))
                if code != 0 or abs(seen - processes()) > count * 0.02:
                    fail("%s: exit %d, %d stat lines for %d processes" % (name, code, seen, processes()))
                walk[name].append(cpu)
            cpu, _, output, code = measured(["ps", "-eo", "pid,ppid,stat,rss,comm,args"])
            listed = output.count(b"\n") - 1
            if code != 0 or abs(listed - processes()) > count * 0.02:
                fail("ps: exit %d, %d lines for %d processes" % (code, listed, processes()))
            ps.append(cpu)
        table.append((processes(), {name: med(walk[name]) for name in walk}, med(ps)))
    finally:
        if group is not None:
            try:
                os.killpg(group, signal.SIGKILL)
            except ProcessLookupError:
                pass
            sleepers.wait()
            deadline = time.monotonic() + 30
            while True:
                try:
                    os.killpg(group, 0)
                except ProcessLookupError:
                    break
                if time.monotonic() > deadline:
                    fail("sleeping processes of group %d outlived the bench" % group)
                time.sleep(0.05)

print("median CPU of %d runs (user + system, with the greps), nproc %d, load %s; sh is %s" % (
    runs, os.cpu_count(), " ".join(open("/proc/loadavg").read().split()[:3]), real_sh))
header = "| processes | " + " | ".join("walk CPU (%s)" % name for name, _ in shells) + \
         " | ps CPU | sh / ps |"
print(header)
print("|" + "---|" * (header.count("|") - 1))
too_costly = []
for processes_seen, walk, ps in table:
    print("| %d | " % processes_seen + " | ".join("%.1f ms" % walk[name] for name, _ in shells) +
          " | %.1f ms | %.2f |" % (ps, walk["sh"] / ps))
    if walk["sh"] > ps:
        too_costly.append(processes_seen)

# 100,000 made-up processes.
fake = 100000
root = os.path.join(tree, "proc")
for pid in range(1, fake + 1):
    folder = os.path.join(root, str(pid))
    os.makedirs(folder)
    with open(os.path.join(folder, "stat"), "w") as f:
        f.write("%d (p%d) S 1 1 1 0 -1 0 0 0 0 0 1 2 0 0 20 0 1 0 %d 1000 3\n" % (pid, pid, pid))
    with open(os.path.join(folder, "cgroup"), "w") as f:
        f.write("0::/docker/buildkit/b%d\n" % pid if pid % 100 == 77 else "0::/init.scope\n")
with open(os.path.join(work, "additional.sh")) as f:
    text = f.read().replace("/proc/", root + "/")
with open(os.path.join(work, "fake.sh"), "w") as f:
    f.write(text)
fake_stat = re.compile(rb"^" + re.escape(root.encode()) + rb"/[0-9]+/stat:", re.M)
fake_cgroup = re.compile(rb"^" + re.escape(root.encode()) + rb"/[0-9]+/cgroup:", re.M)
slow = []
print("made-up /proc of %d processes (process section):" % fake)
for name, argv in shells:
    cpu, wall, output, code = measured(argv, os.path.join(work, "fake.sh"))
    stats, marks = len(fake_stat.findall(output)), len(fake_cgroup.findall(output))
    if code != 0 or stats != fake + fake // 100 or marks != fake // 100:
        fail("%s over the made-up tree: exit %d, %d stat and %d cgroup lines" % (name, code, stats, marks))
    print("  %-10s wall %.2f s, CPU %.2f s (limit 60 s)" % (name, wall / 1000, cpu / 1000))
    if wall >= 60000:
        slow.append(name)

if too_costly:
    fail("the walk under sh costs more CPU than ps at %s processes" % ", ".join(map(str, too_costly)))
if slow:
    fail("the made-up tree took 60 s or more under " + ", ".join(slow))
PY
