# Sourced by scripts/plant-faults and scripts/mutate: a scratch copy of this
# tree, its incremental build, and the test suite run in it. The caller sets
#   root    the tree to copy (the files git tracks in its working tree as
#           they are now, uncommitted changes included)
#   jobs    parallel jobs for the build
#   limit   seconds the suite may take
# and calls scratch_start with the program's name. The tests that read the
# shared corpus skip in the copy (it is not beside the copy). KEEP=1 keeps
# the scratch folder (its path is printed); SCRATCH=DIR takes up such a
# folder again: the files that differ from the tree's are copied over it
# (none is removed) and only what they touch is built.

# Makes $scratch and its copy $tree of the tree; removed at exit unless KEEP=1
# or SCRATCH is set.
scratch_start() {
  local program=$1 file
  if [[ -n "${SCRATCH:-}" ]]; then
    [[ -f "$SCRATCH/tree/build/CMakeCache.txt" ]] || {
      echo "$program: $SCRATCH is not a scratch folder kept with KEEP=1" >&2
      exit 2
    }
    scratch=$(cd "$SCRATCH" && pwd)
    tree=$scratch/tree
    echo "scratch copy: $scratch (taken up again)"
    while IFS= read -r -d '' file; do
      cmp -s "$root/$file" "$tree/$file" || (cd "$root" && cp --parents -t "$tree" "$file") || {
        echo "$program: cannot copy $file" >&2
        exit 2
      }
    done < <(cd "$root" && git ls-files -z --cached --others --exclude-standard)
    return
  fi
  scratch=$(mktemp -d "/tmp/stagefit-$program-XXXXXX")
  if [[ "${KEEP:-}" == 1 ]]; then
    echo "scratch copy: $scratch"
  else
    trap 'rm -rf "$scratch"' EXIT
  fi
  tree=$scratch/tree
  mkdir -p "$tree"
  (cd "$root" && git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$tree" 2>/dev/null) || {
    echo "$program: cannot copy the tree" >&2
    exit 2
  }
}

build() {
  cmake --build "$tree/build" -j "$jobs" --target stagefit stagefit_tests stagefit_kill_at_step >"$scratch/build.log" 2>&1
}

# The suite in the copy, run by the test binary itself (one process, far
# quicker than ctest's one per test); prints the names of the tests that
# failed, one a line, and that of a test that never ended followed by
# " (did not end)", or of a test during which the binary died (a signal,
# an abort, memory run out: CI fails as surely) followed by " (crashed)".
# Returns 0 when the suite ran to its end, hung in a test or died in one.
# FILTER, when set, is its --gtest_filter.
suite() {
  # SIGKILL 10 s after the SIGTERM, for a test binary that does not end on
  # it; then whatever tool the suite started and left behind (a hung mutant
  # of the tool may ignore SIGTERM, and a child in a session of its own is
  # out of timeout's reach) is killed, or it would go on writing into a
  # file of the suite's for as long as the disk lasts (64 GB, seen once).
  timeout --kill-after=10 "$limit" "$tree/build/tests/stagefit_tests" ${FILTER:+--gtest_filter="$FILTER"} >"$scratch/tests.log" 2>&1
  local ran=$?
  pkill -KILL -f "^$tree/build/stagefit( |$)" 2>/dev/null
  sed -n 's/^\[  FAILED  \] \([^ ,]*\).*/\1/p' "$scratch/tests.log" | grep -v '^[0-9]*$' | sort -u
  # 124: ended by the time limit's SIGTERM; 137: by the SIGKILL after it.
  if [[ $ran -eq 124 || $ran -eq 137 ]]; then
    # The test that started last and never ended.
    grep '^\[ RUN      \]' "$scratch/tests.log" | tail -1 | sed 's/^\[ RUN      \] \(.*\)/\1 (did not end)/'
    return 0
  fi
  grep -q '^\[==========\] .* ran\.' "$scratch/tests.log" && return 0
  # Died inside a test: that test is the one started last.
  if [[ $ran -ne 0 ]] && grep -q '^\[ RUN      \]' "$scratch/tests.log"; then
    grep '^\[ RUN      \]' "$scratch/tests.log" | tail -1 | sed 's/^\[ RUN      \] \(.*\)/\1 (crashed)/'
    return 0
  fi
  return 1
}

# Configures and builds the clean copy and runs the suite on it, which must
# pass, in $clean_suite_seconds; exits with status 2 otherwise.
scratch_build_clean() {
  local program=$1 failing started
  echo "building the clean copy in $tree/build"
  [[ -f "$tree/build/CMakeCache.txt" ]] || cmake -S "$tree" -B "$tree/build" -DCMAKE_BUILD_TYPE=Release -DSTAGEFIT_WERROR=OFF >"$scratch/configure.log" 2>&1 || {
    cat "$scratch/configure.log" >&2
    exit 2
  }
  build || { tail -30 "$scratch/build.log" >&2; exit 2; }
  started=$SECONDS
  failing=$(suite) || { tail -30 "$scratch/tests.log" >&2; exit 2; }
  clean_suite_seconds=$((SECONDS - started))
  if [[ -n "$failing" ]]; then
    echo "$program: the clean copy fails already:" >&2
    echo "$failing" >&2
    exit 2
  fi
}
