#!/usr/bin/env bash
# Long fuzz runs: builds the fuzz targets (clang, libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer, in build-fuzz/ as the test script's fuzz stage does) and runs each
# target for MINUTES, JOBS targets at a time (one process each). Each target keeps its corpus
# between runs outside the repository and starts from it and the stored seeds in
# fuzz/corpus/<target>/. Crashes, timeouts and out-of-memory inputs of all targets are collected in
# one folder; a target that stops on one starts again for the rest of its time (at most 5 times).
# At the end one line per target: runs, coverage (libFuzzer's "cov:"), corpus size and findings.
#
#   scripts/fuzz-long.sh MINUTES [-j JOBS] [TARGET...]
#
# JOBS defaults to the number of cores; TARGETs (e.g. xml_parse or fuzz_xml_parse) default to
# every target. OSM_FUZZ_HOME sets the folder of corpora and findings (default
# ~/.cache/osmundel-fuzz): corpora in <home>/<target>/, findings in <home>/findings/<target>/,
# logs of the last run in <home>/logs/. A finding is kept until someone removes it; a mended one
# belongs in fuzz/corpus/<target>/ as a seed.
set -u
cd "$(dirname "$0")/.."
repo=$(pwd)

usage() { echo "usage: $0 MINUTES [-j JOBS] [TARGET...]" >&2; exit 2; }
[ $# -ge 1 ] || usage
minutes=$1; shift
[[ "$minutes" =~ ^[0-9]+([.][0-9]+)?$ ]] || usage
jobs=$(nproc 2>/dev/null || echo 1)
wanted=()
while [ $# -gt 0 ]; do
    case "$1" in
        -j) [ $# -ge 2 ] || usage; jobs=$2; shift 2 ;;
        -j*) jobs=${1#-j}; shift ;;
        -*) usage ;;
        *) wanted+=("${1#fuzz_}"); shift ;;
    esac
done
[[ "$jobs" =~ ^[1-9][0-9]*$ ]] || usage
seconds=$(awk -v m="$minutes" 'BEGIN { s = int(m * 60); print (s < 1 ? 1 : s) }')

home=${OSM_FUZZ_HOME:-${XDG_CACHE_HOME:-$HOME/.cache}/osmundel-fuzz}
findings=$home/findings
logs=$home/logs
mkdir -p "$home" "$findings" "$logs" || exit 1

command -v clang++ >/dev/null 2>&1 || { echo "clang++ is needed for the fuzz build" >&2; exit 1; }

# The targets: one per fuzz/fuzz_*.cpp.
targets=()
for src in fuzz/fuzz_*.cpp; do
    name=$(basename "$src" .cpp); name=${name#fuzz_}
    if [ ${#wanted[@]} -gt 0 ]; then
        keep=0
        for w in "${wanted[@]}"; do [ "$w" = "$name" ] && keep=1; done
        [ $keep -eq 1 ] || continue
    fi
    targets+=("$name")
done
[ ${#targets[@]} -gt 0 ] || { echo "no such fuzz target: ${wanted[*]}" >&2; exit 2; }
for w in "${wanted[@]}"; do
    [ -f "fuzz/fuzz_$w.cpp" ] || { echo "no such fuzz target: $w" >&2; exit 2; }
done

echo "== build-fuzz: configure and build ${#targets[@]} targets"
launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
if ! cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSMUNDEL_FUZZ=ON -DOSMUNDEL_GUI=OFF \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ "${launcher[@]}" >"$logs/configure.log" 2>&1; then
    tail -n 40 "$logs/configure.log"; exit 1
fi
build_targets=()
for t in "${targets[@]}"; do build_targets+=("fuzz_$t"); done
if ! cmake --build build-fuzz -j "$jobs" --target "${build_targets[@]}" >"$logs/build.log" 2>&1; then
    tail -n 60 "$logs/build.log"; echo "fuzz build failed" >&2; exit 1
fi

# Runs one target for its time; restarts after a finding while time is left. Writes
# <logs>/<target>.summary: runs, coverage, corpus size and how often the target was started.
run_target() {
    local name=$1 corpus=$home/$1 out=$findings/$1 log=$logs/$1.log seeds=$repo/fuzz/corpus/$1
    local work start deadline left runs=0 cov=0 starts=0 before after last c dirs=("$corpus")
    [ -d "$seeds" ] && dirs+=("$seeds")
    mkdir -p "$corpus" "$out"
    work=$(mktemp -d "${TMPDIR:-/tmp}/osm-fuzz-$name.XXXXXX")
    before=$(find "$out" -type f | wc -l)
    : >"$log"
    start=$(date +%s); deadline=$((start + seconds))
    while left=$((deadline - $(date +%s))); [ $left -gt 0 ] && [ $starts -lt 6 ]; do
        starts=$((starts + 1))
        # Inside a scratch folder: anything a target writes beside itself stays there.
        (cd "$work" && "$repo/build-fuzz/fuzz/fuzz_$name" -max_total_time="$left" -timeout=10 \
            -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$out/" "${dirs[@]}") >"$log.part" 2>&1
        # The final statistics when the run ended on its time, else the last status line.
        last=$(grep -Eo 'stat::number_of_executed_units: [0-9]+' "$log.part" | tail -n 1 | awk '{print $2}')
        [ -n "$last" ] || last=$(grep -Eo '^#[0-9]+' "$log.part" | tail -n 1 | tr -d '#')
        runs=$((runs + ${last:-0}))
        c=$(grep -Eo 'cov: [0-9]+' "$log.part" | tail -n 1 | awk '{print $2}')
        [ -n "$c" ] && [ "$c" -gt "$cov" ] && cov=$c
        cat "$log.part" >>"$log"; rm -f "$log.part"
        # Stopped early without a finding (e.g. a broken build): no use starting again.
        after=$(find "$out" -type f | wc -l)
        [ "$after" -gt "$before" ] || [ $((deadline - $(date +%s))) -le 0 ] || break
        before=$after
    done
    rm -rf "$work"
    echo "$runs $cov $(find "$corpus" -type f | wc -l) $starts" >"$logs/$name.summary"
}

echo "== fuzzing ${#targets[@]} targets for $minutes min each, $jobs at a time"
echo "   corpora in $home/<target>, findings in $findings/<target>, logs in $logs"
initial=()
for t in "${targets[@]}"; do initial+=("$(find "$findings/$t" -type f 2>/dev/null | wc -l)"); done
running=0
for t in "${targets[@]}"; do
    if [ $running -ge "$jobs" ]; then
        wait -n
        running=$((running - 1))
    fi
    run_target "$t" &
    running=$((running + 1))
done
wait

echo
printf '%-22s %14s %8s %8s %s\n' target runs cov corpus findings
total_new=0
i=0
for t in "${targets[@]}"; do
    read -r runs cov corpus starts <"$logs/$t.summary" 2>/dev/null || { runs=0; cov=0; corpus=0; }
    new=$(( $(find "$findings/$t" -type f | wc -l) - initial[i] ))
    i=$((i + 1))
    total_new=$((total_new + new))
    list=$(find "$findings/$t" -type f -newer "$logs/build.log" -printf '%f ' 2>/dev/null)
    printf '%-22s %14s %8s %8s %s\n' "$t" "$runs" "$cov" "$corpus" "${new} new${list:+: $list}"
done
echo
if [ $total_new -gt 0 ]; then
    echo "$total_new new findings in $findings (reproduce: build-fuzz/fuzz/fuzz_<target> <file>)"
    exit 1
fi
echo "no findings"
