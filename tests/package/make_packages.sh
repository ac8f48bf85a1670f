#!/usr/bin/env bash
# Makes both installs of a build for the package tests, without touching the
# machine: the .deb (CPack), unpacked into <out>/deb-root and never installed,
# and a per-user install into <out>/user-prefix (cmake --install --prefix).
# Checks what only outside tools can: the desktop entries with
# desktop-file-validate (no error, warning or hint) and the AppStream metadata
# with appstreamcli.
#   tests/package/make_packages.sh <build dir> <out dir>
set -euo pipefail
build=$1
out=$2
app_id=app.halyxware.desktop

rm -rf "$out"
mkdir -p "$out"
# The build is complete when the tests run: CPack is given a generator without
# a pre-install step, which with Makefiles walks every target of the build
# again (half a minute on a busy machine) only to find them built.
if ! cpack --config "$build/CPackConfig.cmake" -B "$out" -D CPACK_CMAKE_GENERATOR=Ninja >"$out/cpack.log" 2>&1; then
  cat "$out/cpack.log" >&2
  exit 1
fi
debs=("$out"/halyx-desktop_*.deb)
if [ "${#debs[@]}" -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  echo "expected one halyx-desktop_*.deb in $out" >&2
  ls -la "$out" >&2
  exit 1
fi
dpkg-deb -x "${debs[0]}" "$out/deb-root"
cmake --install "$build" --prefix "$out/user-prefix" --strip >"$out/install.log"

status=0
for root in "$out/deb-root/usr" "$out/user-prefix"; do
  entry="$root/share/applications/$app_id.desktop"
  findings=$(desktop-file-validate "$entry" 2>&1) || true
  if [ -n "$findings" ] || [ ! -f "$entry" ]; then
    echo "desktop-file-validate $entry:" >&2
    echo "${findings:-missing}" >&2
    status=1
  fi
  if ! appstreamcli validate --no-net "$root/share/metainfo/$app_id.metainfo.xml" >"$out/appstream.log" 2>&1; then
    echo "appstreamcli validate --no-net $root/share/metainfo/$app_id.metainfo.xml:" >&2
    cat "$out/appstream.log" >&2
    status=1
  fi
done
exit "$status"
