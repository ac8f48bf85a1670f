#!/usr/bin/env bash
# Debian's package checker over the .deb that the fixture "packages" built:
# fails on any error, on any warning but those below, which stay for the
# reasons README.md gives ("Install"), and on any finding of its hardening
# checks (which it reports as information): the program must be built with
# the checked functions of _FORTIFY_SOURCE and bound at start (-z now).
#   tests/package/lintian.sh <package dir>
set -euo pipefail
# no-manual-page: the program is started from its launcher entry and at
# sign-in; it has no command-line use to document.
allowed_warnings=(no-manual-page)

debs=("$1"/halyx-desktop_*.deb)
# Lintian's own status says only whether it ran; the tags decide.
report=$(lintian --fail-on none --display-info "${debs[0]}" 2>&1)
echo "$report"
status=0
while IFS= read -r line; do
  tag=$(awk '{print $3}' <<<"$line")
  case $line in
    *:\ hardening-*) echo "lintian hardening finding: $tag" >&2; status=1 ;;
    E:*) echo "lintian error: $tag" >&2; status=1 ;;
    W:*)
      if ! printf '%s\n' "${allowed_warnings[@]}" | grep -qx -- "$tag"; then
        echo "lintian warning not accounted for: $tag" >&2
        status=1
      fi ;;
  esac
done <<<"$report"
exit "$status"
