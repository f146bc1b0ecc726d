#!/bin/bash
# Runs the fuzz targets longer than the regression runs do; --help tells how.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${KORVU_BUILD_DIR:-$top/build}
list=$build/tests/fuzz/targets.txt
bin=$build/tests/fuzz/clang-build
work=$build/tests/fuzz/longer

usage() {
    cat <<'USAGE'
usage: tests/fuzz/fuzz-longer.sh [SECONDS [TARGET ...]]

Runs every fuzz target, or the TARGETs named, for SECONDS each (a whole number above 0; default 300), at
most 4 at a time, from its committed seeds and a scratch corpus in the build tree that later runs go on
from (build/tests/fuzz/longer/TARGET). Prints each target's executions and coverage (libFuzzer's cov and
ft); a target that fails keeps its input and log in its work directory. Build first (scripts/build.sh,
with clang and libclang-rt-dev installed, or KORVU_FUZZ=ON); an unknown TARGET is refused with the list.

environment:
  KORVU_BUILD_DIR        the build directory (default ./build)

exit status: 0 every target ran without a failure; 1 a target failed, or the build has no fuzz targets;
2 wrong arguments.
USAGE
}

refuse() {
    echo "fuzz-longer.sh: $1 (tests/fuzz/fuzz-longer.sh --help tells more)" >&2
    exit 2
}

for argument in "$@"; do
    case $argument in
        -h|--help) usage; exit 0 ;;
        -*) refuse "unknown option $argument" ;;
    esac
done
seconds=${1:-300}
[ $# -gt 0 ] && shift
[[ $seconds =~ ^[0-9]+$ && $seconds =~ [1-9] ]] || refuse "SECONDS is a whole number above 0, not '$seconds'"
[ -r "$list" ] || { echo "no fuzz targets in $build (configure with KORVU_FUZZ=ON and build)" >&2; exit 1; }
known=$(cut -d' ' -f1 "$list" | tr '\n' ' ')
for name in "$@"; do
    [[ " $known " == *" $name "* ]] || refuse "no fuzz target '$name'; the targets: ${known% }"
done

run_one() {  # name max_len seeds
    local dir=$work/$1
    mkdir -p "$dir/corpus"
    if "$bin/fuzz_$1" -max_total_time="$seconds" -max_len="$2" -print_final_stats=1 -artifact_prefix="$dir/" \
            "$dir/corpus" "$3" > "$dir/log" 2>&1; then
        echo ok > "$dir/status"
    else
        echo FAILED > "$dir/status"
    fi
}

names=()
while read -r name max_len seeds; do
    if [ $# -gt 0 ] && [[ " $* " != *" $name "* ]]; then continue; fi
    while [ "$(jobs -rp | wc -l)" -ge 4 ]; do wait -n || true; done
    rm -f "$work/$name/status"
    run_one "$name" "$max_len" "$seeds" &
    names+=("$name")
done < "$list"
wait

printf '%-20s %-7s %12s %8s %8s %10s\n' target result executions cov ft exec/s
failed=0
for name in "${names[@]}"; do
    dir=$work/$name
    status=$(cat "$dir/status" 2>/dev/null || echo FAILED)
    [ "$status" = ok ] || failed=1
    # The last status line: "#N DONE cov: C ft: F corp: ... exec/s: E ..."
    last=$(grep -E '^#[0-9]+[[:space:]]' "$dir/log" | tail -n 1 || true)
    executions=$(sed -n 's/^stat::number_of_executed_units: //p' "$dir/log")
    cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<< "$last")
    ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<< "$last")
    rate=$(sed -n 's/^stat::average_exec_per_sec: //p' "$dir/log")
    printf '%-20s %-7s %12s %8s %8s %10s\n' "$name" "$status" "${executions:-?}" "${cov:-?}" "${ft:-?}" "${rate:-?}"
    [ "$status" = ok ] || echo "  see $dir/log"
done
exit $failed
