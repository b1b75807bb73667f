#!/usr/bin/env bash
# Runs a test program inside its own X server (Xvfb, display chosen by the server itself) and its
# own session bus (dbus-run-session), with private XDG folders, so that tests can run side by side
# and never touch the user's desktop. Listing the tests needs none of it.
set -u
for a in "$@"; do
  case "$a" in --gtest_list_tests) exec "$@" ;; esac
done
work=$(mktemp -d "${TMPDIR:-/tmp}/zolva-shell-test.$$.XXXXXX")
cleanup() {
  [ -n "${xvfb:-}" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/config" "$work/data" "$work/cache" "$work/runtime" "$work/home"
chmod 700 "$work/runtime"
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache"
export XDG_RUNTIME_DIR="$work/runtime" HOME="$work/home" ZOLVA_TEST_WORK="$work"
export NO_AT_BRIDGE=1 GDK_BACKEND=x11 GTK_A11Y=none WEBKIT_DISABLE_COMPOSITING_MODE=1
export LIBGL_ALWAYS_SOFTWARE=1 WEBKIT_DISABLE_DMABUF_RENDERER=1
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
if command -v Xvfb >/dev/null 2>&1; then
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -wr +extension Composite \
    3>"$work/display" >"$work/xvfb.log" 2>&1 &
  xvfb=$!
  for _ in $(seq 1 200); do
    [ -s "$work/display" ] && break
    kill -0 "$xvfb" 2>/dev/null || break
    sleep 0.05
  done
  if [ -s "$work/display" ]; then
    export DISPLAY=":$(head -n1 "$work/display")"
  else
    echo "run-in-session: Xvfb did not start: $(cat "$work/xvfb.log")" >&2
    unset DISPLAY
  fi
else
  echo "run-in-session: Xvfb is not installed" >&2
  unset DISPLAY
fi
if command -v dbus-run-session >/dev/null 2>&1; then
  dbus-run-session -- "$@"
else
  echo "run-in-session: dbus-run-session is not installed" >&2
  "$@"
fi
