# Benchmark cases of the reference data routes; sourced by bench/run, which provides HTTP_PORT, TMP,
# POOL, psql_bench, run_wrk, run_pgbench, caller_lookup_sql, report, report_at_pool and admin_token.
# shellcheck shell=bash

# GET /api/v1/master/labels with 20 labels at 64 connections (--connections), against pgbench running the caller's
# look-up and the labels list per transaction, with as many clients as the service's pool.
case_labels() {
    local token svc ref
    token=$(admin_token)
    [[ -n "$token" ]] || die "login of the seeded administrator failed"
    psql_bench -d kelvora -c "DELETE FROM labels" \
        -c "INSERT INTO labels (name, color, created_at, updated_at)
            SELECT 'Label ' || g, '#00' || lpad(g::text, 4, '0'), now(), now() FROM generate_series(1, 20) g" >/dev/null
    {
        caller_lookup_sql
        echo 'SELECT * FROM labels ORDER BY name ASC;'
    } >"$TMP/labels.sql"
    svc=$(run_wrk "http://127.0.0.1:$HTTP_PORT/api/v1/master/labels" "$CONNS" "Authorization: Bearer $token")
    ref=$(run_pgbench "$TMP/labels.sql" "$POOL" -D uid="$ADMIN_ID")
    report "GET /master/labels" "$svc" "$ref" pgbench 0.80
    report_at_pool "http://127.0.0.1:$HTTP_PORT/api/v1/master/labels" "Authorization: Bearer $token" "$ref"
}
