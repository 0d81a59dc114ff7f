# shellcheck shell=bash
# Sourced by scripts/lib/stages.sh and scripts/wine_gtest; not run on its
# own. GoogleTest runs: the environment variables GoogleTest would take its
# settings from, left out, and the readers of its logs, which tell whether a
# run passed and name the tests it failed and the one it was in when it hung
# or crashed. The stages themselves are scripts/lib/stages.sh.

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

# The logs are GoogleTest's default output (not --gtest_brief), without
# colours: a "[ RUN      ]" line is flushed as each test starts, whereas the
# brief output prints nothing of a test before it fails, so only the default
# output names a test that never ended.

# gtest_ran_to_end LOG: whether the run printed its summary.
gtest_ran_to_end() {
  grep -qE '^\[==========\] [0-9]+ tests? from [0-9]+ test suites? ran\.' "$1"
}

# gtest_passed LOG: whether the run passed by its own account: its summary
# comes after the last test's start, says "[  PASSED  ] N tests." and lists
# no failed test. The exit status alone is not enough: a test (or the code
# it runs) that calls exit(0) ends the run with status 0 before the tests
# after it ran.
gtest_passed() {
  awk '{ sub(/\r$/, "") }
    /^\[ RUN      \] / { ran = 0; passed = 0; failed = 0 }
    /^\[==========\] [0-9]+ tests? from [0-9]+ test suites? ran\./ { ran = 1 }
    ran && /^\[  PASSED  \] [0-9]+ tests?\./ { passed = 1 }
    ran && /^\[  FAILED  \] [0-9]+ tests?, listed below:/ { failed = 1 }
    END { exit !(passed && !failed) }' "$1"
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

# gtest_failure_names LOG: what a failed run names: its failed tests and,
# when it ended before its summary, the one it was in, marked "(unfinished)".
gtest_failure_names() {
  local names unfinished
  names=$(gtest_failed_tests "$1" | paste -sd' ' -)
  if ! gtest_ran_to_end "$1"; then
    unfinished=$(gtest_unfinished_test "$1")
    if [ -n "$unfinished" ]; then names+="${names:+ }$unfinished (unfinished)"; fi
    echo "${names:-no test named}, ended before its summary"
  else
    echo "${names:-no test named}"
  fi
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
