# Benchmark cases of the letter routes; sourced by bench/run, which provides ROOT, HTTP_PORT, PG_PORT,
# PG_PASSWORD, TMP, DURATION, POOL, run_wrk, run_pgbench, report, admin_token and psql_bench.
# The statements case reads pg_stat_statements, so the cluster must preload it
# (shared_preload_libraries=pg_stat_statements); without it the case says so and is skipped.
# shellcheck shell=bash

LETTER_ADMIN_ID=a1000000-0000-4000-8000-000000000001
LETTER_PRIORITY_ID=f2000000-0000-4000-8000-000000000004
LETTER_INSTITUTION_ID=f3000000-0000-4000-8000-000000000001

# The guard's user look-up as the directory describes it: user, profile, department links, departments,
# roles.
letter_guard_sql() { caller_lookup_sql; }

# POST /api/v1/letters/incoming at 16 connections (the seed's two receiving departments, one attachment)
# against pgbench running the registration transaction as the register describes it, after the guard's
# look-up. The reference writes its counter under a key of its own and random letter numbers, so that
# it neither disturbs the service's numbering nor fails on it; like the service it updates one counter
# row per registration, which serialises its tail the same way.
case_letter_create() {
    local token svc ref
    token=$(admin_token)
    [[ -n "$token" ]] || die "login of the seeded administrator failed"
    cat >"$TMP/letter_create.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer $token"
wrk.body = '{"subject":"Bench letter","priority_id":"$LETTER_PRIORITY_ID","sender_institution_id":"$LETTER_INSTITUTION_ID","received_date":"2025-01-02T03:04:05Z","attachments":[{"file_url":"http://127.0.0.1/documents/a.pdf","file_name":"a.pdf","file_type":"application/pdf"}]}'
LUA
    {
        letter_guard_sql
        cat <<'SQL'
\set n random(1, 9000000000000000)
BEGIN;
SELECT * FROM app_settings WHERE key = 'INCOMING_LETTER_PREFIX' ORDER BY app_settings.key LIMIT 1;
SELECT * FROM app_settings WHERE key = 'INCOMING_LETTER_SEQUENCE' ORDER BY app_settings.key LIMIT 1;
INSERT INTO letters_incoming (letter_number, reference_number, subject, description, priority_id, sender_institution_id, received_date, due_date, status, created_by, created_at, updated_at) VALUES ('REF-' || :n::text, NULL, 'Bench letter', NULL, 'f2000000-0000-4000-8000-000000000004', 'f3000000-0000-4000-8000-000000000001', '2025-01-02T03:04:05Z', NULL, 'new', :uid, now(), now()) RETURNING id AS letter_id \gset
INSERT INTO app_settings(key, value) VALUES('BENCH_LETTER_SEQUENCE', '{"value": 1}') ON CONFLICT(key) DO UPDATE SET value = EXCLUDED.value, updated_at = CURRENT_TIMESTAMP;
SELECT * FROM app_settings WHERE key = 'INCOMING_LETTER_RECIPIENTS' ORDER BY app_settings.key LIMIT 1;
SELECT * FROM departments WHERE code = 'SEKRETARIAT' ORDER BY departments.id LIMIT 1;
SELECT * FROM departments WHERE code = 'TU' ORDER BY departments.id LIMIT 1;
SELECT user_id, department_id FROM user_department WHERE department_id IN ('d1000000-0000-4000-8000-000000000001', 'd1000000-0000-4000-8000-000000000002') AND removed_at IS NULL;
INSERT INTO letter_incoming_recipients (letter_id, recipient_user_id, recipient_department_id, status, created_at) VALUES (:letter_id, 'a1000000-0000-4000-8000-000000000001', 'd1000000-0000-4000-8000-000000000001', 'new', now()), (:letter_id, 'a1000000-0000-4000-8000-000000000002', 'd1000000-0000-4000-8000-000000000001', 'new', now());
INSERT INTO letter_incoming_activity_logs (letter_id, action_type, actor_user_id, context, occurred_at) VALUES (:letter_id, 'letter.created', :uid, '{"letter_number": "REF"}', now()) RETURNING id;
INSERT INTO letter_incoming_attachments (letter_id, file_url, file_name, file_type, uploaded_by, uploaded_at) VALUES (:letter_id, 'http://127.0.0.1/documents/a.pdf', 'a.pdf', 'application/pdf', :uid, now()) RETURNING id;
INSERT INTO letter_incoming_activity_logs (letter_id, action_type, actor_user_id, context, occurred_at) VALUES (:letter_id, 'attachment.uploaded', :uid, '{"file_name": "a.pdf", "file_type": "application/pdf"}', now()) RETURNING id;
SELECT * FROM letter_incoming_attachments WHERE letter_id = :letter_id ORDER BY uploaded_at ASC;
COMMIT;
SELECT * FROM priorities WHERE id = 'f2000000-0000-4000-8000-000000000004' ORDER BY priorities.id LIMIT 1;
SELECT * FROM institutions WHERE id = 'f3000000-0000-4000-8000-000000000001' ORDER BY institutions.id LIMIT 1;
SQL
    } >"$TMP/letter_create.sql"
    svc=$(wrk_measure "http://127.0.0.1:$HTTP_PORT/api/v1/letters/incoming" 16 -s "$TMP/letter_create.lua")
    ref=$(run_pgbench "$TMP/letter_create.sql" 16 -D uid="$LETTER_ADMIN_ID")
    report "POST /letters/incoming" "$svc" "$ref" pgbench 0.70
}

# GET /api/v1/letters/incoming?limit=10 at 64 connections, every letter with a priority, an institution
# and two attachments, against pgbench running what one such request reads as the register describes
# it (the guard's look-up, the count, the page, then per letter its attachments, priority and
# institution), with as many clients as the service's pool has connections.
case_letter_list() {
    local token svc ref ids
    token=$(admin_token)
    [[ -n "$token" ]] || die "login of the seeded administrator failed"
    psql_bench -d kelvora >/dev/null <<SQL
WITH l AS (
    INSERT INTO letters_incoming (letter_number, subject, priority_id, sender_institution_id, received_date, status,
                                  created_by, created_at, updated_at)
    SELECT 'LIST-' || i, 'Listed letter ' || i, '$LETTER_PRIORITY_ID', '$LETTER_INSTITUTION_ID', now(), 'new',
           '$LETTER_ADMIN_ID', now() + i * interval '1 microsecond', now()
    FROM generate_series(1, 50) i
    RETURNING id)
INSERT INTO letter_incoming_attachments (letter_id, file_url, file_name, file_type, uploaded_by, uploaded_at)
SELECT l.id, 'http://127.0.0.1/documents/' || f || '.pdf', f || '.pdf', 'application/pdf', '$LETTER_ADMIN_ID', now()
FROM l, (VALUES ('a'), ('b')) AS files(f);
SQL
    ids=$(psql_bench -d kelvora -At -c "SELECT id FROM letters_incoming WHERE deleted_at IS NULL ORDER BY created_at DESC LIMIT 10")
    {
        letter_guard_sql
        echo 'SELECT count(*) FROM letters_incoming WHERE deleted_at IS NULL;'
        echo 'SELECT * FROM letters_incoming WHERE deleted_at IS NULL ORDER BY created_at DESC LIMIT 10;'
        for id in $ids; do
            echo "SELECT * FROM letter_incoming_attachments WHERE letter_id = '$id' ORDER BY uploaded_at ASC;"
            echo "SELECT * FROM priorities WHERE id = '$LETTER_PRIORITY_ID' ORDER BY priorities.id LIMIT 1;"
            echo "SELECT * FROM institutions WHERE id = '$LETTER_INSTITUTION_ID' ORDER BY institutions.id LIMIT 1;"
        done
    } >"$TMP/letter_list.sql"
    svc=$(run_wrk "http://127.0.0.1:$HTTP_PORT/api/v1/letters/incoming?limit=10" 64 "Authorization: Bearer $token")
    ref=$(run_pgbench "$TMP/letter_list.sql" "$POOL" -D uid="$LETTER_ADMIN_ID")
    report "GET /letters/incoming" "$svc" "$ref" pgbench 0.70
}

# The statements one GET /api/v1/letters/dispositions/:letter_id issues, from PostgreSQL's statement
# statistics, for a letter with 2 and one with 20 dispositions (each to two departments, with an action
# and a note, and a mentioning discussion on the letter): the history reads every relation once for all
# dispositions, so both figures must be the same.
case_letter_statements() {
    local token n letter count counts=() i
    statement_stats_ready letter_statements || return 0
    token=$(admin_token)
    [[ -n "$token" ]] || die "login of the seeded administrator failed"
    for n in 2 20; do
        letter=$(curl -fs -X POST "http://127.0.0.1:$HTTP_PORT/api/v1/letters/incoming" \
            -H "Authorization: Bearer $token" -H 'Content-Type: application/json' -d '{"subject":"History"}' |
            sed -E 's/^\{"success":true,"data":\{"id":"([^"]+)".*/\1/')
        for ((i = 0; i < n; i++)); do
            curl -fs -o /dev/null -X POST "http://127.0.0.1:$HTTP_PORT/api/v1/letters/dispositions/$letter" \
                -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
                -d "{\"letter_id\":\"$letter\",\"to_department_ids\":[\"d1000000-0000-4000-8000-000000000001\",\"d1000000-0000-4000-8000-000000000002\"],\"selected_actions\":[{\"action_id\":\"f4000000-0000-4000-8000-000000000001\",\"note\":\"soon\"}]}"
        done
        curl -fs -o /dev/null -X POST "http://127.0.0.1:$HTTP_PORT/api/v1/letters/discussions/$letter" \
            -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
            -d "{\"message\":\"see this\",\"mentions\":{\"user_ids\":[\"a1000000-0000-4000-8000-000000000002\"]}}"
        psql_bench -d kelvora -c "INSERT INTO disposition_notes (disposition_id, user_id, note, created_at)
            SELECT id, '$LETTER_ADMIN_ID', 'noted', now() FROM letter_incoming_dispositions WHERE letter_id = '$letter'" >/dev/null
        count=$(statements_per_get "$token" "/api/v1/letters/dispositions/$letter")
        counts+=("$count")
    done
    printf '%-22s statements per request: %s with 2 dispositions, %s with 20 (%s)\n' "GET /letters/dispositions" \
        "${counts[0]}" "${counts[1]}" "$([[ "${counts[0]}" == "${counts[1]}" ]] && echo equal || echo DIFFERENT)"
}
