# shellcheck shell=bash
# Sourced by scripts/test and scripts/test_busy (and, for end_sessions, by
# scripts/lib/tmux.sh); not run on its own. A stage runs in a session of its
# own under a time limit, and is ended with everything it started on every
# way out: its end, its time limit, Ctrl+C, SIGTERM and SIGHUP of the script,
# and a SIGKILL of the script too (then by its watchdog, which sees the script
# gone). A GoogleTest stage still running on the way out is named with the
# test it was in (scripts/lib/gtest.sh reads its log).
#
# A script that runs stages calls stages_init first and stages_stop on its way
# out (in its EXIT trap), and runs without job control. stages_init traps
# INT, TERM and HUP to exit.

stages_lib=$(realpath "${BASH_SOURCE[0]}")
# shellcheck source=scripts/lib/gtest.sh
. "$(dirname "$stages_lib")/gtest.sh"

declare -A stage_watchdogs=() # session ID of a running stage -> its watchdog's PID
declare -A stage_names=()     # session ID of a running GoogleTest stage -> its name
declare -A stage_logs=()      # session ID of a running GoogleTest stage -> its log
stage_sid=                    # session ID of the stage that stage_start started last
stages_stderr=2               # the script's own standard error (stages_init keeps a copy)

# How a stage is ended (end_sessions): SIGTERM first, so that its scripts
# clean up after themselves; SIGKILL once stage_term_seconds have passed,
# again and again for up to stage_kill_seconds more; then what is left is
# reported. Whether anything is left is looked at stage_looks_per_second
# times a second, stage_look_pause seconds apart.
stage_term_seconds=5
stage_kill_seconds=10
stage_looks_per_second=10
stage_look_pause=0.1

# Signals held while a stage starts (stages_signal).
stages_holding=0
stages_held=
stages_ended_by=

# stages_init DIR: DIR is a folder of the script's own, for the time-out
# markers. Opens two pipes that only this script and its stages' watchdogs
# write to (and never do).
# - alive: only the script holds its write end, so its read end sees the end
#   of input once the script is gone, however it ended. The watchdogs watch
#   it. A PID test (kill -0) is not enough: a killed script whose parent has
#   gone is a zombie until PID 1 reaps it (here only every second or two; in
#   a container whose PID 1 is no init, never), and a zombie still answers
#   kill -0; nor can a pipe be fooled by a reused PID.
# - watched: the script and every watchdog hold its write end, so its read
#   end sees the end of input once the script is gone and every stage has
#   been ended (remove_when_gone waits for it).
# Children that must not keep the script "alive" are started with both write
# ends closed (stages_fork leaves open only the ends it is told to keep).
# Keeps a copy of the script's standard error, where stages_stop speaks: a
# signal's trap runs with the redirections of the command it interrupted,
# and stage_wait silences standard error while it ends a stage's leftovers.
stages_init() {
  # Without job control a background child stays in this script's process
  # group, so it is no group leader and setsid(1) calls setsid() in it without
  # forking: the PID that $! gives is the ID of the stage's new session
  # (checked with ps: PID, PGID and SID agree). With job control (bash -i,
  # set -m) setsid would fork, and $! would be a parent that exits at once.
  if [[ $- == *m* ]]; then
    echo "$0: run it as a script, without job control" >&2
    exit 2
  fi
  stages_dir=$1
  exec {stages_stderr}>&2
  local fifo="$stages_dir/stages.fifo"
  rm -f "$fifo"
  mkfifo "$fifo"
  # shellcheck disable=SC2034 # closed by name in stages_fork
  exec {alive_w}<>"$fifo"
  exec {alive_r}<"$fifo"
  rm -f "$fifo"
  mkfifo "$fifo"
  # shellcheck disable=SC2034 # closed by name in stages_fork
  exec {watched_w}<>"$fifo"
  exec {watched_r}<"$fifo"
  rm -f "$fifo"
  trap 'stages_signal INT' INT
  trap 'stages_signal TERM' TERM
  trap 'stages_signal HUP' HUP
}

# The trap of INT, TERM and HUP: the script ends, with 128 + the signal's
# number as its status, through its EXIT trap. While a stage starts or gets
# a new watchdog (between the fork of one and its record in stage_watchdogs,
# when stages_stop would not know it) the signal is only held, and acted on
# once the stage is known (stages_release).
# A case, not an if: bash 5.2 may run a trap while it starts a pipeline, and
# there the trap's first test has now and then been taken as passed when it
# failed; a signal "held" when nothing held it would never be acted on.
stages_signal() {
  case $stages_holding in
    0) ;;
    *)
      stages_held=${stages_held:-$1}
      return 0
      ;;
  esac
  stages_ended_by=$1
  exit $((128 + $(kill -l "$1")))
}

stages_hold() {
  stages_holding=$((stages_holding + 1))
}

stages_release() {
  stages_holding=$((stages_holding - 1))
  if [ "$stages_holding" -eq 0 ] && [ -n "$stages_held" ]; then stages_signal "$stages_held"; fi
}

# stages_fork VARIABLE KEEP OUTPUT COMMAND...: every fork of a stage, of a
# watchdog and of the remover is made here. Starts COMMAND in the background
# in a session of its own (setsid: see stages_init), its input /dev/null,
# its output and errors to the file OUTPUT (- for this script's own), with
# only those of the pipes of stages_init that KEEP names (of alive_r alive_w
# watched_r watched_w) left open, without the copy of the script's standard
# error, and sets VARIABLE (an array's element, say) to its PID, the ID of
# its session. Signals are held from before the fork to after the record:
# one that comes meanwhile is acted on once stages_stop can know the new
# process. A caller that has more to record (a stage's watchdog) holds them
# around the whole.
stages_fork() {
  local variable=$1 keep=$2 output=$3 pipe
  shift 3
  stages_hold
  (
    for pipe in alive_r alive_w watched_r watched_w; do
      if [[ " $keep " != *" $pipe "* ]]; then eval "exec ${!pipe}>&-"; fi
    done
    if [ "$stages_stderr" != 2 ]; then exec {stages_stderr}>&-; fi
    if [ "$output" != - ]; then exec >"$output" 2>&1; fi
    exec setsid "$@" </dev/null
  ) &
  printf -v "$variable" %s "$!"
  stages_release
}

# session_processes SIDS: the processes of the sessions (IDs separated by
# commas), one a line: PID, session ID, state and command line.
session_processes() {
  ps -e -o pid=,sid=,stat=,args= | awk -v sids="$1" '
    BEGIN { n = split(sids, list, ","); for (i = 1; i <= n; i++) wanted[list[i]] = 1 }
    $2 in wanted'
}

# Whether one of the sessions (IDs separated by commas) still has a live
# process (zombies do not count: the orphans of a killed stage wait for PID 1
# to reap them).
session_live() {
  session_processes "$1" | awk '$3 !~ /^Z/ { live = 1 } END { exit !live }'
}

# end_sessions SID...: ends every process of the sessions, those that moved
# to process groups of their own included (the command runner gives each
# stand-in one), as stage_term_seconds and stage_kill_seconds say. Says on
# standard output what is left; callers silence standard error, where bash
# would say "Terminated" for a stage.
end_sessions() {
  [ "$#" -gt 0 ] || return 0
  local sids look
  sids=$(IFS=,; echo "$*")
  pkill -TERM -s "$sids" 2>/dev/null || return 0
  local term_looks=$((stage_term_seconds * stage_looks_per_second))
  local kill_looks=$((stage_kill_seconds * stage_looks_per_second))
  for ((look = 0; look < term_looks; look++)); do
    session_live "$sids" || return 0
    sleep "$stage_look_pause"
  done
  for ((look = 1; look <= kill_looks; look++)); do
    pkill -KILL -s "$sids" 2>/dev/null || true
    session_live "$sids" || return 0
    [ "$look" -eq "$kill_looks" ] || sleep "$stage_look_pause"
  done
  echo "$0: sessions $sids still have processes:"
  session_processes "$sids"
}

# Whether the command that a stage started as (the session's leader) is
# still running: it is a zombie once it has ended, until the script waits
# for it.
stage_running() {
  local stat
  stat=$(ps -o stat= -p "$1") && [[ $stat != Z* ]]
}

# A stage's watchdog, run as `bash -c` in a session of its own with this file
# sourced, so that it outlives a kill of the script's whole process group. It
# waits in a read of the alive pipe. Past the time limit (if not 0) it ends
# the stage's session, leaving the marker file if the stage's command was
# still running (not if it had ended by itself and the script, waiting for
# another stage first, has not seen it yet); the script, seeing the stage
# end, reports it. At the end of input the script is gone, and it ends the
# session for it.
# stage_watchdog LIMIT ALIVE MARKER SID: the limit in seconds, the alive
# pipe's read end, the marker file, the stage's session ID.
stage_watchdog() {
  local limit=$1 alive=$2 marker=$3 sid=$4 status=0
  if [ "$limit" -gt 0 ]; then
    read -r -t "$limit" -u "$alive" _ || status=$?
  else
    read -r -u "$alive" _ || status=$?
  fi
  if [ "$status" -gt 128 ] && stage_running "$sid"; then : >"$marker"; fi
  end_sessions "$sid"
}

# stage_start [-o OUTPUT] [-n NAME -l LOG] LIMIT COMMAND...: starts COMMAND
# in a session of its own, with /dev/null as its input, SIGINT and SIGQUIT
# at their defaults (a script's background jobs start with both ignored, and
# a command run in the foreground would have them), and its watchdog
# (stage_watch). Its output goes to the file OUTPUT, else where this
# function's goes. A GoogleTest stage gives its NAME and its LOG: when the
# script ends while it runs, the test it was in is named (stages_stop). In
# the background, so that a signal's trap runs at once. Leaves the session
# ID (the command's PID, to `wait` for) in stage_sid.
stage_start() {
  local output='' name='' log='' option OPTARG OPTIND=1
  while getopts o:n:l: option; do
    case $option in
      o) output=$OPTARG ;;
      n) name=$OPTARG ;;
      l) log=$OPTARG ;;
      *) return 2 ;;
    esac
  done
  shift $((OPTIND - 1))
  local limit=$1
  shift
  # Held until the stage has its watchdog, by which stages_stop knows it.
  stages_hold
  stages_fork stage_sid "" "${output:--}" env --default-signal=INT,QUIT "$@"
  if [ -n "$log" ]; then
    stage_names[$stage_sid]=$name
    stage_logs[$stage_sid]=$log
  fi
  stage_watch "$stage_sid" "$limit"
  stages_release
}

# stage_watch SID LIMIT: gives the stage a new watchdog, whose time limit
# (LIMIT seconds from now; 0 for none) replaces the one it had. The new one
# starts before the old one ends, so that the stage is never unwatched.
stage_watch() {
  local old=${stage_watchdogs[$1]:-}
  # shellcheck disable=SC2016 # expanded by the watchdog's own shell
  stages_fork "stage_watchdogs[$1]" "alive_r watched_w" /dev/null bash -c '. "$0"; stage_watchdog "$@"' \
    "$stages_lib" "$2" "$alive_r" "$stages_dir/timed-out-$1" "$1"
  if [ -n "$old" ]; then end_watchdog "$old"; fi
}

end_watchdog() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

stop_watchdog() {
  local watchdog=${stage_watchdogs[$1]:-}
  unset 'stage_watchdogs[$1]'
  if [ -n "$watchdog" ]; then end_watchdog "$watchdog"; fi
}

# stage_wait SID: waits for the stage to end, ends what it left running (a
# failed stage's stand-ins, say) and stops its watchdog. Returns the stage's
# status; stage_timed_out is 1 when its time limit ended it, else 0.
# shellcheck disable=SC2034 # stage_timed_out is read by the callers
stage_wait() {
  local status=0
  wait "$1" 2>/dev/null || status=$?
  unset 'stage_names[$1]' 'stage_logs[$1]'
  end_sessions "$1" 2>/dev/null
  stop_watchdog "$1"
  stage_timed_out=0
  if [ -e "$stages_dir/timed-out-$1" ]; then
    stage_timed_out=1
    rm -f "$stages_dir/timed-out-$1"
  fi
  return "$status"
}

# Ends every stage still running, with its watchdog, and names the test each
# GoogleTest stage among them was in: the script's way out. It speaks on the
# copy of the script's standard error: run from a signal's trap it inherits
# whatever redirection the interrupted command had (stage_wait's silenced
# end_sessions, say).
stages_stop() {
  trap '' INT TERM HUP
  local -a sids=("${!stage_watchdogs[@]}") running=()
  local sid why="as $0 ended"
  # Only the GoogleTest stages still running are named: one that has ended
  # by itself, not yet waited for, was not ended here.
  for sid in "${!stage_logs[@]}"; do
    if stage_running "$sid"; then running+=("$sid"); fi
  done
  end_sessions "${sids[@]}" 2>/dev/null
  if [ -n "$stages_ended_by" ]; then why="on SIG$stages_ended_by"; fi
  for sid in "${running[@]}"; do
    echo "$0: ${stage_names[$sid]} was ended $why: $(gtest_verdict "${stage_logs[$sid]}")" >&"$stages_stderr"
  done
  for sid in "${sids[@]}"; do stop_watchdog "$sid"; done
}

# remove_when_gone DIR: removes DIR once this script is gone and every stage
# has been ended, however the script ended: its EXIT trap does it first on
# every way out but SIGKILL. After a SIGKILL the watchdogs end the stages
# first (a stage's scripts may still need the folder to clean up: a tmux
# server is told to end through its socket in it), and the folder goes only
# once the last of them is gone (the end of the watched pipe). A removal
# that meets a file still being written is tried again, each second for up
# to stage_kill_seconds.
remove_when_gone() {
  local folder=$1
  # shellcheck disable=SC2016 # expanded by its own shell
  stages_fork stages_remover watched_r /dev/null bash -c 'watched=$1 folder=$2 tries=$3
    read -r -u "$watched" _
    for ((try = 0; try <= tries; try++)); do
      [ -e "$folder" ] || exit 0
      rm -rf -- "$folder" 2>/dev/null || sleep 1
    done' remove_when_gone "$watched_r" "$folder" "$stage_kill_seconds"
}

# "status N", or the signal that ended a command ("signal ABRT").
status_text() {
  if [ "$1" -gt 128 ] && kill -l "$(($1 - 128))" >/dev/null 2>&1; then
    echo "signal $(kill -l "$(($1 - 128))")"
  else
    echo "status $1"
  fi
}
