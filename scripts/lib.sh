# shellcheck shell=bash
# Helpers shared by dev, scripts/pg-cluster and scripts/s3-server (sourced, not run).

log() { printf '%s: %s\n' "${LOG_TAG:-dev}" "$*" >&2; }
die() { log "error: $*"; exit 1; }

# True when something accepts TCP connections on 127.0.0.1:PORT.
port_in_use() {
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# Prints a port nobody listens on. Stays below the kernel's ephemeral range
# (32768+) so outgoing connections do not take it between probe and bind.
free_port() {
    local tries=0 port
    while ((tries < 200)); do
        port=$((20000 + RANDOM % 12000))
        if ! port_in_use "$port"; then
            echo "$port"
            return 0
        fi
        tries=$((tries + 1))
    done
    die "no free TCP port found"
}

# Random lower-case hex text of 2*N characters.
random_hex() {
    head -c "${1:-16}" /dev/urandom | od -An -tx1 | tr -d ' \n'
}
