#!/usr/bin/env bash
# Runs every test: installs what is needed, builds and installs the module (with
# the C++ unit tests in the same build), runs the Python tests, the C++ unit
# tests, the Python tests again against an AddressSanitizer/UBSan build of the
# module, and a short fuzzing run of the file readers against that build.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install_deps.sh
source scripts/python_env.sh
use_venv_if_present
# PyTorch's CPU build, for the tests of forked workers beside its libgomp. It lies on this machine's
# disk for Python 3.11 only (no registry has this local version): elsewhere those tests are skipped,
# and the summary of each pytest pass lists them with this reason.
if ! torch_log=$(python3 -m pip install --quiet --disable-pip-version-check torch==2.13.0+cpu 2>&1); then
    reason="torch 2.13.0+cpu could not be installed for $(python3 -V): $(printf '%s\n' "$torch_log" | grep -m1 ERROR | sed 's/ (from versions: .*)//' || printf '%s\n' "$torch_log" | tail -n 1)"
    echo "$reason: the tests beside PyTorch will be skipped"
    export VELTRIX_NO_TORCH_REASON="$reason"
fi

# The tests' NumPy and SciPy references and their many short child processes run
# with one BLAS thread: a thread team per process only competes with the module's.
export OPENBLAS_NUM_THREADS=1
# pytest rewrites the asserts of every test module in each of its processes, unless it may keep what it
# wrote as bytecode (tests/__pycache__, which git ignores): a Python told to write none redoes it in each.
unset PYTHONDONTWRITEBYTECODE

# pytest exits with 5 when it collects no tests; that is not a failure here.
run_pytest() {
    local rc=0
    "$@" || rc=$?
    if [ "$rc" -ne 0 ] && [ "$rc" -ne 5 ]; then
        return "$rc"
    fi
}

# The tests of one build, on every core (pytest-xdist). -rs lists the skipped tests with their reasons
# in the summary. Hypothesis, where this machine has it, brings a plugin that the tests do not use and
# that costs each test process seconds to import.
all_tests() {
    run_pytest "$@" -q -rs -p no:cacheprovider -p no:hypothesispytest -n auto .
}
# The module under test: the installed one, or the sanitizer build.
installed() {
    (cd tests && "$@")
}
sanitized() {
    (cd tests &&
        LD_PRELOAD="$asan_preload" \
        ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 \
        UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        VELTRIX_EXPECT_MODULE_DIR="$asan_module_dir" PYTHONPATH="$asan_module_dir" \
        "$@")
}
asan_module_dir="$(pwd)/build/asan"
asan_preload="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)"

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

# Everything runs side by side, so that every core has work: the sanitizer build beside the release
# build; the tests of the installed module, then beside them those of the sanitizer build and the
# fuzz run. The sanitizer build is made at -O1 with line tables only (-g1):
# enough for the sanitizers' reports, and pocketfft's transforms compile in seconds instead of minutes
# under -O2 -g.
asan_build() {
    cmake -S . -B build/asan -G Ninja -DVELTRIX_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
        -DPython_EXECUTABLE="$(command -v python3)"
    cmake --build build/asan
}
start asan-build asan_build

# The build requirements are installed by install_deps.sh: no isolated build environment.
installed_build=build/installed
python3 -m pip install --quiet --disable-pip-version-check --no-build-isolation \
    --config-settings build-dir="$installed_build" --config-settings cmake.define.VELTRIX_BUILD_TESTS=ON .
start installed-tests installed all_tests python3 -m pytest

echo "== C++ unit tests"
tests_rc=0
ctest --test-dir "$installed_build" --output-on-failure || tests_rc=1

echo "== Sanitizer build (log: build/asan-build.log)"
finish asan-build
start fuzz python3 scripts/fuzz_files.py --quick --jobs "$(nproc)" --module-dir "$asan_module_dir" \
    --child-preload "$asan_preload"

echo "== Python tests under AddressSanitizer/UBSan"
sanitized all_tests python3 -m pytest -s || tests_rc=$?

echo "== Python tests (installed module)"
wait "${background[installed-tests]}" || tests_rc=$?
cat build/installed-tests.log

echo "== Fuzzing the file readers (structured mutants, AddressSanitizer/UBSan)"
fuzz_rc=0
wait "${background[fuzz]}" || fuzz_rc=$?
cat build/fuzz.log

if [ "$fuzz_rc" -ne 0 ]; then
    exit "$fuzz_rc"
fi
exit "$tests_rc"
