#!/usr/bin/env bash
# Starts the demo's vault server in the background on the machine root of ./run.sh (./demo-root
# unless OSMUNDEL_ROOT names another), unless it runs already; prints where it listens and how to
# stop it. ./run.sh sources it and calls osm_start_demo_server before the client; run on its own
# it starts only the server again.
#
#   scripts/demo-server.sh              the server ./run.sh built (build-run/src/osmundel-server)
#   scripts/demo-server.sh PROGRAM      another build of osmundel-server

# osm_start_demo_server [PROGRAM]: 0 once the server listens (or runs already); otherwise it
# says why and ends the shell with 1.
osm_start_demo_server() {
    local repo server root settings services pid_file log_file account _
    local -a server_args=()
    repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
    server=${1:-$repo/build-run/src/osmundel-server}
    [ -x "$server" ] || osm_demo_server_fail "$server was not built; ./run.sh builds it"
    root=${OSMUNDEL_ROOT:-$repo/demo-root}
    [ -d "$root" ] || osm_demo_server_fail "there is no demo root $root; ./run.sh makes it"
    root=$(cd "$root" && pwd)
    export OSMUNDEL_ROOT="$root"
    settings="$root/etc/osmundel/OsmundelServer/Settings"
    services="$root/var/lib/osmundel/services"
    pid_file="$services/OsmundelServer.pid"
    log_file="$root/var/lib/osmundel/run-server.log"
    [ -s "$settings/Port" ] ||
        osm_demo_server_fail "the demo root $root has no server settings yet; ./run.sh starts the wizard that writes them"

    if osm_demo_server_running "$pid_file"; then
        echo "The vault server runs already (pid $(tr -dc '0-9' <"$pid_file"))."
    else
        mkdir -p "$services" "$(dirname "$log_file")"
        # Where it listens is the machine setting "Address" that the wizard wrote (every
        # interface), the same as when the service manager starts it.
        if [ "$(id -u)" -eq 0 ]; then
            # The server never runs as root: it drops to the service account the wizard
            # registered ("nobody" for a root without one), who must own the demo data.
            account=$(sed -n 's/^user=//p' "$services/OsmundelServer.service" 2>/dev/null | head -n 1)
            id -u "${account:-nobody}" >/dev/null 2>&1 || account=nobody
            account=${account:-nobody}
            server_args+=(--user "$account")
            chown -R "$account" "$root/var/lib/osmundel" "$root/etc/osmundel" 2>/dev/null || true
        fi
        echo "Starting the vault server (log: $log_file)."
        : >"$log_file"
        # Started from a subshell that ends at once, so that the server is nobody's child here:
        # the shell that sourced this may be replaced by the client, which would never reap it.
        # The orphan goes to the system (init, or the session's reaper of orphans), in a session
        # of its own, away from this terminal's signals.
        (
            setsid "$server" "${server_args[@]}" >>"$log_file" 2>&1 </dev/null &
            echo $! >"$pid_file"
        )
        # Wait until it listens, or report why it stopped.
        for _ in $(seq 1 100); do
            if ! osm_demo_server_running "$pid_file"; then
                tail -n 20 "$log_file" >&2 || true
                rm -f "$pid_file"
                if [ "$(id -u)" -eq 0 ]; then
                    echo "demo-server.sh: as root the server works as \"$account\", so every folder above $root must be open to it" >&2
                fi
                osm_demo_server_fail "the vault server stopped at once (its output is above)"
            fi
            grep -q "listening on " "$log_file" 2>/dev/null && break
            sleep 0.1
        done
        grep -q "listening on " "$log_file" || osm_demo_server_fail "the vault server did not start listening (see $log_file)"
        grep "listening on " "$log_file" | tail -n 1
    fi
    echo "Stop the server: kill \$(cat '$pid_file')"
}

# Running when the pid file names a live osmundel-server process.
osm_demo_server_running() {
    local pid
    [ -s "$1" ] || return 1
    pid=$(tr -dc '0-9' <"$1")
    [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 1
    tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q "osmundel-server"
}

osm_demo_server_fail() {
    echo "demo-server.sh: $*" >&2
    exit 1
}

# Run on its own rather than sourced.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    set -eu
    osm_start_demo_server "$@"
fi
