# Benchmark cases of the identity routes; sourced by bench/run, which provides HTTP_PORT, TMP, DURATION,
# POOL, wrk_measure, run_wrk, run_pgbench, caller_lookup_sql, report, report_at_pool and admin_token.
# shellcheck shell=bash

ADMIN_ID=a1000000-0000-4000-8000-000000000001

# POST /api/v1/auth/login at 32 connections against the bcrypt limit of the service's password-check pool:
# its threads (half the cores, at least one) divided by the time of one cost-10 comparison, measured here.
case_login() {
    local svc per_check limit cores
    cat >"$TMP/login.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"email":"admin@kelvora.local","password":"kelvora-admin"}'
LUA
    svc=$(wrk_measure "http://127.0.0.1:$HTTP_PORT/api/v1/auth/login" 32 -s "$TMP/login.lua")
    # Password checks run on a pool of half the cores.
    cores=$(($(nproc) / 2))
    ((cores > 0)) || cores=1
    per_check=$(python3 -W ignore - <<'PY'
import crypt, time
h = crypt.crypt("kelvora-admin", crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << 10))
n = 20
t = time.perf_counter()
for _ in range(n):
    crypt.crypt("kelvora-admin", h)
print((time.perf_counter() - t) / n)
PY
)
    limit=$(awk -v c="$cores" -v t="$per_check" 'BEGIN { printf "%.1f 0 0 0\n", c / t }')
    report "POST /auth/login" "$svc" "$limit" "bcrypt" 0.80
}

# GET /api/v1/users/titles with a token at 64 connections against pgbench running, per transaction, the
# statements of one such request as the directory describes them (user, profile, department links,
# departments, roles, then the titles), with as many clients as the service's pool has connections.
case_titles() {
    local token svc ref
    token=$(admin_token)
    [[ -n "$token" ]] || die "login of the seeded administrator failed"
    {
        caller_lookup_sql
        echo 'SELECT * FROM titles ORDER BY name ASC;'
    } >"$TMP/titles.sql"
    svc=$(run_wrk "http://127.0.0.1:$HTTP_PORT/api/v1/users/titles" "$CONNS" "Authorization: Bearer $token")
    ref=$(run_pgbench "$TMP/titles.sql" "$POOL" -D uid="$ADMIN_ID")
    report "GET /users/titles" "$svc" "$ref" pgbench 0.80
    report_at_pool "http://127.0.0.1:$HTTP_PORT/api/v1/users/titles" "Authorization: Bearer $token" "$ref"
}
