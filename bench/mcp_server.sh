#!/usr/bin/env bash
# The MCP server through the real binary over pipes, against the stand-ins of
# the large simulated host (bench/large_host_scenario.py):
# - latency of list_resources (limit 50, by CPU) on the retained snapshot:
#   median and p99 of one call at a time, request written to the answer read;
# - server CPU of a 1,000-item listing (user + system of all its threads,
#   from their schedstat run times, per call);
# - peak and remaining resident memory after one 16 MiB request line, for a
#   few shapes of line, against a session without it (VmHWM and VmRSS).
# Every answer is checked to hold what it claims (result, number of rows).
# Usage: bash bench/mcp_server.sh [calls [binary]]   (builds build/linux first;
# another binary must sit in build/linux/bin, beside the stand-ins)
set -euo pipefail
cd "$(dirname "$0")/.."
calls=${1:-1000}
binary=${2:-build/linux/bin/qorvex}
cmake -S . -B build/linux -G Ninja >/dev/null
cmake --build build/linux --target qorvex qorvex_fakes >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 bench/large_host_scenario.py "$work/scenario"

python3 - "$work" "$calls" "$binary" <<'PY'
import glob, json, os, subprocess, sys, tempfile, time
work, calls, binary = sys.argv[1], int(sys.argv[2]), sys.argv[3]
LINE = 16 * 1024 * 1024

def start():
    env = dict(os.environ, QORVEX_FAKE_SCENARIO=os.path.join(work, "scenario"),
               QORVEX_FAKE_LOG=tempfile.mkdtemp(dir=work))
    proc = subprocess.Popen([binary, "mcp", "--interval-ms", "100"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, env=env)
    send(proc, {"jsonrpc": "2.0", "id": 0, "method": "initialize",
                "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                           "clientInfo": {"name": "bench", "version": "1"}}})
    answer(proc, 0)
    return proc

def send(proc, message):
    write(proc, json.dumps(message, separators=(",", ":")))

def write(proc, line):
    proc.stdin.write(line.encode() + b"\n")
    proc.stdin.flush()

def answer(proc, id_):
    line = proc.stdout.readline()
    if not line:
        sys.exit("the server ended")
    message = json.loads(line)
    if message.get("id") != id_:
        sys.exit("unexpected answer: %.200s" % line)
    return message, len(line)

def call(proc, id_, arguments):
    send(proc, {"jsonrpc": "2.0", "id": id_, "method": "tools/call",
                "params": {"name": "list_resources", "arguments": arguments}})

def rows(message, expected):
    result = message.get("result", {})
    data = result.get("structuredContent", {}).get("data")
    if result.get("isError") is not False or not isinstance(data, list) or len(data) != expected:
        sys.exit("the answer does not hold %d rows: %.300s" % (expected, json.dumps(message)))
    if json.loads(result["content"][0]["text"]) != result["structuredContent"]:
        sys.exit("the text item differs from the structured content")

def cpu_ns(pid):
    total = 0
    for task in glob.glob("/proc/%d/task/*/schedstat" % pid):
        with open(task) as f:
            total += int(f.read().split()[0])
    return total

def status(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) / 1024.0
    return 0.0

def stop(proc):
    proc.stdin.close()
    proc.stdout.read()
    if proc.wait() != 0:
        sys.exit("qorvex mcp failed")

print("nproc %d" % os.cpu_count())
proc = start()
call(proc, 1, {"limit": 1})
first, _ = answer(proc, 1)
rows(first, 1)
snapshot_id = first["result"]["structuredContent"]["snapshot"]["snapshot_id"]

top50 = {"snapshot_id": snapshot_id, "limit": 50, "sort_by": "cpu"}
for i in range(20):
    call(proc, 2, top50)
    rows(answer(proc, 2)[0], 50)
latencies = []
size = 0
begun = time.monotonic()
for i in range(calls):
    start_at = time.perf_counter()
    call(proc, 3, top50)
    message, size = answer(proc, 3)
    latencies.append((time.perf_counter() - start_at) * 1000.0)
    rows(message, 50)
latencies.sort()
pick = lambda q: latencies[min(len(latencies) - 1, int(q * len(latencies)))]
print("list_resources limit 50 on the retained snapshot, %d calls one at a time: median %.3f ms, p99 %.3f ms, "
      "max %.3f ms (answer %d bytes)" % (calls, pick(0.5), pick(0.99), latencies[-1], size))

def listing_cpu(listings):
    before = cpu_ns(proc.pid)
    for i in range(listings):
        call(proc, 4, {"snapshot_id": snapshot_id, "limit": 1000})
        message, size = answer(proc, 4)
        rows(message, 1000)
    return (cpu_ns(proc.pid) - before) / 1e6 / listings, size

listings = 20
first, _ = listing_cpu(5)
used, size = listing_cpu(listings)
if time.monotonic() - begun > 55:
    sys.exit("the snapshot may have left the 60-second retention: use fewer calls")
print("list_resources limit 1000: %.1f ms of server CPU per call (%d calls after 5 that took %.1f ms each; "
      "answer %d bytes)" % (used, listings, first, size))
stop(proc)

# One long request line (16 MiB with its line feed), then a ping.
shapes = [
    ("string in a ping's params", '{"jsonrpc":"2.0","id":2,"method":"ping","params":{"pad":"', '"}}'),
    ("long name_contains argument",
     '{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_resources","arguments":{"name_contains":"',
     '"}}}'),
    ("unknown method, echoed in the error", '{"jsonrpc":"2.0","id":2,"method":"', '"}'),
]
for name, prefix, suffix in [("no long line", None, None)] + shapes:
    proc = start()
    if prefix is not None:
        write(proc, prefix + "x" * (LINE - 1 - len(prefix) - len(suffix)) + suffix)
        message, _ = answer(proc, 2)
        if "result" not in message and "error" not in message:
            sys.exit("no answer to the long line")
    send(proc, {"jsonrpc": "2.0", "id": 5, "method": "ping"})
    answer(proc, 5)
    time.sleep(0.2)
    peak, left = status(proc.pid, "VmHWM"), status(proc.pid, "VmRSS")
    stop(proc)
    print("%s: peak memory %.1f MiB (%.2fx a 16 MiB line), resident after it %.1f MiB" % (name, peak, peak / 16.0, left))
PY
