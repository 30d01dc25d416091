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
services="$root/var/lib/osmundel/services"
pid_file="$services/OsmundelServer.pid"
log_file="$root/var/lib/osmundel/run-server.log"
server_log="$root/var/lib/osmundel/OsmundelServer/Log/server.log"
echo "Demo machine root: $root"

# First run: the wizard writes the server's data, settings and key file.
if [ ! -s "$settings/Port" ]; then
    echo "No server settings in the demo root yet: starting the initialisation wizard."
    if ! "$wizard"; then
        fail "the initialisation wizard was cancelled or failed; nothing else was started"
    fi
    [ -s "$settings/Port" ] || fail "the wizard ended without writing the server settings ($settings/Port)"
fi

# The server: running when the pid file names a live osmundel-server process.
server_running() {
    local pid
    [ -s "$pid_file" ] || return 1
    pid=$(tr -dc '0-9' <"$pid_file")
    [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 1
    tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q "osmundel-server"
}

if server_running; then
    echo "The vault server runs already (pid $(tr -dc '0-9' <"$pid_file"))."
else
    mkdir -p "$services" "$(dirname "$log_file")"
    # Where it listens is the machine setting "Address" that the wizard wrote (every interface),
    # the same as when the service manager starts it.
    server_args=()
    if [ "$(id -u)" -eq 0 ]; then
        # The server never runs as root: it drops to the service account the wizard registered
        # ("nobody" for a root without one), who must own the demo data.
        account=$(sed -n 's/^user=//p' "$services/OsmundelServer.service" 2>/dev/null | head -n 1)
        id -u "${account:-nobody}" >/dev/null 2>&1 || account=nobody
        account=${account:-nobody}
        server_args+=(--user "$account")
        chown -R "$account" "$root/var/lib/osmundel" "$root/etc/osmundel" 2>/dev/null || true
    fi
    echo "Starting the vault server (log: $log_file)."
    : >"$log_file"
    setsid "$server" "${server_args[@]}" >>"$log_file" 2>&1 </dev/null &
    echo $! >"$pid_file"
    # Wait until it listens, or report why it stopped.
    for _ in $(seq 1 100); do
        if ! server_running; then
            tail -n 20 "$log_file" >&2 || true
            rm -f "$pid_file"
            if [ "$(id -u)" -eq 0 ]; then
                echo "run.sh: as root the server works as \"$account\", so every folder above $root must be open to it" >&2
            fi
            fail "the vault server stopped at once (its output is above)"
        fi
        grep -q "listening on " "$log_file" 2>/dev/null && break
        sleep 0.1
    done
    grep -q "listening on " "$log_file" || fail "the vault server did not start listening (see $log_file)"
    grep "listening on " "$log_file" | tail -n 1
fi

# What the login dialog asks for, the certificate the client will show, and how to stop.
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
    echo "Stop the server: kill \$(cat '$pid_file')"
    echo
}

echo "Starting the client."
exec "$client" "$@"
