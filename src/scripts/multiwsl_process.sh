# Header: clock ticks per second and page size; without them nothing counts.
tck=$(getconf CLK_TCK) || exit 1
pgs=$(getconf PAGESIZE) || exit 1
printf '%s %s\n' "$tck" "$pgs"
# Every stat line, then every BuildKit cgroup line, each prefixed by its own
# file's path (written by grep, never by the process), in one run each. A
# process may put line feeds in its name; the prefix on every line tells the
# reader which lines belong together. LC_ALL=C and -a keep names that are not
# UTF-8 as text. A process that vanished is simply missing.
LC_ALL=C grep -a -H '' /proc/[0-9]*/stat 2>/dev/null
# After the cgroup lines, the stat files of their processes once more, in one
# run: a pid may have passed to another process between the reads, and only a
# start time equal to the first read's ties a cgroup line to that process.
LC_ALL=C grep -a -H ':/docker/buildkit/' /proc/[0-9]*/cgroup 2>/dev/null | {
  set --
  last=
  while IFS= read -r line; do
    printf '%s\n' "$line"
    pid=${line#/proc/}
    pid=${pid%%/*}
    # The lines of one file come together; its stat file is read once.
    [ "$pid" = "$last" ] || set -- "$@" "/proc/$pid/stat"
    last=$pid
  done
  [ $# -eq 0 ] || LC_ALL=C grep -a -H '' "$@" 2>/dev/null
}
