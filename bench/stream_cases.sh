# Benchmark cases of the event stream; sourced by bench/run, which provides HTTP_PORT, TMP, SERVER_PID,
# DURATION, psql_bench, run_wrk, admin_token and log.
# shellcheck shell=bash

# rss_mib PID: the process's resident memory now.
rss_mib() { awk '/VmRSS/ { printf "%.1f\n", $2 / 1024 }' "/proc/$1/status"; }

# GET /api/v1/master/labels at 64 connections with 10,000 open event streams of one caller on the same
# instance, against the same without them; and the instance's memory with the streams against without.
case_streams() {
    local token n=${BENCH_STREAMS:-10000} alone with rss_before rss_after hold_pid
    token=$(admin_token)
    [[ -n "$token" ]] || die "login of the seeded administrator failed"
    # One descriptor per stream on the client's side.
    ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
    psql_bench -d kelvora -c "DELETE FROM labels" \
        -c "INSERT INTO labels (name, color, created_at, updated_at)
            SELECT 'Label ' || g, '#00' || lpad(g::text, 4, '0'), now(), now() FROM generate_series(1, 20) g" >/dev/null
    local url="http://127.0.0.1:$HTTP_PORT/api/v1/master/labels"
    alone=$(run_wrk "$url" 64 "Authorization: Bearer $token")
    rss_before=$(rss_mib "$SERVER_PID")
    mkfifo "$TMP/hold.in"
    "$ROOT/build/bin/stream-bench" hold "$HTTP_PORT" "$token" "$n" <"$TMP/hold.in" >"$TMP/hold.out" 2>&1 &
    hold_pid=$!
    exec {hold_fd}>"$TMP/hold.in"
    for _ in $(seq 1200); do
        grep -q '^open' "$TMP/hold.out" 2>/dev/null && break
        kill -0 "$hold_pid" 2>/dev/null || break
        sleep 0.1
    done
    grep -q '^open' "$TMP/hold.out" || { cat "$TMP/hold.out" >&2; die "the streams did not open"; }
    rss_after=$(rss_mib "$SERVER_PID")
    with=$(run_wrk "$url" 64 "Authorization: Bearer $token")
    rss_after=$(awk -v a="$rss_after" -v b="$(rss_mib "$SERVER_PID")" 'BEGIN { print (b > a ? b : a) }')
    exec {hold_fd}>&-
    wait "$hold_pid" || log "some streams closed while held"
    rm -f "$TMP/hold.in"
    local a_p99 w_p99 a_rps w_rps
    read -r a_rps _ a_p99 _ <<<"$alone"
    read -r w_rps _ w_p99 _ <<<"$with"
    awk -v n="$n" -v b="$rss_before" -v a="$rss_after" -v ap="$a_p99" -v wp="$w_p99" -v ar="$a_rps" -v wr="$w_rps" \
        -v load="$(cut -d' ' -f1 /proc/loadavg)" 'BEGIN {
        printf "%-22s RSS %.1f -> %.1f MiB: +%.1f MiB (bar 150)  labels p99 %.2f -> %.2f ms: ratio %.2f (bar 2.00)  req/s %.0f -> %.0f  load %s\n",
            n " streams", b, a, a - b, ap, wp, (ap > 0 ? wp / ap : 0), ar, wr, load }'
}

# 1,000 streams of one caller while letters are registered for that caller at 100 a second: the time
# from each event's occurred_at (inside its transaction, just before the commit) to its arrival at
# each stream.
case_stream_latency() {
    local token line n=${BENCH_LATENCY_STREAMS:-1000} rate=${BENCH_REGISTRATIONS:-100}
    token=$(admin_token)
    [[ -n "$token" ]] || die "login of the seeded administrator failed"
    line=$("$ROOT/build/bin/stream-bench" latency "$HTTP_PORT" "$token" "$n" "$rate" "$DURATION")
    printf '%-22s %s streams, %s registrations/s: %s  (bar p95 1000 ms)  load %s\n' "stream commit->arrival" \
        "$n" "$rate" "$line" "$(cut -d' ' -f1 /proc/loadavg)"
}
