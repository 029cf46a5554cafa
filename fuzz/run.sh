#!/usr/bin/env bash
# Runs every fuzz target for a bounded time on a copy of its seed corpus,
# after replaying its regression cases, and prints the executions and crashes
# of each.
#   fuzz/run.sh BUILD_DIR [SECONDS]   BUILD_DIR holds a PONTRA_FUZZ=ON build;
#                                     SECONDS per target, 20 when not given;
#                                     FUZZ_JOBS targets at once (default: cores)
# FUZZ_TARGETS="a b" limits the run to those targets. Work folders (corpus
# copy, log, crash files) are left in BUILD_DIR/fuzz-work/TARGET. Exits 1
# when any target crashed or a regression case failed.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="$(cd "${1:?usage: fuzz/run.sh BUILD_DIR [SECONDS]}" && pwd)"
SECONDS_EACH="${2:-20}"
# Every target named in PONTRA_FUZZ_TARGETS (fuzz/CMakeLists.txt), so a new
# target is fuzzed without being listed twice.
ALL_TARGETS="$(sed -n '/^set(PONTRA_FUZZ_TARGETS/,/)/{s/set(PONTRA_FUZZ_TARGETS//;s/)//;p;}' "$ROOT/fuzz/CMakeLists.txt" | xargs)"
[[ -n "$ALL_TARGETS" ]] || { echo "no targets found in fuzz/CMakeLists.txt" >&2; exit 2; }
TARGETS=(${FUZZ_TARGETS:-$ALL_TARGETS})

# Longest input per target: past the longest the agent can be handed, so
# the limits themselves are crossed (answers 10238 bytes of text plus the
# 5-byte header, tokens 8191 characters, host-name lines 1023 bytes, upgrade
# answer heads 8192 bytes, proxy answer heads 4096 bytes).
declare -A MAX_LEN=(
    [tunnel_message]=8192
    [provisioning_answer]=12288
    [access_token]=8448
    [hostname]=2048
    [parse_args]=9216
    [ws_frames]=8192
    [ws_upgrade]=9216
    [proxy_answer]=5120
    [routing_messages]=8192
)

[[ "$SECONDS_EACH" =~ ^[0-9]+$ ]] || { echo "SECONDS must be a whole number" >&2; exit 2; }
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# One target: regressions, then fuzzing. Its summary goes to
# $work/summary, its verdict to $work/failed (0 or 1), what to show at once
# to stdout.
fuzz_one() {
    local target="$1" binary work status runs line crash regression_result
    local -a regressions crashes
    binary="$BUILD_DIR/fuzz/fuzz_$target"
    work="$BUILD_DIR/fuzz-work/$target"
    local failed=0

    regressions=()
    if [[ -d "$ROOT/fuzz/regressions/$target" ]]; then
        while IFS= read -r -d '' file; do
            regressions+=("$file")
        done < <(find "$ROOT/fuzz/regressions/$target" -maxdepth 1 -type f ! -name '.*' -print0 | sort -z)
    fi
    regression_result="none"
    if ((${#regressions[@]})); then
        if "$binary" "${regressions[@]}" >"$work/regressions.log" 2>&1; then
            regression_result="${#regressions[@]} passed"
        else
            regression_result="FAILED (see $work/regressions.log)"
            failed=1
        fi
    fi

    printf '==> fuzzing %s for %ss\n' "$target" "$SECONDS_EACH"
    status=0
    # The outer timeout only guards against a hung run; libFuzzer stops
    # itself at -max_total_time.
    timeout --signal=KILL "$((SECONDS_EACH + 120))" \
        "$binary" -max_total_time="$SECONDS_EACH" -max_len="${MAX_LEN[$target]:-4096}" \
        -timeout=10 -print_final_stats=1 -artifact_prefix="$work/artifacts/" \
        "$work/corpus" >"$work/fuzz.log" 2>&1 || status=$?

    runs="$(sed -n 's/^stat::number_of_executed_units: *\([0-9]*\).*/\1/p' "$work/fuzz.log" | tail -n 1)"
    [[ -n "$runs" ]] || runs="$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$work/fuzz.log" | tail -n 1)"
    [[ -n "$runs" ]] || runs="?"
    mapfile -t crashes < <(find "$work/artifacts" -type f | sort)
    if ((status != 0 || ${#crashes[@]})); then
        failed=1
        { printf '%s: exit status %s; end of its log:\n' "$target" "$status"
          tail -n 40 "$work/fuzz.log"; } >"$work/failure.txt"
    fi
    line="$(printf '%-20s executions %-10s crashes %-3s regressions %s' \
        "$target" "$runs" "${#crashes[@]}" "$regression_result")"
    for crash in "${crashes[@]}"; do
        line+=$'\n'"    reproducer: $crash"
    done
    printf '%s\n' "$line" >"$work/summary"
    echo "$failed" >"$work/failed"
}

for target in "${TARGETS[@]}"; do
    binary="$BUILD_DIR/fuzz/fuzz_$target"
    [[ -x "$binary" ]] || { echo "missing $binary (build with -DPONTRA_FUZZ=ON)" >&2; exit 2; }
    work="$BUILD_DIR/fuzz-work/$target"
    rm -rf "$work"
    mkdir -p "$work/corpus" "$work/artifacts"
    cp "$ROOT/fuzz/corpus/$target/." "$work/corpus/" -R
done

# Each target runs on one core: as many at once as there are cores
# (FUZZ_JOBS to choose).
jobs_at_once="${FUZZ_JOBS:-$(nproc 2>/dev/null || echo 1)}"
for target in "${TARGETS[@]}"; do
    while (($(jobs -rp | wc -l) >= jobs_at_once)); do
        wait -n || true
    done
    fuzz_one "$target" &
done
wait

failed=0
summary=()
for target in "${TARGETS[@]}"; do
    work="$BUILD_DIR/fuzz-work/$target"
    if [[ "$(cat "$work/failed" 2>/dev/null)" != 0 ]]; then
        failed=1
        [[ -f "$work/failure.txt" ]] && cat "$work/failure.txt"
        [[ -f "$work/summary" ]] || echo "$target: no result" >&2
    fi
    summary+=("$(cat "$work/summary" 2>/dev/null || echo "$target: no result")")
done

printf '==> fuzzing summary (%ss per target)\n' "$SECONDS_EACH"
printf '%s\n' "${summary[@]}"
exit "$failed"
