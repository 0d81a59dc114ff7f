#!/usr/bin/env bash
# How long `qorvex mcp` lives after the end of its input when the client never
# reads its answers, through the real binary over pipes, against the stand-ins
# (each collection made to take 1 s by the wsl.exe stand-in):
# - 400 tools/list calls whose answers overfill the pipe, then 30 collecting
#   calls, standard input closed;
# - 2,500 pings, standard input closed.
# Prints the seconds from the end of input to the exit, per run, and the
# collections started; a run still alive after the limit is killed and shown
# as such. Each run checks that every request was taken in (the client's
# writes completed) before it counts the time.
# Then a client that reads late: 20,000 tools/list (about 84 MB of answers,
# more than the server holds back) written without reading, read 3 s later
# with the input still open: the answers it gets, and how many are missing or
# repeated.
# Usage: bash bench/mcp_unread.sh [runs [binary [limit-seconds]]]
#   (builds build/linux first; another binary must sit beside the stand-ins)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
binary=${2:-build/linux/bin/qorvex}
limit=${3:-30}
cmake -S . -B build/linux -G Ninja >/dev/null
cmake --build build/linux --target qorvex qorvex_fakes >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'rule args --list --running --quiet\n  sleep-ms 1000\n  exit 1\n' >"$work/wsl.rules"

python3 - "$work" "$runs" "$binary" "$limit" <<'PY'
import glob, os, select, subprocess, sys, tempfile, threading, time
work, runs, binary, limit = sys.argv[1], int(sys.argv[2]), sys.argv[3], float(sys.argv[4])

def line(id_, rest):
    return ('{"jsonrpc":"2.0","id":%d,%s}\n' % (id_, rest)).encode()

INIT = line(1, '"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},'
               '"clientInfo":{"name":"bench","version":"1"}}')
LIST = '"method":"tools/list"'
GATED = '"method":"tools/call","params":{"name":"get_system_summary","arguments":{"max_age_ms":0}}'
PING = '"method":"ping"'

def collections(log):
    count = 0
    for name in glob.glob(os.path.join(log, "invocation-*")):
        with open(name, "rb") as f:
            if b"arg 6\n--list\narg 9\n--running\narg 7\n--quiet\n" in f.read():
                count += 1
    return count

def run(requests):
    log = tempfile.mkdtemp(dir=work)
    env = dict(os.environ, QORVEX_FAKE_SCENARIO=work, QORVEX_FAKE_LOG=log)
    proc = subprocess.Popen([binary, "mcp", "--wsl-only", "--interval-ms", "100"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    body = INIT + b"".join(requests)
    done = {}
    def feed():
        try:
            proc.stdin.write(body)
            proc.stdin.close()
            done["closed"] = time.monotonic()
        except OSError:
            pass
    feeder = threading.Thread(target=feed, daemon=True)
    feeder.start()
    started = time.monotonic()
    while proc.poll() is None and time.monotonic() - done.get("closed", started) < limit:
        time.sleep(0.01)
    if "closed" not in done:
        verdict = "input never taken in: the server stopped reading (still running after %.0f s)" % (
            time.monotonic() - started)
    elif proc.poll() is None:
        verdict = "still running %.1f s after the end of input" % (time.monotonic() - done["closed"])
    else:
        verdict = "exit %d, %.2f s after the end of input" % (proc.returncode, time.monotonic() - done["closed"])
    if proc.poll() is None:
        proc.kill()
        proc.wait()
    # Collections counted once the server has gone: none may start later.
    time.sleep(0.5)
    return verdict, collections(log)

print("nproc %d, load %.1f" % (os.cpu_count(), os.getloadavg()[0]))
cases = [
    ("400 tools/list + 30 collecting calls, stdout unread",
     [line(2 + n, LIST) for n in range(400)] + [line(402 + n, GATED) for n in range(30)]),
    ("2,500 pings, stdout unread", [line(2 + n, PING) for n in range(2500)]),
]
for name, requests in cases:
    for r in range(runs):
        verdict, count = run(requests)
        print("%s, run %d: %s; %d collections started" % (name, r + 1, verdict, count))

def late_reader(count, pause):
    env = dict(os.environ, QORVEX_FAKE_SCENARIO=work, QORVEX_FAKE_LOG=tempfile.mkdtemp(dir=work))
    proc = subprocess.Popen([binary, "mcp", "--wsl-only", "--interval-ms", "100"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    body = INIT + b"".join(line(2 + n, LIST) for n in range(count))
    feeder = threading.Thread(target=lambda: (proc.stdin.write(body), proc.stdin.flush()), daemon=True)
    feeder.start()
    time.sleep(pause)
    seen = {}
    rest = b""
    fd = proc.stdout.fileno()
    last = time.monotonic()
    while len(seen) < count + 1 and time.monotonic() - last < 10:
        if not select.select([fd], [], [], 0.5)[0]:
            continue
        chunk = os.read(fd, 1 << 20)
        if not chunk:
            break
        last = time.monotonic()
        *lines, rest = (rest + chunk).split(b"\n")
        for text in lines:
            id_ = int(text[len(b'{"jsonrpc":"2.0","id":'):].split(b",", 1)[0])
            seen[id_] = seen.get(id_, 0) + 1
    feeder.join(10)
    proc.stdin.close()
    proc.stdout.read()
    code = proc.wait()
    missing = count + 1 - len(seen)
    repeated = sum(1 for n in seen.values() if n > 1)
    return "%d answers of %d (missing %d, repeated %d, the last %s), exit %d" % (
        sum(seen.values()), count + 1, missing, repeated, "answered" if count + 1 in seen else "missing", code)

for r in range(runs):
    print("20,000 tools/list, read 3 s later with the input open, run %d: %s" % (r + 1, late_reader(20000, 3.0)))
PY
