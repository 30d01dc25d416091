#!/usr/bin/env bash
# Builds the programs and runs a demo: a machine root in a folder of the user (./demo-root unless
# OSMUNDEL_ROOT names another), the initialisation wizard the first time (when that root has no
# server settings yet), the vault server started in the background when it does not run, then
# the client.
#
#   ./run.sh                      build (in build-run/), initialise if needed, start the server, run
#                                 the client; prints the login details, the server certificate's
#                                 fingerprint and how to stop the server
#   OSMUNDEL_ROOT=/some/dir ./run.sh
set -eu
cd "$(dirname "$0")"
repo=$(pwd)
source scripts/deps.sh
source scripts/demo-server.sh

fail() {
    echo "run.sh: $*" >&2
    exit 1
}

osm_ensure_packages "${OSM_BUILD_PACKAGES[@]}" || fail "the build packages could not be installed"
# A build folder of its own: the test build (build/) has other options, and sharing one folder
# would rebuild everything at each change between the two scripts.
build=build-run
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSMUNDEL_TESTS=OFF -DOSMUNDEL_BENCH=OFF >/dev/null ||
    fail "cmake could not configure the build (see above)"
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" || fail "the build failed (see above)"

server="$repo/$build/src/osmundel-server"
wizard="$repo/$build/src/osmundel-serverinit"
client="$repo/$build/src/osmundel"
for program in "$server" "$wizard" "$client"; do
    [ -x "$program" ] || fail "$program was not built"
done

# The demo machine root: settings in etc/osmundel, the server's home and service table in
# var/lib/osmundel.
root=${OSMUNDEL_ROOT:-$repo/demo-root}
mkdir -p "$root" || fail "cannot create the demo root $root"
root=$(cd "$root" && pwd)
export OSMUNDEL_ROOT="$root"
settings="$root/etc/osmundel/OsmundelServer/Settings"
log_file="$root/var/lib/osmundel/run-server.log"
server_log="$root/var/lib/osmundel/OsmundelServer/Log/server.log"
echo "Demo machine root: $root"

# First run: the wizard writes the server's data, settings and key file.
if [ ! -s "$settings/Port" ]; then
    echo "No server settings in the demo root yet: starting the initialisation wizard."
    if ! "$wizard"; then
        # Its last page closed with the window's button reports a cancel too, though the
        # initialisation is done (a failed one removes the settings it wrote).
        [ -s "$settings/Port" ] || fail "the initialisation wizard was cancelled or failed; nothing else was started"
        echo "The wizard was closed after it had initialised the demo root: going on."
    fi
    [ -s "$settings/Port" ] || fail "the wizard ended without writing the server settings ($settings/Port)"
fi

# The server, in the background and detached from the client, unless it runs already.
osm_start_demo_server "$server"

# What the login dialog asks for and the certificate the client will show.
{
    port=$(tr -dc '0-9' <"$settings/Port")
    fingerprint=$( (grep -ho 'certificate SHA-256 fingerprint: .*' "$log_file" 2>/dev/null |
                        sed 's/^certificate SHA-256 fingerprint: //'
                    grep -ho 'listening on .*, certificate .*' "$server_log" 2>/dev/null | sed 's/.*, certificate //') |
                  tail -n 1)
    echo
    echo "Log in with:  user \"admin\" (the password given in the wizard), vault \"Osmundel\" (fixed, not asked),"
    echo "              server \"127.0.0.1\", port \"$port\""
    echo "Users of other machines give this machine's name or address instead of 127.0.0.1 (the server"
    echo "              listens on $(cat "$settings/Address" 2>/dev/null || echo 0.0.0.0); open port $port in the firewall)"
    if [ -n "$fingerprint" ]; then
        echo "The client asks once to trust the server certificate; its SHA-256 fingerprint is"
        echo "              $fingerprint"
    fi
    echo
}

echo "Starting the client."
exec "$client" "$@"
