# Benchmark cases of sign-in under load; sourced by bench/run, which provides HTTP_PORT, TMP, DURATION,
# run_wrk and admin_token.
# shellcheck shell=bash

# GET /api/v1/master/labels p99 at 8 connections while 256 connections sign in continuously, against the
# same route without that load in this run. Password checks have a pool of their own, and sign-ins beyond
# its queue are refused with 503, so the labels keep their workers: target p99 at most 3x the quiet one.
case_labels_under_signin() {
    local token quiet loaded flood_pid flood
    token=$(admin_token)
    [[ -n "$token" ]] || die "login of the seeded administrator failed"
    cat >"$TMP/signin_flood.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"email":"admin@kelvora.local","password":"kelvora-admin"}'
ok, busy = 0, 0
function response(status) if status == 200 then ok = ok + 1 elseif status == 503 then busy = busy + 1 end end
local threads = {}
function setup(thread) threads[#threads + 1] = thread end
function done(summary)
    local o, b = 0, 0
    for _, t in ipairs(threads) do o = o + t:get("ok"); b = b + t:get("busy") end
    local s = summary.duration / 1e6
    io.write(string.format("FLOOD %.0f %.0f\n", o / s, b / s))
end
LUA
    quiet=$(run_wrk "http://127.0.0.1:$HTTP_PORT/api/v1/master/labels" 8 "Authorization: Bearer $token")
    wrk -t4 -c256 -d"$((DURATION + 2))s" -s "$TMP/signin_flood.lua" "http://127.0.0.1:$HTTP_PORT/api/v1/auth/login" \
        >"$TMP/signin_flood.out" 2>&1 &
    flood_pid=$!
    sleep 1
    loaded=$(run_wrk "http://127.0.0.1:$HTTP_PORT/api/v1/master/labels" 8 "Authorization: Bearer $token")
    wait "$flood_pid" || true
    # Sign-ins are served in order: this one returns once the flood's backlog is gone, before the next case.
    admin_token >/dev/null
    flood=$(sed -n 's/^FLOOD //p' "$TMP/signin_flood.out")
    read -r q_rps _ q_p99 _ <<<"$quiet"
    read -r l_rps _ l_p99 l_bad <<<"$loaded"
    read -r f_ok f_busy <<<"${flood:-0 0}"
    awk -v qr="$q_rps" -v q="$q_p99" -v lr="$l_rps" -v l="$l_p99" -v bad="$l_bad" -v ok="$f_ok" -v busy="$f_busy" 'BEGIN {
        printf "%-22s p99 quiet %.2f ms (%.0f req/s), under 256 sign-in connections %.2f ms (%.0f req/s)  ratio %.2f (bar 3.00)  non-2xx %s  sign-ins %s/s, refused 503 %s/s\n",
            "labels under sign-in", q, qr, l, lr, l / q, bad, ok, busy }'
}
