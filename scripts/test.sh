#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test through
# CTest, then runs the concurrency tests again under ThreadSanitizer.
# Tests that need a desktop start their own Xvfb, D-Bus session and dunst.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc)
cmake -S . -B build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALYX_WERROR=ON >/dev/null
cmake --build build/test -j "$jobs"
(cd build/test && ctest --output-on-failure -j "$jobs")

# The lock-order and signal tests once more with ThreadSanitizer.
cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DHALYX_TSAN=ON -DHALYX_WERROR=ON >/dev/null
cmake --build build/tsan -j "$jobs" --target halyx_unit_tests halyx_stream_tests
(cd build/tsan && TSAN_OPTIONS="halt_on_error=1" \
   ctest --output-on-failure -j "$jobs" -R '^(LockOrder|WakeSignal|Runtime|StateRegistry|CookieBridge|Supervisor|stream)\.')
