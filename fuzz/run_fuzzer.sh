#!/bin/sh
# Runs a fuzz target for a bounded time from its seed corpus.
#
#   fuzz/run_fuzzer.sh [FUZZER [SECONDS [JOBS [CORPUS]]]]
#
# FUZZER defaults to build/fuzz/fuzz/parse_serial_fuzzer (the `fuzz` preset), SECONDS to 60,
# JOBS to 1, CORPUS to fuzz/corpus, the seeds of parse_serial_fuzzer. New corpus entries go to a
# temporary folder that is removed at the end, so the seeds stay as they are. The fuzzer's running log is kept out of sight; its
# final figures are shown, and the end of the log when it failed. A crashing input is kept in
# the folder artifacts/ beside the fuzzer (or in $FUZZ_ARTIFACTS), and the run fails.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
fuzzer=${1:-$here/../build/fuzz/fuzz/parse_serial_fuzzer}
fuzzer=$(cd "$(dirname "$fuzzer")" && pwd)/$(basename "$fuzzer")
seconds=${2:-60}
jobs=${3:-1}
corpus=$(cd "${4:-$here/corpus}" && pwd)
name=$(basename "$fuzzer")
artifacts=${FUZZ_ARTIFACTS:-$(dirname "$fuzzer")/artifacts}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$artifacts" "$work/corpus"

echo "$name: $jobs job(s) of $seconds s from $corpus"
status=0
if [ "$jobs" -gt 1 ]; then
    # Each worker writes fuzz-N.log into the folder it starts in.
    (cd "$work" && "$fuzzer" -max_total_time="$seconds" -jobs="$jobs" -workers="$jobs" \
        -print_final_stats=1 -artifact_prefix="$artifacts/" "$work/corpus" "$corpus" \
        >"$work/jobs.log" 2>&1) || status=$?
else
    "$fuzzer" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$artifacts/" \
        "$work/corpus" "$corpus" >"$work/fuzz-0.log" 2>&1 || status=$?
fi
for log in "$work"/fuzz-*.log; do
    echo "== $(basename "$log")"
    grep -E '^(Done|stat::number_of_executed_units|stat::average_exec_per_sec)' "$log" || true
    if [ "$status" -ne 0 ]; then
        tail -n 60 "$log"
    fi
done
if [ "$status" -ne 0 ]; then
    echo "$name failed (status $status); inputs kept in $artifacts"
fi
exit "$status"
