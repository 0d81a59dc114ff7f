#!/usr/bin/env bash
# The MCP server through the real binary over pipes, against the stand-ins of
# the large simulated host (bench/large_host_scenario.py):
# - latency of list_resources (limit 50, by CPU) on the retained snapshot:
#   median and p99 of one call at a time, request written to the answer read;
# - server CPU of a 1,000-item listing (user + system of all its threads,
#   from their schedstat run times, per call);
# - peak and remaining resident memory after one long request line, for
#   every shape of line that costs the most per byte (one string, one number
#   of all digits, an integer too large for a double or a fraction, [0,0,...],
#   [[],[],...], {"a":0,...}), each in a ping's parameters, as tool-call
#   arguments and in a batch, and texts that the answer echoes (an unknown
#   method's name, a `_meta` version answered -32022; plain, and of raw U+0085,
#   which the answer escapes into three times its bytes), against a session
#   without it (VmHWM and VmRSS), for each line size in MCP_BENCH_LINE_MIB
#   (default "16"; e.g. "1 4 8 16"), with the time from the line's writing to
#   the answer of the request after it; and a ping whose "id" is repeated past
#   the value budget, its first "id" before or after 8,200 other kept members
#   (each later "id" takes the place of the last). MCP_BENCH_SHAPES keeps only
#   the lines whose names hold that text. The request after the long line must
#   be answered (an echoing line with its error and the whole text), and the
#   session must end cleanly. Also a request whose own parameters hold a value
#   the reading cannot hold (1e400 in a tool call's arguments, "\ud800" as a
#   listing's cursor) beside valid metadata declaring "2026-07-28", with a long
#   string ID (plain, and of raw U+0085) that its limit answer echoes: as the
#   first request (it starts the connection) and after an initialize declaring
#   "2026-07-28"; then a listing with the same metadata is answered. For every
#   line, the server's CPU (all its threads) from the line's writing to the
#   answer after it. And a tool call whose arguments hold 8,100 keys and then
#   repeats of them: keys whose std::hash puts them in one bucket of an
#   unordered container of 8,100 entries (qorvex_bucket_keys finds them), as
#   a client that aims at a hash table's buckets would send, beside as many
#   ordinary keys ("k0" to "k8099"), the server's CPU side by side.
# Every answer is checked to hold what it claims (result, number of rows).
# Usage: bash bench/mcp_server.sh [calls [binary]]   (builds build/linux first;
# another binary must sit in build/linux/bin, beside the stand-ins; calls 0
# measures the long lines only)
set -euo pipefail
cd "$(dirname "$0")/.."
calls=${1:-1000}
binary=${2:-build/linux/bin/qorvex}
cmake -S . -B build/linux -G Ninja -DQORVEX_BENCH=ON >/dev/null
cmake --build build/linux --target qorvex qorvex_fakes qorvex_bucket_keys >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 bench/large_host_scenario.py "$work/scenario"

python3 - "$work" "$calls" "$binary" build/linux/bin/qorvex_bucket_keys <<'PY'
import glob, json, os, subprocess, sys, tempfile, time
work, calls, binary, bucket_keys = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
MIB = 1024 * 1024
SIZES = [int(size) for size in os.environ.get("MCP_BENCH_LINE_MIB", "16").split()]

# A server, initialized with `version` (None: not yet started).
def start(version="2025-06-18"):
    env = dict(os.environ, QORVEX_FAKE_SCENARIO=os.path.join(work, "scenario"),
               QORVEX_FAKE_LOG=tempfile.mkdtemp(dir=work))
    proc = subprocess.Popen([binary, "mcp", "--interval-ms", "100"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, env=env)
    if version is not None:
        send(proc, {"jsonrpc": "2.0", "id": 0, "method": "initialize",
                    "params": {"protocolVersion": version, "capabilities": {},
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
if calls > 0:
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

# One long request line (its line feed included, the size given), then a ping.
FILLS = [("one string", '"', "x", '"'), ("one integer 1000...", "1", "0", "0"), ("one number 0.000...1", "0.", "0", "1"),
         ("[0,0,...]", "[", "0,", "0]"), ("[[],[],...]", "[", "[],", "[]]"), ('{"a":0,...}', "{", '"a":0,', '"a":0}')]
WRAPPERS = [("in a ping's params", '{"jsonrpc":"2.0","id":2,"method":"ping","params":{"pad":', "}}"),
            ("as name_contains of a tools/call",
             '{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_resources",'
             '"arguments":{"name_contains":', "}}}"),
            ("in a batch", '[{"jsonrpc":"2.0","id":2,"method":"ping","params":{"pad":', "}}]")]
# A shape: its name, the line's text before, of each item and after its
# items, what its answer echoes (None: nothing checked), and the protocol
# version of the initialize before it (None: the line comes first).
shapes = [(fill + " " + where, head + open_, item, close + tail, None, "2025-06-18")
          for fill, open_, item, close in FILLS for where, head, tail in WRAPPERS]
shapes.append(("a batch of pings", "[", '{"jsonrpc":"2.0","id":2,"method":"ping"},',
               '{"jsonrpc":"2.0","id":2,"method":"ping"}]', None, "2025-06-18"))
# Texts the answer echoes: the error code, and where the text stands in it.
# Raw U+0085 is two bytes that the answer escapes into six.
IN_MESSAGE = (-32601, lambda message: message["error"].get("message"))
IN_REQUESTED = (-32022, lambda message: (message["error"].get("data") or {}).get("requested"))
UNKNOWN_METHOD = '{"jsonrpc":"2.0","id":2,"method":"'
DECLARED_VERSION = '{"jsonrpc":"2.0","id":2,"method":"ping","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"'
shapes.append(("unknown method, echoed in the error", UNKNOWN_METHOD, "x", '"}', IN_MESSAGE, "2025-06-18"))
shapes.append(("unknown method of U+0085, echoed in the error", UNKNOWN_METHOD, "\u0085", '"}', IN_MESSAGE,
               "2025-06-18"))
shapes.append(("_meta version of U+0085, echoed in -32022", DECLARED_VERSION, "\u0085", '"}}}', IN_REQUESTED,
               "2025-06-18"))
KEPT = '"result":0,' * 8200
shapes.append(("ping, id repeated, the first early", '{"jsonrpc":"2.0","method":"ping","id":2,' + KEPT, '"id":2,',
               '"id":2}', None, "2025-06-18"))
shapes.append(("ping, id repeated, the first late", '{"jsonrpc":"2.0","method":"ping",' + KEPT, '"id":2,', '"id":2}',
               None, "2025-06-18"))
# A request over a limit in its own parameters beside valid metadata, with a
# long string ID that its limit answer echoes.
META = ('"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",'
        '"io.modelcontextprotocol/clientCapabilities":{}}')
OWN_PARTS = [("1e400 in the arguments", -32602, "tools/call",
              '"name":"list_resources","arguments":{"limit":1e400}'),
             ('"\\ud800" as the cursor', -32600, "tools/list", '"cursor":"\\ud800"')]
for opening, version in [("first", None), ("after initialize 2026-07-28", "2026-07-28")]:
    for id_name, id_item in [("an ID", "x"), ("an ID of U+0085", "\u0085")]:
        for own_name, code, method, own in OWN_PARTS:
            shapes.append(("%s, %s, %s" % (own_name, id_name, opening), '{"jsonrpc":"2.0","id":"', id_item,
                           '","method":"%s","params":{%s,%s}}' % (method, own, META),
                           (code, lambda message: message.get("id")), version))
# Tool-call arguments of many keys and then repeats of them (each repeat
# takes the place of the member before it): keys that share one bucket of a
# hash table of that many entries, and ordinary ones.
KEYS = 8100
KEY_SHAPES = [("arguments of %d keys of one bucket, repeated" % KEYS, "bucket"),
              ("arguments of %d ordinary keys, repeated" % KEYS, "ordinary")]
def arguments_of(keys):
    return ('{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_resources","arguments":{',
            "".join('"%s":0,' % key for key in keys), '"%s":0}}}' % keys[0], None, "2025-06-18")
for name, kind in KEY_SHAPES:
    if os.environ.get("MCP_BENCH_SHAPES", "") not in name:
        continue
    if kind == "ordinary":
        keys = ["k%d" % i for i in range(KEYS)]
    else:
        keys = subprocess.run([bucket_keys, str(KEYS)], check=True, capture_output=True, text=True).stdout.split()
        if len(keys) != KEYS or len(set(keys)) != KEYS:
            sys.exit("qorvex_bucket_keys gave %d distinct keys, not %d" % (len(set(keys)), KEYS))
    shapes.append((name,) + arguments_of(keys))
shapes = [shape for shape in shapes if os.environ.get("MCP_BENCH_SHAPES", "") in shape[0]]

# The line and the text of its items.
def long_line(size, prefix, item, suffix):
    count = (size - 1 - utf8_size(prefix) - utf8_size(suffix)) // utf8_size(item)
    items = item * count
    line = prefix + items + suffix
    line += " " * (size - 1 - utf8_size(line))
    if utf8_size(line) + 1 != size:
        sys.exit("the long line is %d bytes, not %d" % (utf8_size(line) + 1, size))
    return line, items

def utf8_size(text):
    return len(text.encode())

# The request sent after the long line, and whether an answer is the one it
# expects: a ping on a connection started by initialize; a listing with
# metadata on one the long line started (which takes no ping without it).
def next_request(started):
    if started:
        return {"jsonrpc": "2.0", "id": 5, "method": "ping"}, lambda message: message.get("result") == {}
    meta = {"io.modelcontextprotocol/protocolVersion": "2026-07-28", "io.modelcontextprotocol/clientCapabilities": {}}
    return ({"jsonrpc": "2.0", "id": 5, "method": "tools/list", "params": {"_meta": meta}},
            lambda message: len((message.get("result") or {}).get("tools", [])) == 4)

def after_long_line(proc, expected, echo=None, echoed=None):
    # Answers to the long line (its own, or -32600) may come first; the next
    # request's must come, and last. With `echo`, the long line's own answer
    # must be that error, echoing the whole `echoed` text.
    seen = echo is None
    while True:
        line = proc.stdout.readline()
        if not line:
            sys.exit("the server ended after the long line")
        message = json.loads(line)
        if message.get("id") == 5:
            if not expected(message):
                sys.exit("unexpected answer to the request after the long line: %.200s" % line)
            if not seen:
                sys.exit("the long line was not answered with error %d echoing its text" % echo[0])
            return
        if "error" not in message and "result" not in message:
            sys.exit("unexpected answer: %.200s" % line)
        if echo is not None:
            seen = (message.get("error") or {}).get("code") == echo[0] and echo[1](message) == echoed
        elif message.get("id") not in (2, None):
            sys.exit("unexpected answer: %.200s" % line)

def measure(prefix=None, item=None, suffix=None, echo=None, size=0, version="2025-06-18"):
    proc = start(version)
    items = None
    line = None
    if prefix is not None:
        line, items = long_line(size, prefix, item, suffix)
    request, expected = next_request(version is not None)
    begun = time.monotonic()
    cpu = cpu_ns(proc.pid)
    if line is not None:
        write(proc, line)
        del line
    send(proc, request)
    after_long_line(proc, expected, echo, items)
    seconds = time.monotonic() - begun
    cpu = (cpu_ns(proc.pid) - cpu) / 1e9
    time.sleep(0.2)
    peak, left = status(proc.pid, "VmHWM"), status(proc.pid, "VmRSS")
    stop(proc)
    return peak, left, seconds, cpu

base, base_left, _, _ = measure()
print("no long line: peak memory %.1f MiB, resident %.1f MiB" % (base, base_left))
print("%-56s %5s %10s %8s %10s %9s %9s %8s" % ("line", "MiB", "peak MiB", "xline", "added MiB", "added/line",
                                               "answered", "CPU"))
for size_mib in SIZES:
    for name, prefix, item, suffix, echo, version in shapes:
        peak, left, seconds, cpu = measure(prefix, item, suffix, echo, size_mib * MIB, version)
        print("%-56s %5d %10.1f %8.2f %10.1f %9.2fx %8.2fs %7.2fs  (resident after it %.1f MiB)"
              % (name, size_mib, peak, peak / size_mib, peak - base, (peak - base) / size_mib, seconds, cpu, left))
PY
