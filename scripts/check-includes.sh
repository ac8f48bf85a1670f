#!/usr/bin/env bash
# Fails when a source file includes a folder above its own layer:
#   core < context < shell < shell/gtk
#   core, context, shell < service < the features < app
# The features (desktop, commands, preferences, onboarding, updates, delivery,
# stream, notifications, net) may use each other; nothing but app includes app,
# and the platform backend includes no application code.
set -euo pipefail
cd "$(dirname "$0")/../src"

allowed_for() {
    case "$1" in
        core)       echo "core" ;;
        context)    echo "core context" ;;
        shell)      echo "core context shell" ;;
        shell/gtk)  echo "core context shell shell/gtk" ;;
        service)    echo "core service" ;;
        app)        echo "*" ;;
        *)          echo "core context shell service desktop commands preferences onboarding updates delivery stream notifications net" ;;
    esac
}

status=0
while IFS= read -r file; do
    dir=$(dirname "$file")
    [[ $dir == shell/gtk* ]] && layer=shell/gtk || layer=${dir%%/*}
    allowed=$(allowed_for "$layer")
    [[ $allowed == "*" ]] && continue
    while IFS= read -r line; do
        target=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)".*/\1/' <<<"$line")
        [[ $target == */* ]] || continue
        tdir=$(dirname "$target")
        [[ $tdir == shell/gtk* ]] && tlayer=shell/gtk || tlayer=${tdir%%/*}
        [[ -d $tlayer ]] || continue   # not one of ours (a generated file or a library)
        ok=0
        for a in $allowed; do [[ $a == "$tlayer" ]] && ok=1; done
        if ((ok == 0)); then
            echo "src/$file: includes \"$target\" from layer $tlayer, above $layer" >&2
            status=1
        fi
    done < <(grep -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" || true)
done < <(find . -name '*.h' -o -name '*.cpp' | sed 's#^\./##' | sort)

if ((status == 0)); then echo "include layers: ok"; fi
exit $status
