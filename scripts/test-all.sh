#!/usr/bin/env bash
# `make test`: the plain build (Release, with the benchmarks) and its suite, the same suite
# under AddressSanitizer and UBSan, and the page's tests.
#
# The suites mostly wait on sockets, timers and child programs, so the sanitizer build and the
# page's tests run beside the plain suite at a lower priority: they take the cores the suite
# leaves idle and yield them whenever it wants them. The sanitizer suite starts only once the
# plain one has ended, so each suite's real programs still run alone as CTest schedules them.
# Each stage's output is kept in its own log and printed whole when everything has ended.
set -uo pipefail
cd "$(dirname "$0")/.."

jobs=${JOBS:-$(nproc)}
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
started=$SECONDS

# stage NAME COMMAND...: runs COMMAND with its output in NAME's log and notes how it ended.
stage() {
  local name=$1 begin=$SECONDS
  shift
  if "$@" >>"$logs/$name.log" 2>&1; then
    echo passed >"$logs/$name.outcome"
  else
    echo failed >"$logs/$name.outcome"
  fi
  echo $((SECONDS - begin)) >"$logs/$name.took"
  echo "make test: $name $(cat "$logs/$name.outcome") after $((SECONDS - begin)) s"
}

suite() { (cd "$1" && ctest --output-on-failure -j "$jobs" --timeout 300); }

make --no-print-directory build JOBS="$jobs" || exit 1
echo "make test: plain build done after $((SECONDS - started)) s"

stage plain suite build &
plain=$!
stage page nice -n 10 make --no-print-directory ui-test &
page=$!
stage asan-build nice -n 19 make --no-print-directory build SANITIZE=1 JOBS="$jobs" &
asan_build=$!

wait "$plain" "$asan_build"
if [[ $(cat "$logs/asan-build.outcome") == passed ]]; then
  stage asan suite build-asan
fi
wait "$page"

failed=0
for name in plain asan-build asan page; do
  [[ -f "$logs/$name.log" ]] || continue
  echo
  echo "==================== $name ($(cat "$logs/$name.outcome"), $(cat "$logs/$name.took") s) ===================="
  cat "$logs/$name.log"
  [[ $(cat "$logs/$name.outcome") == passed ]] || failed=1
done

# The end of the output is what a reader sees first, so it names each stage's outcome and
# every test that failed.
echo
echo "make test: whole run took $((SECONDS - started)) s"
for name in plain asan-build asan page; do
  [[ -f "$logs/$name.log" ]] || continue
  echo "make test: $name $(cat "$logs/$name.outcome") after $(cat "$logs/$name.took") s"
  [[ $(cat "$logs/$name.outcome") == passed ]] && continue
  case $name in
    plain | asan) sed -n '/^The following tests FAILED:/,$p' "$logs/$name.log" | grep -E '^[[:space:]]+[0-9]+ - ' ;;
    asan-build) grep -E '^FAILED: ' "$logs/$name.log" | head -20 ;;
    page) grep -E '^[[:space:]]*not ok [0-9]+ - |^[[:space:]]*(FAIL|×) ' "$logs/$name.log" | head -20 ;;
  esac
done
# Last, the first words of each failed check, which the logs above hold in full.
for name in plain asan; do
  [[ -f "$logs/$name.log" && $(cat "$logs/$name.outcome") == failed ]] || continue
  grep -E -A4 ': Failure$' "$logs/$name.log" | sed "s/^/$name: /" | head -40
done
exit "$failed"
