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
# The lines holding $2 of the file $1 of every process whose pid begins with
# the digits $3 (every process for an empty $3), in the glob's order. One
# grep reads at most 1000 files: their paths take under a fourth of the
# smallest argument space Linux has (128 KiB), so grep starts whatever the
# count of processes; a larger glob is split by the pid's next digit.
proc_grep() {
  if [ -z "$3" ]; then
    set -- "$1" "$2" "$3" /proc/[0-9]*/"$1"
  else
    set -- "$1" "$2" "$3" /proc/"$3"*/"$1"
  fi
  if [ $# -le 1003 ]; then
    # A glob that matched nothing stays as it is written.
    [ $# -gt 4 ] || [ -e "$4" ] || return 0
    pattern=$2
    shift 3
    grep_files "$pattern" "$@"
    return
  fi
  set -- "$1" "$2" "$3"
  [ -z "$3" ] || [ ! -e "/proc/$3/$1" ] || grep_files "$2" "/proc/$3/$1" || return 1
  for digit in 0 1 2 3 4 5 6 7 8 9; do
    proc_grep "$1" "$2" "$3$digit" || return 1
  done
}
walk_failed() {
  printf 'grep could not run over /proc\n' >&2
  exit 1
}
proc_grep stat '' '' || walk_failed
# After the cgroup lines, the stat files of their processes once more: a pid
# may have passed to another process between the reads, and only a start time
# equal to the first read's ties a cgroup line to that process.
marks=$(proc_grep cgroup ':/docker/buildkit/' '') || walk_failed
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
