# Benchmark cases of one client's abuse of the HTTP layer; sourced by bench/run, which provides HTTP_PORT,
# SERVER_PID, TMP, DURATION and run_wrk. Not in the default list: run with --cases upload_flood.
# shellcheck shell=bash

# 150 connections posting 20 MiB documents without a token, again and again, while GET /health is
# measured at 8 connections, against /health without the flood in this run; and the service's memory
# during the flood. Each post is answered 401 on its header and its body read and dropped, never held:
# target p99 at most 3x the quiet one, and the memory about what it was.
case_upload_flood() {
    local quiet loaded i rss_before rss_peak pids=()
    head -c $((20 << 20)) /dev/zero >"$TMP/flood.bin"
    quiet=$(run_wrk "http://127.0.0.1:$HTTP_PORT/health" 8)
    rss_before=$(awk '/VmRSS/ { print $2 }' "/proc/$SERVER_PID/status")
    rm -f "$TMP/flood.stop" "$TMP"/flood.codes.*
    for ((i = 0; i < 150; i++)); do
        (
            while [[ ! -e "$TMP/flood.stop" ]]; do
                # No Expect: the body follows its header at once, as a hostile client sends it.
                curl -s -o /dev/null -w '%{http_code}\n' -H 'Expect:' \
                    -H 'Content-Type: multipart/form-data; boundary=x' --data-binary @"$TMP/flood.bin" \
                    "http://127.0.0.1:$HTTP_PORT/api/v1/files/documents" >>"$TMP/flood.codes.$i" 2>/dev/null || true
            done
        ) &
        pids+=($!)
    done
    (
        peak=0
        while [[ ! -e "$TMP/flood.stop" ]]; do
            now=$(awk '/VmRSS/ { print $2 }' "/proc/$SERVER_PID/status")
            ((now > peak)) && peak=$now
            echo "$peak" >"$TMP/flood.peak"
            sleep 0.1
        done
    ) &
    pids+=($!)
    sleep 1
    loaded=$(run_wrk "http://127.0.0.1:$HTTP_PORT/health" 8)
    touch "$TMP/flood.stop"
    wait "${pids[@]}"
    rss_peak=$(cat "$TMP/flood.peak" 2>/dev/null || echo 0)
    read -r q_rps _ q_p99 _ <<<"$quiet"
    read -r l_rps _ l_p99 _ <<<"$loaded"
    local answers
    answers=$(cat "$TMP"/flood.codes.* 2>/dev/null | sort | uniq -c | awk '{ printf "%s%s x%s", (NR > 1 ? ", " : ""), $2, $1 }')
    awk -v qr="$q_rps" -v q="$q_p99" -v lr="$l_rps" -v l="$l_p99" -v a="$rss_before" -v b="$rss_peak" \
        -v answers="$answers" -v load="$(cut -d' ' -f1 /proc/loadavg)" 'BEGIN {
        printf "%-22s /health p99 quiet %.2f ms (%.0f req/s), under the flood %.2f ms (%.0f req/s)  ratio %.2f (bar 3.00)  RSS %.0f -> peak %.0f MiB  posts answered: %s  load %s\n",
            "upload flood", q, qr, l, lr, l / q, a / 1024, b / 1024, answers, load }'
    rm -f "$TMP/flood.bin" "$TMP/flood.stop" "$TMP"/flood.codes.* "$TMP/flood.peak"
}
