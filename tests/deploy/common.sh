# shellcheck shell=bash
# Shared by the deployment tests: sourced, not run.
# Starts quarn the way the e2e tests do: on a free loopback port, with its own
# XDG_CONFIG_HOME, on a copy of a site. Every process started here is ended
# when the sourcing script exits.

started_pids=()
work=$(mktemp -d)

end_started_processes() {
    local pid
    for pid in "${started_pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap end_started_processes EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

pass() {
    echo "ok: $*"
}

# The unit's limits: descriptors enough for many connections, a memory
# ceiling, and restarts that never stop (the start limit is a [Unit] setting).
check_unit_limits() {
    local unit=$1 line
    for line in 'LimitNOFILE=65536' 'MemoryMax=1G'; do
        sed -n '/^\[Service\]/,/^\[/p' "$unit" | grep -q -x "$line" || fail "the unit's [Service] does not set $line"
    done
    sed -n '/^\[Unit\]/,/^\[/p' "$unit" | grep -q -x 'StartLimitIntervalSec=0' ||
        fail "the unit's [Unit] does not set StartLimitIntervalSec=0"
}

# A port that was free a moment ago.
free_port() {
    /usr/bin/python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}

# copy_site <from> <to>: the site without the hidden files that a server
# running on the working copy may have written into it.
copy_site() {
    cp -r "$1" "$2"
    find "$2" -mindepth 1 -name '.*' -prune -exec rm -rf {} +
}

# write_config <config home> <server root> <port> <server domain>
write_config() {
    mkdir -p "$1/quarn"
    cat > "$1/quarn/config.toml" <<CONFIG
server_root = "$2"
listen_port = $3
bind_address = [127, 0, 0, 1]
server_domain = "$4"

[atom_config]
feed_name = "deployment test"

[atom_config.author]
name = "Ann Example"
website = "https://example.org"
email = "ann@example.org"
CONFIG
}

# wait_for_port <port> <pid> <name>: until something accepts on the port,
# failing when the process has ended or after 30 seconds.
wait_for_port() {
    local tries
    for ((tries = 0; tries < 300; ++tries)); do
        kill -0 "$2" 2>/dev/null || fail "$3 ended before it listened on port $1"
        if (: </dev/tcp/127.0.0.1/"$1") 2>/dev/null; then return 0; fi
        sleep 0.1
    done
    fail "$3 does not listen on port $1"
}

# start_quarn <binary> <config home> <port> <log prefix>: standard output and
# standard error go to <log prefix>.out and <log prefix>.err.
start_quarn() {
    XDG_CONFIG_HOME="$2" "$1" >"$4.out" 2>"$4.err" &
    started_pids+=("$!")
    wait_for_port "$3" "$!" quarn
}
