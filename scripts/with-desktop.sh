#!/usr/bin/env bash
# Runs a command on a private headless desktop: its own Xvfb display, its own
# D-Bus session bus and, with --dunst, a dunst notification server on that bus.
# Never touches the caller's display or bus. The screen is 1600 x 1200 unless
# HALYX_SCREEN gives another (WIDTHxHEIGHTxDEPTH, as Xvfb takes it). There is
# no window manager unless HALYX_WM=xfwm4 asks for one, which frames the
# windows as on a desktop.
#   scripts/with-desktop.sh [--dunst] COMMAND [ARGS...]
set -euo pipefail

with_dunst=0
if [ "${1:-}" = "--dunst" ]; then
  with_dunst=1
  shift
fi

if [ -z "${HALYX_DESKTOP_INNER:-}" ]; then
  workdir=$(mktemp -d)
  trap 'kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; rm -rf "$workdir"' EXIT
  # Xvfb picks a free display number and writes it to the descriptor. Several
  # servers starting at once can collide on a number; the loser exits, and we
  # start another.
  display=""
  for _ in $(seq 1 10); do
    exec {display_fd}<> <(:)
    Xvfb -displayfd "$display_fd" -screen 0 "${HALYX_SCREEN:-1600x1200x24}" -nolisten tcp >"$workdir/xvfb.log" 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 1 300); do
      if read -r -t 0.1 display <&"$display_fd" && [ -n "$display" ]; then break; fi
      kill -0 "$xvfb_pid" 2>/dev/null || break
    done
    exec {display_fd}<&-
    [ -n "$display" ] && break
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
    sleep "0.$((RANDOM % 5 + 1))"
  done
  if [ -z "$display" ]; then
    echo "with-desktop: Xvfb did not start" >&2
    cat "$workdir/xvfb.log" >&2
    exit 1
  fi
  export DISPLAY=":$display"
  unset WAYLAND_DISPLAY
  export XDG_RUNTIME_DIR="$workdir/runtime"
  mkdir -m 0700 "$XDG_RUNTIME_DIR"
  # The web views keep their data on disk: in the private directory, never
  # in the caller's home.
  export XDG_DATA_HOME="$workdir/data" XDG_CACHE_HOME="$workdir/cache"
  export WEBKIT_DISABLE_COMPOSITING_MODE=1
  export NO_AT_BRIDGE=1
  export GDK_BACKEND=x11
  export HALYX_DESKTOP_INNER=1
  dbus_args=()
  [ "$with_dunst" = 1 ] && dbus_args+=(--dunst)
  set +e
  dbus-run-session -- "$0" "${dbus_args[@]}" "$@"
  status=$?
  set -e
  exit "$status"
fi

# Inside the private session bus.
if [ "$with_dunst" = 1 ]; then
  conf="$XDG_RUNTIME_DIR/dunstrc"
  # Markup on, as GNOME Shell and KDE have it: the server reads bodies as
  # markup and says so ("body-markup").
  printf '[global]\n    idle_threshold = 0\n    markup = full\n[urgency_normal]\n    timeout = 0\n' >"$conf"
  dunst -config "$conf" >"$XDG_RUNTIME_DIR/dunst.log" 2>&1 &
  dunst_pid=$!
  trap 'kill "$dunst_pid" 2>/dev/null || true' EXIT
  for _ in $(seq 1 50); do
    if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
         org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications 2>/dev/null \
         | grep -q 'boolean true'; then
      break
    fi
    sleep 0.1
  done
fi
if [ "${HALYX_WM:-}" = xfwm4 ]; then
  if ! command -v xfwm4 >/dev/null || ! command -v xprop >/dev/null; then
    echo "with-desktop: xfwm4 and xprop are needed (scripts/install-deps.sh)" >&2
    exit 1
  fi
  xfwm4 --compositor=off >"$XDG_RUNTIME_DIR/xfwm4.log" 2>&1 &
  wm_pid=$!
  trap 'kill "$wm_pid" 2>/dev/null || true; [ -n "${dunst_pid:-}" ] && kill "$dunst_pid" 2>/dev/null || true' EXIT
  # Managing the screen once it names itself on the root window.
  for _ in $(seq 1 100); do
    if xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; then break; fi
    sleep 0.1
  done
elif [ -n "${HALYX_WM:-}" ]; then
  echo "with-desktop: unknown window manager $HALYX_WM" >&2
  exit 2
fi
set +e
"$@"
status=$?
exit "$status"
