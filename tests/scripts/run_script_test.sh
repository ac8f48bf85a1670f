#!/usr/bin/env bash
# scripts/run.sh keeps every file of the development run under build/dev/:
# the script runs in a copy of the repository whose package installer, build
# tools, stand-in and program are stand-ins that record what they were given,
# with a home directory that must stay empty.
#   tests/scripts/run_script_test.sh SOURCE_DIR
set -euo pipefail

source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
repo="$work/repo"
mkdir -p "$repo/scripts" "$work/bin" "$work/home"
cp "$source_dir/scripts/run.sh" "$repo/scripts/run.sh"
printf '#!/bin/sh\nexit 0\n' >"$repo/scripts/install-deps.sh"
chmod +x "$repo/scripts/install-deps.sh"

# cmake configures nothing; make "builds" the two programs the script asks for.
printf '#!/bin/sh\nexit 0\n' >"$work/bin/cmake"
cat >"$work/bin/make" <<'STUB'
#!/usr/bin/env bash
build=$2
target=${*: -1}
case "$target" in
  halyx-standin)
    mkdir -p "$build/tools"
    cat >"$build/tools/halyx-standin" <<'PROGRAM'
#!/usr/bin/env bash
# --dir DIR --port PORT: the certificates appear, then it serves until stopped.
mkdir -p "$2" && echo "$2" >"$2/../standin-dir" && touch "$2/trust.pem"
trap 'exit 0' TERM
while :; do sleep 0.1; done
PROGRAM
    chmod +x "$build/tools/halyx-standin" ;;
  halyx-desktop)
    cat >"$build/halyx-desktop" <<'PROGRAM'
#!/usr/bin/env bash
env | grep -E '^(XDG_[A-Z_]+|HOME)=' | sort >"$(dirname "$0")/environment"
echo "$*" >"$(dirname "$0")/arguments"
PROGRAM
    chmod +x "$build/halyx-desktop" ;;
esac
STUB
chmod +x "$work/bin/cmake" "$work/bin/make"

env -i PATH="$work/bin:/usr/bin:/bin" HOME="$work/home" "$repo/scripts/run.sh" 8999 --tray >"$work/log" 2>&1 || {
  echo "run.sh failed:"; cat "$work/log"; exit 1
}

build="$repo/build/dev"
fail=0
check() {  # NAME EXPECTED ACTUAL
  if [ "$2" != "$3" ]; then echo "$1: expected '$2', got '$3'"; fail=1; fi
}
value() { sed -n "s|^$1=||p" "$build/environment"; }
check "program arguments" "--tray" "$(cat "$build/arguments")"
check XDG_DATA_HOME "$build/data" "$(value XDG_DATA_HOME)"
check XDG_CONFIG_HOME "$build/config" "$(value XDG_CONFIG_HOME)"
check XDG_CACHE_HOME "$build/cache" "$(value XDG_CACHE_HOME)"
check XDG_STATE_HOME "$build/state" "$(value XDG_STATE_HOME)"
for dir in data config cache state; do
  [ -d "$build/$dir" ] || { echo "build/dev/$dir was not made"; fail=1; }
done
check "the stand-in's folder" "$build/standin" "$(cat "$build/standin-dir")"
# Nothing of the run reached the home directory.
check "files in the home directory" "" "$(find "$work/home" -mindepth 1)"
exit "$fail"
