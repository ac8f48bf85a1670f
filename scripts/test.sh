#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test through
# CTest, then runs the concurrency tests again under ThreadSanitizer.
# Tests that need a desktop start their own Xvfb, D-Bus session and dunst.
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

# The lock-order and signal tests once more with ThreadSanitizer.
cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DHALYX_TSAN=ON -DHALYX_WERROR=ON >/dev/null
cmake --build build/tsan -j "$jobs" --target halyx_unit_tests halyx_stream_tests halyx_update_tests
suppressions="$PWD/tests/tsan.supp"
(cd build/tsan && TSAN_OPTIONS="halt_on_error=1 suppressions=$suppressions" \
   ctest --output-on-failure -j "$jobs" -R '^(LockOrder|CommandLocks|WakeSignal|Runtime|StateRegistry|CookieBridge|Supervisor|stream|updates)\.')
