#!/usr/bin/env bash
# Sets up and runs every test: the normal build, the sanitizer build (AddressSanitizer and
# UndefinedBehaviorSanitizer), the shared tables under ThreadSanitizer and short fuzz runs. Ends
# with the line "N passed, N failed".
#
#   ./test.sh            everything
#   ./test.sh --quick    the normal build's tests only
#   FUZZ_SECONDS=N       seconds per fuzz target (default 15)
set -u
cd "$(dirname "$0")"
repo=$(pwd)
source scripts/deps.sh

quick=0
for arg in "$@"; do
    case "$arg" in
        --quick) quick=1 ;;
        *) echo "usage: $0 [--quick]" >&2; exit 2 ;;
    esac
done

osm_ensure_packages "${OSM_BUILD_PACKAGES[@]}" "${OSM_TEST_PACKAGES[@]}" || exit 1

jobs=$(nproc 2>/dev/null || echo 2)
# Tests spend much of their time waiting on servers, peers and deadlines: twice as many at once as
# there are processors keeps a small machine busy.
test_jobs=$((jobs * 2))
[ "$test_jobs" -ge 4 ] || test_jobs=4
# AddressSanitizer with a small quarantine: the tests allocate and free heavily (the TLS library's
# password hashing does so on every round), and the default quarantine of 256 MiB per process makes
# that page-fault-bound.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:quarantine_size_mb=32}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
passed=0
failed=0
log_dir=$(mktemp -d)
trap 'rm -rf "$log_dir"' EXIT

# Adds the counts of a ctest run (its summary line) to the totals.
count_ctest() {
    local log=$1 line total nfail
    line=$(grep -E '[0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
    if [ -z "$line" ]; then
        failed=$((failed + 1))
        return
    fi
    nfail=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
    total=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$line")
    passed=$((passed + total - nfail))
    failed=$((failed + nfail))
}

# Runs a build's tests; build_targets and ctest_args (arrays) may narrow what is built and run.
build_targets=()
ctest_args=()
build_and_test() {
    local dir=$1; shift
    echo "== $dir: configure and build"
    if ! cmake -S . -B "$dir" -G Ninja "$@" >"$log_dir/$dir.configure" 2>&1; then
        cat "$log_dir/$dir.configure"
        failed=$((failed + 1))
        return
    fi
    if ! cmake --build "$dir" -j "$jobs" "${build_targets[@]}" >"$log_dir/$dir.build" 2>&1; then
        tail -n 60 "$log_dir/$dir.build"
        echo "build failed in $dir"
        failed=$((failed + 1))
        return
    fi
    if [ ${#full_size_tests[@]} -gt 0 ] && ! check_full_size_tests "$dir"; then
        failed=$((failed + 1))
        return
    fi
    echo "== $dir: tests"
    (cd "$dir" && ctest --output-on-failure -j "$test_jobs" --timeout 600 "${ctest_args[@]}") 2>&1 | tee "$log_dir/$dir.ctest" |
        grep -vE '^ *([0-9]+/[0-9]+ Test +#[0-9]+: .* Passed|Start +[0-9]+: )' || true
    count_ctest "$log_dir/$dir.ctest"
}

# The sanitizer build runs every test. Beside it the normal build runs only the tests that take
# smaller sizes or another path under the sanitizers (tests/full-size-tests.txt), for their full
# sizes, and builds only the programs and the test binaries that hold them; the quick run, without
# a sanitizer build, builds and runs all of the normal build's tests.
full_size_tests=()
if [ $quick -eq 0 ]; then
    mapfile -t full_size_tests < <(grep -vE '^(#|[[:space:]]*$)' tests/full-size-tests.txt)
    build_targets=(--target osmundel osmundel-server osmundel-serverinit crypt_tests server_tests client_tests)
fi

# Picks the tests the list names out of the build (ctest_args then runs them by number), and fails
# when one is not found: a test renamed, or moved into a binary the full run does not build, would
# otherwise drop out of the run unseen.
check_full_size_tests() {
    local dir=$1 numbers
    numbers=$(cd "$dir" && ctest -N 2>/dev/null | sed -nE 's/^ *Test +#([0-9]+): (.*)$/\1 \2/p' |
        awk -v listed="$(printf '%s\n' "${full_size_tests[@]}")" '
            BEGIN { n = split(listed, names, "\n") }
            { for (i = 1; i <= n; i++) {
                  name = $2; sub(/\/[^\/.]*$/, "", name)   # the row of a parameterised test
                  sub(/^.*\//, "", name)                   # its prefix
                  if (name == names[i]) { found[i] = 1; print $1 }
              } }
            END { for (i = 1; i <= n; i++) if (!found[i]) print "missing " names[i] }')
    if grep -q '^missing ' <<<"$numbers"; then
        sed -nE 's/^missing (.*)/tests\/full-size-tests.txt names \1, which is not in the build (renamed, or in a test binary the full run does not build: see build_targets in test.sh)/p' <<<"$numbers"
        return 1
    fi
    echo "0,0,0,$(paste -sd, <<<"$numbers")" >"$log_dir/full-size-tests"
    ctest_args=(-I "$log_dir/full-size-tests")
}

# The test builds carry no more debug information than a backtrace needs: full debug information
# doubles the compile time, which on a small machine is most of a run. No test runs a benchmark,
# so this build leaves them out (a build with -DOSMUNDEL_BENCH=ON makes them).
build_and_test build -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" -DOSMUNDEL_TESTS=ON -DOSMUNDEL_BENCH=OFF

if [ $quick -eq 0 ]; then
    build_targets=()
    ctest_args=()
    full_size_tests=()
    # The sanitizer build takes clang when it is there: it compiles instrumented code about half as
    # fast again as GCC, and its UndefinedBehaviorSanitizer checks a little more.
    # With clang the fuzz stage below runs every stored input of the fuzz targets under the same
    # sanitizers before it fuzzes, so this build leaves their replays out.
    asan_compilers=()
    command -v clang++ >/dev/null 2>&1 &&
        asan_compilers=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DOSMUNDEL_FUZZ_REPLAY=OFF)
    build_and_test build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 \
        -DOSMUNDEL_SANITIZE=ON -DOSMUNDEL_TESTS=ON "${asan_compilers[@]}"

    # The shared tables under ThreadSanitizer: many threads on one tree, one semaphore table; the
    # threads that code and write the records of packs.
    tsan_tests='^(SemaphoreTable|ReadersWriterLock|SharedMemBuf|STree|SessionTable|PackThreadsTest)|^Config\.ReadersOnManyThreads$|^ServerTest\.(ManyClients|AUserIsServedWhileStrangersConnectionsGiveWay)|^LoginLane\.|^PackTest\.(Records(Coded|Written)OnSeveralThreads|AFileThatTurnsUpInARecordsPlaceBeforeItIsWrittenIsAskedAbout|ACancelKeepsAFileSwappedUnderTheNameOfAPendingReplacement|AFileAndAFolderOfOneNameAreRefusedAlikeOnAnyNumberOfThreads|ANameGivenTwiceInAnyFormIsRefusedAsDamagedBeforeAnythingIsWritten|AFailedBuildOrUnpackingKeepsFilesSwappedUnderItsOwnNames|ACancelKeepsAFileWrittenUnderItsNameAfterItsOwnWasRemoved|ACancelOnAFileSystemWithoutHandlesKeepsAFileWrittenOnTheFreedNumber|AFileAnotherProgramPutsUnderThePacksNameWhileItIsBuiltStays|AnUnpackingOnAFileSystemWithoutHandlesGoesOnPastTheBoundOnHeldFiles|ABodyInAWorkFolderOnAFileSystemWithoutHandlesDoesNotStayThere|ACancelledUnpackingIntoTheWorkFolderWithoutHandlesLeavesNothingDecrypted|AnUnpackedFilesIdProvesItOnAFileSystemWithoutHandlesWhateverTheBound)'
    echo "== build-tsan: configure and build"
    if cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" \
            "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" -DOSMUNDEL_TSAN=ON -DOSMUNDEL_GUI=OFF \
            -DOSMUNDEL_TESTS=ON >"$log_dir/tsan.configure" 2>&1 &&
       cmake --build build-tsan -j "$jobs" --target tsan_tests >"$log_dir/tsan.build" 2>&1; then
        echo "== build-tsan: tests"
        (cd build-tsan && ctest --output-on-failure -j "$test_jobs" --timeout 600 -R "$tsan_tests") 2>&1 |
            tee "$log_dir/build-tsan.ctest" | grep -vE '^ *([0-9]+/[0-9]+ Test +#[0-9]+: .* Passed|Start +[0-9]+: )' || true
        count_ctest "$log_dir/build-tsan.ctest"
    else
        tail -n 40 "$log_dir/tsan.configure" "$log_dir/tsan.build" 2>/dev/null
        echo "tsan build failed"
        failed=$((failed + 1))
    fi

    if command -v clang++ >/dev/null 2>&1; then
        echo "== build-fuzz: configure and build"
        if cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSMUNDEL_FUZZ=ON \
                "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG" \
                "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG" \
                -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >"$log_dir/fuzz.configure" 2>&1 &&
           cmake --build build-fuzz -j "$jobs" >"$log_dir/fuzz.build" 2>&1; then
            # Each target runs for FUZZ_SECONDS, all of them at once: the stage takes FUZZ_SECONDS
            # however many targets there are.
            run_fuzz() {
                local target=$1 name work seeds
                name=$(basename "$target"); name=${name#fuzz_}
                work=$(mktemp -d "$log_dir/corpus-$name.XXXX")
                seeds=$repo/fuzz/corpus/$name
                [ -d "$seeds" ] || seeds=$work
                # Run inside the scratch folder: anything a target writes beside itself stays there.
                if (cd "$work" && "$repo/$target" -max_total_time="${FUZZ_SECONDS:-15}" -rss_limit_mb=2048 \
                        -timeout=10 "$work" "$seeds") >"$log_dir/fuzz-$name.log" 2>&1; then
                    echo "fuzz $name: ok ($(grep -Eo '#[0-9]+' "$log_dir/fuzz-$name.log" | tail -n 1) runs)" \
                        >"$log_dir/fuzz-$name.result"
                else
                    { tail -n 40 "$log_dir/fuzz-$name.log"; echo "fuzz $name: FAILED"; } >"$log_dir/fuzz-$name.result"
                fi
            }
            for target in build-fuzz/fuzz/fuzz_*; do
                [ -x "$target" ] || continue
                run_fuzz "$target" &
            done
            wait
            for result in "$log_dir"/fuzz-*.result; do
                [ -f "$result" ] || continue
                cat "$result"
                if grep -q ': FAILED$' "$result"; then failed=$((failed + 1)); else passed=$((passed + 1)); fi
            done
        else
            tail -n 40 "$log_dir/fuzz.configure" "$log_dir/fuzz.build" 2>/dev/null
            echo "fuzz build failed"
            failed=$((failed + 1))
        fi
    fi
fi

echo
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
