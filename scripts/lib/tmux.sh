# shellcheck shell=bash
# Sourced by scripts/tui_test and scripts/pty_test; not run on its own. A
# tmux server of the script's own, on a socket in the script's folder, and
# its end with everything its panes run on the script's way out: through the
# socket, and by the server's PID and its panes' sessions when the socket has
# gone (the folder removed from under the script) or the server does not
# answer.

# shellcheck source=scripts/lib/stages.sh
. "$(dirname "${BASH_SOURCE[0]}")/stages.sh" # end_sessions

tmux_socket=  # the socket's path, set by the script before tmux_start
tmux_server=  # the server's PID, once known
tm() { tmux -S "$tmux_socket" "$@"; }

# tmux_start WIDTH HEIGHT: starts the server, with a session whose one pane
# runs sh, and records the server's PID.
tmux_start() {
  tm -f /dev/null new-session -d -x "$1" -y "$2" sh
  tmux_server=$(tm display-message -p '#{pid}')
}

# tmux_end: ends the server and every process of its panes. The server runs
# in a session of its own, and so does each pane's process, with what it
# starts (qorvex, and the stand-ins qorvex starts in process groups of their
# own). kill-server hangs the panes up; then each of those sessions is ended
# (SIGTERM, SIGKILL 2 s later, for up to 2 s more), within the 5 s that a
# stage's watchdog leaves the script between its SIGTERM and its SIGKILL.
tmux_end() {
  local panes=''
  if [ -n "$tmux_server" ]; then panes=$(pgrep -P "$tmux_server" | paste -sd' ' -) || true; fi
  tm kill-server >/dev/null 2>&1 || true
  if [ -n "$tmux_server" ]; then
    # shellcheck disable=SC2086 # one word per session
    stage_term_seconds=2 stage_kill_seconds=2 end_sessions "$tmux_server" $panes >&2
  fi
}
