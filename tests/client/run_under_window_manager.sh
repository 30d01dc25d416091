#!/usr/bin/env bash
# Runs client tests that need a real X server with a window manager: an Xvfb on a display it
# finds free, openbox on it, then the test binary on the xcb platform. Both servers end with the
# run. Usage: run_under_window_manager.sh TEST_BINARY GTEST_FILTER
set -u
binary=$1
filter=$2
limit=120 # seconds a busy machine is given for each server to come up

work=$(mktemp -d)
xvfb_pid=
wm_pid=
cleanup() {
    [ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null && wait "$wm_pid" 2>/dev/null
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

for tool in Xvfb openbox xdotool xev xprop; do
    command -v "$tool" >/dev/null || { echo "missing $tool (packages xvfb openbox xdotool x11-utils)" >&2; exit 1; }
done

# Xvfb writes the number of the display it took once it accepts clients.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for ((i = 0; i < limit * 10; ++i)); do
    [ -s "$work/display" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || { cat "$work/xvfb.log" >&2; echo "Xvfb ended" >&2; exit 1; }
    sleep 0.1
done
[ -s "$work/display" ] || { cat "$work/xvfb.log" >&2; echo "Xvfb took no display" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")"

# The window manager is up once it has announced itself on the root window.
openbox --sm-disable >"$work/openbox.log" 2>&1 &
wm_pid=$!
for ((i = 0; i < limit * 10; ++i)); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
    kill -0 "$wm_pid" 2>/dev/null || { cat "$work/openbox.log" >&2; echo "openbox ended" >&2; exit 1; }
    sleep 0.1
done
xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' ||
    { cat "$work/openbox.log" >&2; echo "openbox did not come up" >&2; exit 1; }

# In a sanitizer build, the system's D-Bus library (which the xcb platform loads) is not ours to
# mend: its leaks are left out of the report.
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$(dirname "$0")/window_manager_leaks.supp"
QT_QPA_PLATFORM=xcb OSM_REQUIRE_WINDOW_MANAGER=1 "$binary" --gtest_filter="$filter"
