# shellcheck shell=bash
# Sourced by scripts/lib/stages.sh and scripts/wine_gtest; not run on its
# own. GoogleTest runs: the environment variables GoogleTest would take its
# settings from, left out; the recorded run and the one reader of its
# verdict (gtest_judge, printed by gtest_verdict), from what GoogleTest
# alone writes; and the readers of its log, which name the tests it failed
# and the one it was in when it hung or crashed. The stages themselves are
# scripts/lib/stages.sh.

# gtest_clear_environment: removes from this script's environment every
# variable GoogleTest reads (its GTEST_ settings: filter, sharding,
# repetition, colour, output, flag file...; and the few it takes from Bazel),
# so that what the caller's environment holds never decides which tests run
# or how often: each run gives its settings as flags or sets them itself.
# Names are compared without case, as Windows does for a program under wine.
gtest_clear_environment() {
  local name
  for name in $(compgen -e); do
    case ${name^^} in
      GTEST_* | TESTBRIDGE_TEST_ONLY | TESTBRIDGE_TEST_RUNNER_FAIL_FAST | TEST_PREMATURE_EXIT_FILE | \
        XML_OUTPUT_FILE | TEST_TMPDIR) unset "$name" ;;
    esac
  done
}

# A recorded run (gtest_command) keeps GoogleTest's default output (not
# --gtest_brief), without colours, in its log LOG: a "[ RUN      ]" line is
# flushed as each test starts, whereas the brief output prints nothing of a
# test before it fails, so only the default output names a test that never
# ended. Its verdict is read from what only GoogleTest itself writes beside
# the log, never from the log, which holds the tests' own output too (a test
# may print a summary line and exit(0)):
# - LOG.exit, its TEST_PREMATURE_EXIT_FILE: made before the run, removed by
#   GoogleTest once its run is over. Still there, the run ended early.
# - LOG.json, its report (--gtest_output=json:): written once the last test
#   has ended, with each test's result. Its count of tests run must be
#   LOG.expected, what the binary listed for the run (--gtest_list_tests).
# A child run of the binary is given none of these (the tests leave every
# GoogleTest variable out of its environment, and the report is a flag).

# gtest_listed_count SHARD SHARDS: of the tests that --gtest_list_tests
# printed on standard input, how many a run that is shard SHARD (from 0) of
# SHARDS runs (0 1 for an unsharded run): the disabled ones left out, every
# SHARDS-th from the SHARD-th, as GoogleTest's sharding gives them.
gtest_listed_count() {
  awk -v shard="$1" -v shards="$2" '{ sub(/\r$/, "") }
    /^[^ ]/ { suite = $1; sub(/\.$/, "", suite); next }
    /^  [^ ]/ {
      if (suite ~ /^DISABLED_|\/DISABLED_/ || $1 ~ /^DISABLED_|\/DISABLED_/) next
      if (runnable++ % shards == shard) count++
    }
    END { print count + 0 }'
}

# gtest_command LOG EXPECTED COMMAND...: prepares a recorded run of COMMAND
# (a GoogleTest binary with its arguments, or `wine BINARY.exe ARGUMENTS...`)
# whose output is to go to LOG and which is to run EXPECTED tests, and leaves
# the command line that runs it in the array gtest_run. The files beside the
# log are named by absolute paths (a test may change the working folder),
# through winepath for a Windows binary.
# shellcheck disable=SC2034 # gtest_run is read by the callers
gtest_command() {
  local log exit_file json
  log=$(realpath -m "$1")
  rm -f "$log.json"
  echo "$2" >"$log.expected"
  : >"$log.exit"
  exit_file=$log.exit
  json=$log.json
  shift 2
  if [ "$1" = wine ]; then
    exit_file=$(winepath -w "$exit_file") || return 1
    json=$(winepath -w "$json") || return 1
  fi
  gtest_run=(env "TEST_PREMATURE_EXIT_FILE=$exit_file" "$@" "--gtest_output=json:$json" --gtest_brief=0 --gtest_color=no)
}

# gtest_report LOG: from the report LOG.json, the count of tests that ran,
# then each failed test, one a line ("a failure outside any test" for one in
# no test: a global environment's set-up or tear-down, say). Fails when there
# is no whole report. GoogleTest 1.12.1 writes the entry of a failure outside
# any test without the comma that should part it from the suite before it
# ("    }    {" then its name, NonTestSuiteFailure, on the next line): that
# one known fault is mended before the report is read.
gtest_report() {
  python3 - "$1.json" <<'EOF'
import json, re, sys
outside = re.compile(r'\n    \}(    \{\r?\n      "name": "NonTestSuiteFailure",)')
try:
    with open(sys.argv[1], encoding="utf-8", newline="") as report:
        text = report.read()
    try:
        suites = json.loads(text)["testsuites"]
    except ValueError:
        suites = json.loads(outside.sub(r'\n    },\1', text, count=1))["testsuites"]
    ran, failed = 0, []
    for suite in suites:
        for test in suite["testsuite"]:
            if suite["name"] == "NonTestSuiteFailure" and test["name"] == "":
                failed.append("a failure outside any test")
                continue
            if test["status"] == "RUN" and test["result"] in ("COMPLETED", "SKIPPED"):
                ran += 1
            if test.get("failures"):
                failed.append(suite["name"] + "." + test["name"])
except (OSError, ValueError, KeyError, TypeError):
    sys.exit(1)
print(ran)
for name in failed:
    print(name)
EOF
}

# gtest_judge LOG [STATUS]: the one verdict on a recorded run that ended
# with STATUS (none for a run ended from outside: on a time limit, on a
# signal). Returns 0 when it passed: LOG.exit gone, the report whole, every
# expected test run, none failed, status 0. Leaves in gtest_outcome how many
# tests passed, or what a failed run names: its failed tests, by its report;
# when it ended before its report, the tests its log shows failed and the
# one it was in, marked "(unfinished)". Leaves in gtest_rerun the failed
# tests, one a line, when they alone failed the run by its report (every
# expected test run, no failure outside a test), else nothing: what may be
# run again by name.
# shellcheck disable=SC2034 # gtest_rerun is read by the callers
gtest_judge() {
  local log=$1 status=${2:-} report='' expected ran names unfinished
  gtest_rerun=''
  if [ ! -e "$log.exit" ]; then report=$(gtest_report "$log") || report=''; fi
  if [ -z "$report" ]; then
    names=''
    unfinished=''
    if [ -e "$log" ]; then
      names=$(gtest_failed_tests "$log" | paste -sd' ' -)
      unfinished=$(gtest_unfinished_test "$log")
    fi
    if [ -n "$unfinished" ]; then names+="${names:+ }$unfinished (unfinished)"; fi
    gtest_outcome="${names:-no test named}, ended before its summary"
    return 1
  fi
  ran=$(head -n 1 <<<"$report")
  names=$(tail -n +2 <<<"$report" | paste -sd' ' -)
  expected=$(cat "$log.expected" 2>/dev/null) || expected=
  if [ -n "$names" ]; then
    gtest_outcome=$names
    if [ "$ran" = "$expected" ] && ! grep -qx 'a failure outside any test' <<<"$report"; then
      gtest_rerun=$(tail -n +2 <<<"$report")
    fi
    return 1
  fi
  if [ "$ran" != "$expected" ]; then
    gtest_outcome="no test named, ran $ran of the ${expected:-?} tests listed"
    return 1
  fi
  if [ "$status" != 0 ]; then
    gtest_outcome="no test named"
    return 1
  fi
  if [ "$ran" = 1 ]; then gtest_outcome="1 test passed"; else gtest_outcome="$ran tests passed"; fi
}

# gtest_verdict LOG [STATUS]: gtest_judge's verdict, printed (for a caller
# that reads it as $(gtest_verdict ...)), and its status.
gtest_verdict() {
  local passed=0
  gtest_judge "$@" || passed=$?
  echo "$gtest_outcome"
  return "$passed"
}

# gtest_failed_tests LOG: the failed tests, one a line. "[  FAILED  ]
# Suite.Name (12 ms)" as one fails, "[  FAILED  ] Suite.Name" in the summary;
# "[  FAILED  ] 1 test, listed below:" names no test.
gtest_failed_tests() {
  sed -nE 's/^\[  FAILED  \] ([A-Za-z_][A-Za-z0-9_/]*\.[A-Za-z0-9_/]+).*/\1/p' "$1" | sort -u
}

# gtest_unfinished_test LOG: the test that started and never ended (the one
# that hung or crashed), if any.
gtest_unfinished_test() {
  awk '{ sub(/\r$/, "") } # the text output of a Windows program under wine
    /^\[ RUN      \] / { test = $4 }
    /^\[       OK \] |^\[  FAILED  \] |^\[  SKIPPED \] / {
      name = $4; sub(/,$/, "", name) # "Suite/Case.Name/0, where GetParam() = ..."
      if (name == test) test = ""
    }
    END { print test }' "$1"
}

# gtest_brief_view LOG: the log as the brief output shows it, and a little
# more: the lines of each test that failed or never ended, from its
# "[ RUN      ]" line on, and what stands outside tests, without the
# "[----------]" lines and the empty lines after them. Each piece as soon as
# it is known, when the log is read as it is written.
gtest_brief_view() {
  awk '{ sub(/\r$/, "") }
    /^\[ RUN      \] / { held = $0 "\n"; in_test = 1; next }
    in_test && /^\[       OK \] |^\[  SKIPPED \] / { held = ""; in_test = 0; next }
    in_test && /^\[  FAILED  \] / { printf "%s%s\n", held, $0; fflush(); held = ""; in_test = 0; next }
    in_test { held = held $0 "\n"; next }
    /^\[----------\] |^$/ { next }
    { print; fflush() }
    END { printf "%s", held }' "$1"
}
