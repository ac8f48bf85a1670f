#!/usr/bin/env bash
# Installs what the footprint benchmark needs beyond scripts/install-deps.sh:
# Debian's Chromium, the browser window it compares the program with. Only
# the benchmark uses it; building, testing and CI never do. Idempotent.
set -euo pipefail

packages=(chromium)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done
[ "${#missing[@]}" -eq 0 ] && exit 0

sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
