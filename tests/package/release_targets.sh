#!/usr/bin/env bash
# A release build (one without the tests) builds for its package only what
# the package holds: `--target package` builds the same targets as the
# per-user install's `--target halyx-desktop halyx_icons halyx_changelog`
# (README.md, "Install"), none of the tools or benchmarks.
#   tests/package/release_targets.sh <source dir> <scratch dir>
set -euo pipefail
source_dir=$1
build=$2

rm -rf "$build"
mkdir -p "$build"
if ! cmake -G Ninja -S "$source_dir" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
     >"$build/configure.log" 2>&1; then
  cat "$build/configure.log" >&2
  exit 1
fi
# The targets whose objects a build of these targets makes.
targets() {
  ninja -C "$build" -t inputs "$@" | sed -n 's/^cmake_object_order_depends_target_//p' | sort -u
}
installed=$(targets halyx-desktop halyx_icons halyx_changelog)
packed=$(targets package)
if [ "$packed" != "$installed" ]; then
  echo "the package target builds more than the package holds:" >&2
  comm -13 <(echo "$installed") <(echo "$packed") >&2
  exit 1
fi
echo "$packed"
