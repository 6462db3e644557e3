# Benchmark case of the outgoing register; sourced by bench/run, which provides ROOT, HTTP_PORT, TMP,
# DURATION, wrk_measure, run_pgbench, report, admin_token, psql_bench and (from letter_cases.sh)
# letter_guard_sql and the seed's ids.
# shellcheck shell=bash

# Drafts the approvals take, each once: the service's numbered 1.. in approval order, the reference's
# per pgbench client (client k takes k * 1000000 + 1, + 2, ...). Their ids follow from the numbers, so
# that both sides find their next draft without a statement of their own.
OUTGOING_SERVICE_DRAFTS=60000
OUTGOING_CLIENT_DRAFTS=5000

# POST /api/v1/letters/outgoing/:id/approve at 16 connections, every request a different draft, against
# pgbench running the statements one approval issues: the guard's look-up, then in one transaction the
# year in the configured zone, the prefix, the draft locked, the numbering row locked, the letter
# numbered, the row written back and the log row, then the answer's reads (attachments, replied letters).
# The reference numbers under a key of its own and with random numbers, so that it neither disturbs the
# service's numbering nor fails on it; like the service it locks one row per approval, which serialises
# both the same way.
case_outgoing_approve() {
    local token svc ref clients=16
    token=$(admin_token)
    [[ -n "$token" ]] || die "login of the seeded administrator failed"
    psql_bench -d kelvora >/dev/null <<SQL
INSERT INTO letters_outgoing (id, subject, department_id, status, created_by, created_at, updated_at)
SELECT md5('service' || n)::uuid, 'Bench draft ' || n, 'd1000000-0000-4000-8000-000000000001', 'draft',
       '$LETTER_ADMIN_ID', now(), now()
FROM generate_series(1, $OUTGOING_SERVICE_DRAFTS) n;
INSERT INTO letters_outgoing (id, subject, department_id, status, created_by, created_at, updated_at)
SELECT md5('reference' || (k * 1000000 + n))::uuid, 'Reference draft ' || n, 'd1000000-0000-4000-8000-000000000001',
       'draft', '$LETTER_ADMIN_ID', now(), now()
FROM generate_series(0, $clients - 1) k, generate_series(1, $OUTGOING_CLIENT_DRAFTS) n;
INSERT INTO app_settings(key, value) VALUES ('BENCH_OUTGOING_SEQUENCE', '{}') ON CONFLICT (key) DO NOTHING;
ANALYZE letters_outgoing;
SQL
    psql_bench -d kelvora -At -c "SELECT md5('service' || n)::uuid FROM generate_series(1, $OUTGOING_SERVICE_DRAFTS) n
        ORDER BY n" >"$TMP/outgoing_drafts"
    echo 0 >"$TMP/outgoing_next"
    # Each wrk run (the warm-up, then the measured one) goes on where the last one stopped; within a run
    # thread t of T takes drafts next + t, next + t + T, ...
    cat >"$TMP/outgoing_approve.lua" <<LUA
local threads, drafts, headers, position, step = {}, {}, nil, 0, 1
function setup(thread)
    thread:set("tid", #threads)
    threads[#threads + 1] = thread
end
function init(args)
    for line in io.lines("$TMP/outgoing_drafts") do drafts[#drafts + 1] = line end
    local f = io.open("$TMP/outgoing_next")
    local next = tonumber(f:read("*l"))
    f:close()
    step = 4  -- wrk_measure's -t4
    position = next + tid
    headers = { ["Authorization"] = "Bearer $token" }
end
function request()
    position = position + step
    -- Past the last draft the approvals start over and are refused (409), which the report counts.
    return wrk.format("POST", "/api/v1/letters/outgoing/" .. drafts[(position - 1) % #drafts + 1] .. "/approve",
        headers)
end
function done(summary)
    local f = io.open("$TMP/outgoing_next")
    local next = tonumber(f:read("*l"))
    f:close()
    f = io.open("$TMP/outgoing_next", "w")
    f:write(tostring(next + summary.requests + 64 * step), "\n")
    f:close()
end
LUA
    {
        letter_guard_sql
        cat <<'SQL'
\set cnt :cnt + 1
\set draft :client_id * 1000000 + :cnt
\set r random(1, 9000000000000000)
BEGIN;
SELECT extract(year FROM now()::timestamptz AT TIME ZONE 'Asia/Jakarta')::int;
SELECT "key", "value", "created_at", "updated_at" FROM "app_settings" WHERE key = 'OUTGOING_LETTER_PREFIX' ORDER BY "key" LIMIT 1;
SELECT "id", "letter_number", "subject", "description", "recipient_institution_id", "recipient_name", "recipient_address", "priority_id", "department_id", "status", "created_by", "approved_by", "approved_at", "sent_at", "sent_via", "cancel_reason", "created_at", "updated_at" FROM "letters_outgoing" WHERE id = md5('reference' || :draft)::uuid AND deleted_at IS NULL ORDER BY "id" LIMIT 1 FOR UPDATE;
SELECT key, value, created_at, updated_at FROM app_settings WHERE key = 'BENCH_OUTGOING_SEQUENCE' FOR UPDATE;
UPDATE "letters_outgoing" SET "letter_number" = 'REF-' || :r, "status" = 'approved', "approved_by" = :uid, "approved_at" = now(), "updated_at" = now() WHERE "id" = md5('reference' || :draft)::uuid AND deleted_at IS NULL;
INSERT INTO app_settings(key, value) VALUES('BENCH_OUTGOING_SEQUENCE', '{"value": 1, "year": 2027}') ON CONFLICT(key) DO UPDATE SET value = EXCLUDED.value, updated_at = CURRENT_TIMESTAMP;
INSERT INTO "letter_outgoing_activity_logs" ("letter_id", "action_type", "actor_user_id", "actor_department_id", "target_type", "target_id", "from_status", "to_status", "context", "occurred_at") VALUES (md5('reference' || :draft)::uuid, 'letter.approved', :uid, NULL, NULL, NULL, 'draft', 'approved', '{"letter_number": "REF"}', now()) RETURNING "id", "letter_id", "action_type", "actor_user_id", "actor_department_id", "target_type", "target_id", "from_status", "to_status", "context", "occurred_at";
COMMIT;
SELECT "id", "letter_id", "file_url", "file_name", "file_type", "uploaded_by", "uploaded_at" FROM "letter_outgoing_attachments" WHERE letter_id = ANY(ARRAY[md5('reference' || :draft)::uuid]) ORDER BY uploaded_at ASC;
SELECT r.outgoing_letter_id, l.id, l.letter_number, l.subject FROM letter_replies r JOIN letters_incoming l ON l.id = r.incoming_letter_id WHERE r.outgoing_letter_id = ANY(ARRAY[md5('reference' || :draft)::uuid]) ORDER BY l.letter_number, l.id;
SQL
    } >"$TMP/outgoing_approve.sql"
    svc=$(wrk_measure "http://127.0.0.1:$HTTP_PORT" "$clients" -s "$TMP/outgoing_approve.lua")
    ref=$(run_pgbench "$TMP/outgoing_approve.sql" "$clients" -D uid="$LETTER_ADMIN_ID" -D cnt=0)
    report "POST outgoing approve" "$svc" "$ref" pgbench 0.90
}
