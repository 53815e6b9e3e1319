#!/usr/bin/env bash
# Runs every test: installs what is needed, builds and installs the module (with
# the C++ unit tests in the same build), runs the Python tests, the C++ unit
# tests, the Python tests again against an AddressSanitizer/UBSan build of the
# module, and a short fuzzing run of the file readers against that build.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install_deps.sh
# PyTorch's CPU build, for the tests of forked workers beside its libgomp. It lies on this machine's
# disk for Python 3.11 only (no registry has this local version): elsewhere those tests are skipped,
# and the summary of each pytest pass lists them with this reason.
if ! torch_log=$(python3 -m pip install --quiet --disable-pip-version-check torch==2.13.0+cpu 2>&1); then
    reason="torch 2.13.0+cpu could not be installed for $(python3 -V): $(printf '%s\n' "$torch_log" | grep -m1 ERROR || printf '%s\n' "$torch_log" | tail -n 1)"
    echo "$reason: the tests beside PyTorch will be skipped"
    export VELTRIX_NO_TORCH_REASON="$reason"
fi
# The build requirements are installed by install_deps.sh: no isolated build environment.
installed_build=build/installed
python3 -m pip install --quiet --disable-pip-version-check --no-build-isolation \
    -C build-dir="$installed_build" -C cmake.define.VELTRIX_BUILD_TESTS=ON .

# The tests' NumPy and SciPy references and their many short child processes run
# with one BLAS thread: a thread team per process only competes with the module's.
export OPENBLAS_NUM_THREADS=1

# pytest exits with 5 when it collects no tests; that is not a failure here.
run_pytest() {
    local rc=0
    "$@" || rc=$?
    if [ "$rc" -ne 0 ] && [ "$rc" -ne 5 ]; then
        return "$rc"
    fi
}

# Every test on every core (pytest-xdist), then, alone, the tests timed against the clock (marked
# "serial"). -rs lists the skipped tests with their reasons in the summary.
run_all_tests() {
    run_pytest "$@" -q -rs -p no:cacheprovider -n auto -m "not serial" . &&
        run_pytest "$@" -q -rs -p no:cacheprovider -m serial .
}

# Runs a command in the background with its output in build/<name>.log; `finish
# <name>` waits for it and shows the log's last line, or the whole log if it failed.
mkdir -p build
declare -A background
start() {
    local name=$1
    shift
    "$@" >"build/$name.log" 2>&1 &
    background[$name]=$!
}
finish() {
    local name=$1
    if ! wait "${background[$name]}"; then
        cat "build/$name.log"
        echo "$name failed"
        return 1
    fi
    tail -n 1 "build/$name.log"
}

# The sanitizer build compiles while the Python tests run on the installed
# module. It is made at -O1 with line tables only (-g1): enough for the
# sanitizers' reports, and pocketfft's transforms compile in seconds instead of
# minutes under -O2 -g.
asan_build() {
    cmake -S . -B build/asan -G Ninja -DVELTRIX_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
        -DPython_EXECUTABLE="$(command -v python3)"
    cmake --build build/asan
}
start asan-build asan_build

echo "== Python tests (installed module)"
tests_rc=0
(cd tests && run_all_tests python3 -m pytest) || tests_rc=$?

echo "== C++ unit tests"
ctest --test-dir "$installed_build" --output-on-failure || tests_rc=1

echo "== Sanitizer build (log: build/asan-build.log)"
finish asan-build
if [ "$tests_rc" -ne 0 ]; then
    exit "$tests_rc"
fi

# The fuzz run's children and the sanitizer tests run side by side.
asan_module_dir="$(pwd)/build/asan"
asan_preload="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)"
start fuzz python3 scripts/fuzz_files.py --quick --jobs "$(nproc)" --module-dir "$asan_module_dir" \
    --child-preload "$asan_preload"

echo "== Python tests under AddressSanitizer/UBSan"
(cd tests && \
    LD_PRELOAD="$asan_preload" \
    ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    VELTRIX_EXPECT_MODULE_DIR="$asan_module_dir" PYTHONPATH="$asan_module_dir" \
    run_all_tests python3 -m pytest -s) || tests_rc=$?

echo "== Fuzzing the file readers (structured mutants, AddressSanitizer/UBSan)"
fuzz_rc=0
wait "${background[fuzz]}" || fuzz_rc=$?
cat build/fuzz.log
if [ "$fuzz_rc" -ne 0 ]; then
    exit "$fuzz_rc"
fi
exit "$tests_rc"
