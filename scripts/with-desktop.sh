#!/usr/bin/env bash
# Runs a command on a private headless desktop: its own Xvfb display, its own
# D-Bus session bus and, with --dunst, a dunst notification server on that bus.
# Never touches the caller's display or bus. The screen is 1600 x 1200 unless
# HALYX_SCREEN gives another (WIDTHxHEIGHTxDEPTH, as Xvfb takes it). There is
# no window manager unless HALYX_WM asks for one: xfwm4 frames the windows as
# on a desktop; sway runs a headless Wayland desktop of its own in place of
# Xvfb (one output of the screen's size, its socket in WAYLAND_DISPLAY and its
# IPC socket in SWAYSOCK) that tiles the windows, and GTK then draws on it
# (GDK_BACKEND=wayland).
#   scripts/with-desktop.sh [--dunst] COMMAND [ARGS...]
set -euo pipefail

with_dunst=0
if [ "${1:-}" = "--dunst" ]; then
  with_dunst=1
  shift
fi

screen=${HALYX_SCREEN:-1600x1200x24}

if [ -z "${HALYX_DESKTOP_INNER:-}" ]; then
  workdir=$(mktemp -d)
  xvfb_pid=""
  trap 'if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
        rm -rf "$workdir"' EXIT
  # Whatever the caller's desktop is, it is not used.
  unset DISPLAY WAYLAND_DISPLAY
  # sway's desktop is a Wayland one, with no X server.
  if [ "${HALYX_WM:-}" != sway ]; then
    # Xvfb picks a free display number and writes it to the descriptor. Several
    # servers starting at once can collide on a number; the loser exits, and we
    # start another.
    display=""
    for _ in $(seq 1 10); do
      exec {display_fd}<> <(:)
      Xvfb -displayfd "$display_fd" -screen 0 "$screen" -nolisten tcp >"$workdir/xvfb.log" 2>&1 &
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
  fi
  export XDG_RUNTIME_DIR="$workdir/runtime"
  mkdir -m 0700 "$XDG_RUNTIME_DIR"
  # The web views keep their data on disk: in the private directory, never
  # in the caller's home.
  export XDG_DATA_HOME="$workdir/data" XDG_CACHE_HOME="$workdir/cache"
  export WEBKIT_DISABLE_COMPOSITING_MODE=1
  export NO_AT_BRIDGE=1
  if [ "${HALYX_WM:-}" = sway ]; then export GDK_BACKEND=wayland; else export GDK_BACKEND=x11; fi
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
pids=()
trap 'for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done' EXIT

# sway first, when asked for: dunst draws on its desktop.
if [ "${HALYX_WM:-}" = sway ]; then
  if ! command -v sway >/dev/null || ! command -v swaymsg >/dev/null; then
    echo "with-desktop: sway is needed (scripts/install-deps.sh)" >&2
    exit 1
  fi
  conf="$XDG_RUNTIME_DIR/sway.conf"
  # One output of the screen's size; no Xwayland, the windows are GTK's.
  printf 'output HEADLESS-1 mode %s\nxwayland disable\n' "$(echo "$screen" | cut -dx -f1-2)" >"$conf"
  export SWAYSOCK="$XDG_RUNTIME_DIR/sway.sock"
  sway_env=(env WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman)
  # sway refuses to run as root. As root it runs as an ordinary user in a user
  # namespace of its own (the caller's files stay the caller's), or, where no
  # namespace can be made, as nobody, with the runtime directory handed over.
  as_user=()
  if [ "$(id -u)" -eq 0 ]; then
    if unshare --user --map-user=1000 --map-group=1000 true 2>/dev/null; then
      as_user=(unshare --user --map-user=1000 --map-group=1000)
    else
      chmod 0711 "$(dirname "$XDG_RUNTIME_DIR")"
      chown -R nobody:nogroup "$XDG_RUNTIME_DIR"
      as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
    fi
  fi
  "${as_user[@]}" "${sway_env[@]}" sway -c "$conf" >"$XDG_RUNTIME_DIR/sway.log" 2>&1 &
  pids+=($!)
  # Up once it answers on its IPC socket, with its Wayland socket made.
  for _ in $(seq 1 100); do
    if swaymsg -t get_version >/dev/null 2>&1; then break; fi
    kill -0 "${pids[-1]}" 2>/dev/null || break
    sleep 0.1
  done
  socket=$(cd "$XDG_RUNTIME_DIR" && ls wayland-? 2>/dev/null | head -n 1)
  if [ -z "$socket" ] || ! swaymsg -t get_version >/dev/null 2>&1; then
    echo "with-desktop: sway did not start" >&2
    cat "$XDG_RUNTIME_DIR/sway.log" >&2
    exit 1
  fi
  export WAYLAND_DISPLAY="$socket"
fi

if [ "$with_dunst" = 1 ]; then
  conf="$XDG_RUNTIME_DIR/dunstrc"
  # Markup on, as GNOME Shell and KDE have it: the server reads bodies as
  # markup and says so ("body-markup").
  printf '[global]\n    idle_threshold = 0\n    markup = full\n[urgency_normal]\n    timeout = 0\n' >"$conf"
  dunst -config "$conf" >"$XDG_RUNTIME_DIR/dunst.log" 2>&1 &
  pids+=($!)
  # Up once it owns the name. On a machine whose every core is busy its start
  # can take seconds; a call before then would have the bus start another
  # dunst (its service file), without this configuration.
  until_up=$((SECONDS + 60))
  while ((SECONDS < until_up)); do
    if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
         org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications 2>/dev/null \
         | grep -q 'boolean true'; then
      break
    fi
    kill -0 "${pids[-1]}" 2>/dev/null || break
    sleep 0.1
  done
fi
if [ "${HALYX_WM:-}" = xfwm4 ]; then
  if ! command -v xfwm4 >/dev/null || ! command -v xprop >/dev/null; then
    echo "with-desktop: xfwm4 and xprop are needed (scripts/install-deps.sh)" >&2
    exit 1
  fi
  xfwm4 --compositor=off >"$XDG_RUNTIME_DIR/xfwm4.log" 2>&1 &
  pids+=($!)
  # Managing the screen once it names itself on the root window.
  for _ in $(seq 1 100); do
    if xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; then break; fi
    sleep 0.1
  done
elif [ -n "${HALYX_WM:-}" ] && [ "$HALYX_WM" != sway ]; then
  echo "with-desktop: unknown window manager $HALYX_WM" >&2
  exit 2
fi
set +e
"$@"
status=$?
exit "$status"
