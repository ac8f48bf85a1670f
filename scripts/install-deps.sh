#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Halyx desktop
# needs. Idempotent: packages already present are left alone. This is the only
# place that lists them.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake pkg-config git
  # shell: GTK 3, WebKitGTK 4.1, GLib/GDBus, tray menu, notifications
  libgtk-3-dev libwebkit2gtk-4.1-dev libdbusmenu-glib-dev libnotify-dev
  # WebKit's web process sandbox
  bubblewrap xdg-dbus-proxy
  # network, data, crypto, assets
  libcurl4-openssl-dev libssl-dev ca-certificates nlohmann-json3-dev
  # GIO's proxy resolvers (the desktop's settings, the environment)
  glib-networking
  libsodium-dev libbrotli-dev brotli libpng-dev
  # tests: GoogleTest, the local HTTPS stand-in service, a headless desktop
  libgtest-dev libgmock-dev libcpp-httplib-dev openssl minisign
  xvfb xauth dbus dbus-bin dbus-daemon dunst libnotify-bin
  # a window manager that frames the windows, for the small-screen test, and
  # xprop to see it take the screen
  xfwm4 x11-utils
  # a tiling window manager on a headless Wayland desktop of its own, for the
  # tiling test, and grim to take its screen (util-linux's unshare and setpriv,
  # which run sway as an ordinary user when the tests run as root, are in
  # every Debian system)
  sway grim
  # the end-to-end test's user: clicks and keys on the screen, the clipboard
  xdotool xclip
  # the packaging step and its tests: dpkg-shlibdeps, the checkers of the desktop
  # entry, the AppStream metadata and the .deb, gio to start the installed entry,
  # ninja to list what a release build's package target builds
  dpkg-dev desktop-file-utils appstream lintian libglib2.0-bin ninja-build
  # fuzzing and sanitizers: clang with libFuzzer and its runtimes, and
  # llvm-symbolizer for readable reports
  clang libclang-rt-14-dev llvm
  # fonts so the web views render text under Xvfb
  fonts-dejavu-core
  # the footprint benchmark's window helper (GTK's packages bring them already)
  libx11-dev libxtst-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
