#!/usr/bin/env python3
# Writes the stand-in scenario of a large simulated host into the folder given:
# 2,000 Windows processes, 1,600 WSL processes in two distros (800 in Ubuntu,
# the primary, and 800 in Debian), 30 Docker and 10 WSLC containers with 20
# processes each (used by bench/oneshot.sh, bench/mcp_server.sh and
# bench/flood_memory.sh), 4,400 processes in all.
# --processes N scales the three process counts to about N in all (the same
# shares: 5/11 Windows, 4/11 WSL, 2/11 in the containers); --containers D,W
# sets the number of Docker and WSLC containers; --flood listings makes every
# container's process listing write its listing and then flood standard output
# without end. The counts go to counts.json (rows per environment and kind).
# The host's Windows logical processors are those the stand-ins may run on,
# counted when they answer (the WSL kernel counters keep 8 processors).
# Usage: python3 bench/large_host_scenario.py FOLDER [--processes N]
#        [--containers D,W] [--flood listings]
import argparse, json, os
parser = argparse.ArgumentParser()
parser.add_argument("root")
parser.add_argument("--processes", type=int, default=4400)
parser.add_argument("--containers", default="30,10")
parser.add_argument("--flood", choices=["listings"])
options = parser.parse_args()
root = options.root
docker_count, wslc_count = (int(n) for n in options.containers.split(","))
windows_count = round(options.processes * 5 / 11)
distro_count = round(options.processes * 2 / 11)
container_processes = max(1, round(options.processes * 2 / 11 / (docker_count + wslc_count or 1)))
os.makedirs(root)
def put(name, text):
    with open(os.path.join(root, name), "w", encoding="utf-8") as f:
        f.write(text)

# Windows: two host samples 0.1 s apart and the application metadata.
def sample(step):
    procs = [{"pid": 1000 + i, "name": "app%03d" % (i % 200), "start_id": 133500000000000000 + i * 10,
              "cpu_time_secs": 10.0 + i * 0.01 + step * (0.001 * (i % 7)), "memory_bytes": 4096 * (1000 + i)}
             for i in range(windows_count)]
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
        for i in range(windows_count)]
put("metadata.json", json.dumps({"processes": meta}, separators=(",", ":")))
# The host has as many logical processors as the stand-in may run on (it
# inherits qorvex's affinity), as a real host's counts agree: the samples'
# 8 and the count query's answer become that number.
processors = '  stdout-replace "\\"logical_cpu_count\\":8," "\\"logical_cpu_count\\":${PROCESSORS},"\n'
put("powershell.rules", """rule contains QorvexSystemTimes
  call 1
  stdout sample-1.json
""" + processors + """rule contains QorvexSystemTimes
  stdout sample-2.json
""" + processors + """rule contains "NumberOfLogicalProcessors } catch"
  stdout-text "8\\r\\n"
  stdout-replace 8 ${PROCESSORS}
rule contains Win32_Process
  stdout metadata.json
""")

# WSL: Ubuntu (primary, with the kernel counters) and Debian, 800 processes
# each, as the per-distro script prints them; later passes are 10 ticks on.
def distro(first_pid, step, primary):
    lines = ["100 4096"]
    for i in range(distro_count):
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
    put("debian-%d.txt" % step, distro(max(5000, 100 + distro_count + 1000), step, False))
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
# processes (at the default scale).
def stats(prefix, count):
    return "".join(json.dumps({"CPUPerc": "%.2f%%" % (0.5 + i * 0.1), "ID": "%s%02d%s" % (prefix, i, "0" * 60),
                               "MemUsage": "%dMiB / 1GiB" % (10 + i), "Name": "%s-svc%02d" % (prefix, i)}) + "\n"
                   for i in range(count))
put("docker-stats.jsonl", stats("d", docker_count))
put("wslc-stats.jsonl", stats("w", wslc_count))
put("top.txt", "PID PPID %CPU RSS TIME COMMAND COMMAND\n" + "".join(
    "%d 1 0.%d %d 00:%02d worker%02d worker%02d --serve\n" % (10 + j, j % 10, 1024 * (j + 1), j, j, j)
    for j in range(container_processes)))
probe = '  stdout-text "BOOT 01234567-89ab-cdef-0123-456789abcdef\\nGROUP 42:77\\nUSAGE 1500000\\nTIME 10.0 10.1\\n"\n'
listing = "  stdout top.txt\n" + ("  flood stdout\n" if options.flood == "listings" else "")
put("docker.rules", 'rule args stats --no-stream --no-trunc --format "{{json .}}"\n  stdout docker-stats.jsonl\n'
    "rule prefix top\n" + listing + "rule prefix exec\n" + probe)
put("wslc.rules", "rule args stats --format json --no-trunc\n  stdout wslc-stats.jsonl\n"
    "rule contains pid,ppid\n" + listing + "rule prefix exec\n" + probe)
counts = {"windows process": windows_count, "wsl process": 2 * distro_count,
          "docker container": docker_count, "docker process": docker_count * container_processes,
          "wslc container": wslc_count, "wslc process": wslc_count * container_processes}
put("counts.json", json.dumps(counts))
