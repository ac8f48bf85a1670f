#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test through
# CTest; then the whole suite again under AddressSanitizer and
# UndefinedBehaviorSanitizer, the concurrency tests under ThreadSanitizer, and
# every fuzz target for a minute. Tests that need a desktop start their own
# Xvfb, D-Bus session and dunst.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

# The layers of src/ (docs/architecture.md) hold.
scripts/check-includes.sh

jobs=$(nproc)

# The end-to-end test runs the program against the stand-in service, so the
# test build trusts the stand-in's development CA, and only the CA, as a
# developer's build with a local development CA does. The stand-in makes its
# certificates once (and keeps them) before the test build is configured.
cmake -S . -B build/certificates -DBUILD_TESTING=OFF >/dev/null
cmake --build build/certificates -j "$jobs" --target halyx-standin
trust=$(build/certificates/tools/halyx-standin --dir "$PWD/build/certificates/standin" --certificates-only)

cmake -S . -B build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALYX_WERROR=ON \
  -DHALYX_DEV_CA_FILE="$(dirname "$trust")/ca.pem" >/dev/null
cmake --build build/test -j "$jobs"
(cd build/test && ctest --output-on-failure -j "$jobs")

# The whole suite once more with AddressSanitizer and UndefinedBehaviorSanitizer;
# any finding ends its test. The suppressions name only leaks inside system
# libraries (tests/lsan.supp).
cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DHALYX_ASAN=ON -DHALYX_WERROR=ON \
  -DHALYX_DEV_CA_FILE="$(dirname "$trust")/ca.pem" >/dev/null
cmake --build build/asan -j "$jobs"
leak_suppressions="$PWD/tests/lsan.supp"
(cd build/asan && \
   ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:check_initialization_order=1:strict_init_order=1" \
   UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
   LSAN_OPTIONS="suppressions=$leak_suppressions:print_suppressions=0" \
   ctest --output-on-failure -j "$jobs")

# The lock-order and signal tests once more with ThreadSanitizer.
cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DHALYX_TSAN=ON -DHALYX_WERROR=ON >/dev/null
cmake --build build/tsan -j "$jobs" --target halyx_unit_tests halyx_stream_tests halyx_update_tests
suppressions="$PWD/tests/tsan.supp"
(cd build/tsan && TSAN_OPTIONS="halt_on_error=1 suppressions=$suppressions" \
   ctest --output-on-failure -j "$jobs" -R '^(LockOrder|CommandLocks|WakeSignal|Runtime|StateRegistry|CookieBridge|Supervisor|stream|updates)\.')

# Every reader of outside input under libFuzzer for a minute each.
scripts/fuzz.sh 60 "$jobs"
