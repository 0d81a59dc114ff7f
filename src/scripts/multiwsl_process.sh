# Header: clock ticks per second and page size; without them nothing counts.
tck=$(getconf CLK_TCK) || exit 1
pgs=$(getconf PAGESIZE) || exit 1
printf '%s %s\n' "$tck" "$pgs"
# Every stat line, then every BuildKit cgroup line, each prefixed by its own
# file's path (written by grep, never by the process). A process may put line
# feeds in its name; the prefix on every line tells the reader which lines
# belong together. LC_ALL=C and -a keep names that are not UTF-8 as text.
# grep's status 2 is a file it could not read: a process that vanished is
# simply missing. Above 2 grep did not run at all, and the walk fails.
grep_files() {
  LC_ALL=C grep -a -H "$@" 2>/dev/null || [ $? -le 2 ]
}
# The lines holding $2 of the file $1 of every process, in the glob's order.
# /proc is listed once; grep reads the paths 1000 at a time: they take under
# a fourth of the smallest argument space Linux has (128 KiB), so grep starts
# whatever the count of processes. eval hands the first 1000 positional
# parameters to grep with the words "${1}" "${2}" ... "${1000}", written once
# when a glob first needs them.
first_1000=
proc_grep() {
  pattern=$2
  set -- /proc/[0-9]*/"$1"
  # A glob that matched nothing stays as it is written.
  [ $# -gt 1 ] || [ -e "$1" ] || return 0
  if [ $# -gt 1000 ] && [ -z "$first_1000" ]; then
    n=0
    while [ "$n" -lt 1000 ]; do
      n=$((n + 1))
      first_1000="$first_1000 \"\${$n}\""
    done
  fi
  while [ $# -gt 1000 ]; do
    eval "grep_files \"\$pattern\" $first_1000" || return 1
    shift 1000
  done
  grep_files "$pattern" "$@"
}
walk_failed() {
  printf 'grep could not run over /proc\n' >&2
  exit 1
}
proc_grep stat '' || walk_failed
# After the cgroup lines, the stat files of their processes once more: a pid
# may have passed to another process between the reads, and only a start time
# equal to the first read's ties a cgroup line to that process.
marks=$(proc_grep cgroup ':/docker/buildkit/') || walk_failed
if [ -n "$marks" ]; then
  printf '%s\n' "$marks"
  printf '%s\n' "$marks" | {
    set --
    last=
    while IFS= read -r line; do
      pid=${line#/proc/}
      pid=${pid%%/*}
      # The lines of one file come together; its stat file is read once.
      [ "$pid" = "$last" ] || set -- "$@" "/proc/$pid/stat"
      last=$pid
      if [ $# -ge 1000 ]; then
        grep_files '' "$@" || exit 1
        set --
      fi
    done
    [ $# -eq 0 ] || grep_files '' "$@"
  } || walk_failed
fi
