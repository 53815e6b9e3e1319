#!/usr/bin/env bash
# Runs every test: installs what is needed, builds and installs the module, runs
# the Python tests, the C++ unit tests, the Python tests again against an
# AddressSanitizer/UBSan build of the module, and a short fuzzing run of the
# file readers against that build.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install_deps.sh
python3 -m pip install --quiet --disable-pip-version-check .

# pytest exits with 5 when it collects no tests; that is not a failure here.
run_pytest() {
    local rc=0
    "$@" || rc=$?
    if [ "$rc" -ne 0 ] && [ "$rc" -ne 5 ]; then
        return "$rc"
    fi
}

# The two CMake builds (the C++ unit tests; the module under the sanitizers) run
# in the background while the Python tests run on the installed module. The
# sanitizer build is made at -O1 with line tables only (-g1): enough for the
# sanitizers' reports, and pocketfft's transforms compile in seconds instead of
# minutes under -O2 -g.
mkdir -p build
builds_log=build/test-builds.log
(
    cmake -S . -B build/cpp-tests -G Ninja -DVELTRIX_BUILD_TESTS=ON \
        -DPython_EXECUTABLE="$(command -v python3)"
    cmake --build build/cpp-tests
    cmake -S . -B build/asan -G Ninja -DVELTRIX_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
        -DPython_EXECUTABLE="$(command -v python3)"
    cmake --build build/asan --target _veltrix
) >"$builds_log" 2>&1 &
builds=$!

echo "== Python tests (installed module)"
tests_rc=0
(cd tests && run_pytest python3 -m pytest -q -p no:cacheprovider .) || tests_rc=$?

echo "== Builds of the C++ unit tests and of the sanitizer module (log: $builds_log)"
if ! wait "$builds"; then
    cat "$builds_log"
    exit 1
fi
tail -n 1 "$builds_log"
if [ "$tests_rc" -ne 0 ]; then
    exit "$tests_rc"
fi

echo "== C++ unit tests"
ctest --test-dir build/cpp-tests --output-on-failure

echo "== Python tests under AddressSanitizer/UBSan"
asan_module_dir="$(pwd)/build/asan"
(cd tests && \
    LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)" \
    ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    VELTRIX_EXPECT_MODULE_DIR="$asan_module_dir" PYTHONPATH="$asan_module_dir" \
    run_pytest python3 -m pytest -q -s -p no:cacheprovider .)

echo "== Fuzzing the file readers (structured mutants, AddressSanitizer/UBSan)"
python3 scripts/fuzz_files.py --quick --jobs "$(nproc)" --module-dir "$asan_module_dir" \
    --child-preload "$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)"
