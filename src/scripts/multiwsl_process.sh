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
# The process folders, listed once, in the shell's order (sorted by name).
# The glob names only the folders: a glob of their files would look up every
# file once more before grep opens it.
set -- /proc/[0-9]*
# A glob that matched nothing stays as it is written.
[ $# -gt 1 ] || [ -e "$1" ] || set --
# grep reads the files 1000 at a time: their paths take under a fourth of the
# smallest argument space Linux has (128 KiB), so grep starts whatever the
# count of processes. eval hands it the file $kind of the first 1000 folders
# with the words "${1}/$kind" "${2}/$kind" ... "${1000}/$kind", written once,
# ten at a step; the last, shorter run takes the first words of the same text.
words=
for n in 1 2 3 4 5 6 7 8 9; do
  words="$words \"\${$n}/\$kind\""
done
tens=1
while [ "$tens" -lt 100 ]; do
  step=
  for n in 0 1 2 3 4 5 6 7 8 9; do
    step="$step \"\${$tens$n}/\$kind\""
  done
  words=$words$step
  tens=$((tens + 1))
done
words="$words \"\${1000}/\$kind\""
last_words=${words%%" \"\${$((($# + 999) % 1000 + 2))}/"*}
# The lines holding $2 in the file $1 of each folder named after them, in
# their order.
# shellcheck disable=SC2034 # kind and pattern are read by the words under eval
proc_grep() {
  kind=$1
  pattern=$2
  shift 2
  while [ $# -gt 1000 ]; do
    eval "grep_files \"\$pattern\" $words" || return 1
    shift 1000
  done
  [ $# -eq 0 ] || eval "grep_files \"\$pattern\" $last_words"
}
walk_failed() {
  printf 'grep could not run over /proc\n' >&2
  exit 1
}
proc_grep stat '' "$@" || walk_failed
# After the cgroup lines, the stat files of their processes once more: a pid
# may have passed to another process between the reads, and only a start time
# equal to the first read's ties a cgroup line to that process.
marks=$(proc_grep cgroup ':/docker/buildkit/' "$@") || walk_failed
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
