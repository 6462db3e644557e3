# Benchmark case of the caller's inbox; sourced by bench/run, which provides ROOT, HTTP_PORT, PG_PORT,
# PG_PASSWORD, TMP, DURATION, POOL, run_wrk, run_pgbench, report, admin_token, psql_bench and (from
# letter_cases.sh) letter_guard_sql and the seed's ids.
# shellcheck shell=bash

# 1,000 receipts of the seeded administrator (once per run): a third read, a third done, every letter
# with a priority, an institution and an attachment, due dates from three days ago to three days ahead.
inbox_seed() {
    [[ -n "${INBOX_SEEDED:-}" ]] && return 0
    psql_bench -d kelvora >/dev/null <<SQL
WITH l AS (
    INSERT INTO letters_incoming (letter_number, subject, priority_id, sender_institution_id, received_date, due_date,
                                  status, created_by, created_at, updated_at)
    SELECT 'INBOX-' || i, 'Inbox letter ' || i, '$LETTER_PRIORITY_ID', '$LETTER_INSTITUTION_ID', now(),
           now() + (i % 7 - 3) * interval '1 day', 'new', '$LETTER_ADMIN_ID', now() + i * interval '1 microsecond',
           now()
    FROM generate_series(1, 1000) i
    RETURNING id, letter_number),
a AS (
    INSERT INTO letter_incoming_attachments (letter_id, file_url, file_name, file_type, uploaded_by, uploaded_at)
    SELECT id, 'http://127.0.0.1/documents/a.pdf', 'a.pdf', 'application/pdf', '$LETTER_ADMIN_ID', now() FROM l)
INSERT INTO letter_incoming_recipients (letter_id, recipient_user_id, recipient_department_id, status, read_at,
                                        completed_at, created_at)
SELECT id, '$LETTER_ADMIN_ID', 'd1000000-0000-4000-8000-000000000001',
       (ARRAY['new', 'read', 'completed'])[n % 3 + 1],
       CASE WHEN n % 3 > 0 THEN now() END, CASE WHEN n % 3 = 2 THEN now() END, now()
FROM (SELECT id, substr(letter_number, 7)::int AS n FROM l) s;
ANALYZE;
SQL
    INBOX_SEEDED=1
}

# GET /api/v1/letters/inbox?limit=10 of a caller holding those receipts, at 64 connections, against
# pgbench running the statements one such request issues: the guard's look-up, the inbox's page (which
# carries the count), and the page's attachments, priorities and institutions read once each; prepared,
# one thread per CPU, as many clients as the service's pool has connections.
case_inbox() {
    local token svc ref ids threads
    token=$(admin_token)
    [[ -n "$token" ]] || die "login of the seeded administrator failed"
    inbox_seed
    ids=$(curl -fs "http://127.0.0.1:$HTTP_PORT/api/v1/letters/inbox?limit=10" -H "Authorization: Bearer $token" |
        grep -o '"letter":{"id":"[^"]*"' | sed -E 's/.*"([^"]+)"$/\1/' | paste -sd, -)
    [[ $(tr ',' '\n' <<<"$ids" | grep -c .) == 10 ]] || die "inbox of the seeded administrator is not a full page"
    {
        letter_guard_sql
        cat <<'SQL'
WITH receipts AS (SELECT letter_id, min(read_at) AS read_at, max(completed_at) AS completed_at, min(status) AS status FROM letter_incoming_recipients WHERE recipient_user_id = :uid GROUP BY letter_id) SELECT l.id, l.letter_number, l.reference_number, l.subject, l.description, l.priority_id, l.sender_institution_id, l.received_date, l.due_date, l.status, l.created_by, l.created_at, l.updated_at, r.status AS receipt_status, r.read_at AS receipt_read_at, r.completed_at AS receipt_completed_at, (l.due_date < now() AND r.completed_at IS NULL) AS overdue, count(*) OVER () AS total_count FROM receipts r JOIN letters_incoming l ON l.id = r.letter_id WHERE l.deleted_at IS NULL AND CASE :state::text WHEN 'unread' THEN r.read_at IS NULL WHEN 'open' THEN r.completed_at IS NULL WHEN 'completed' THEN r.completed_at IS NOT NULL ELSE true END AND (NOT :overdue::boolean OR (l.due_date < now() AND r.completed_at IS NULL)) AND (NULL::text IS NULL OR l.subject ILIKE NULL OR l.reference_number ILIKE NULL) ORDER BY l.created_at DESC, l.id DESC LIMIT 10 OFFSET 0;
SQL
        echo "SELECT * FROM letter_incoming_attachments WHERE letter_id = ANY('{$ids}'::uuid[]) ORDER BY uploaded_at ASC;"
        echo "SELECT * FROM priorities WHERE id = ANY('{$LETTER_PRIORITY_ID}'::uuid[]);"
        echo "SELECT * FROM institutions WHERE id = ANY('{$LETTER_INSTITUTION_ID}'::uuid[]);"
    } >"$TMP/inbox.sql"
    threads=$(nproc)
    ((threads > POOL)) && threads=$POOL
    svc=$(run_wrk "http://127.0.0.1:$HTTP_PORT/api/v1/letters/inbox?limit=10" 64 "Authorization: Bearer $token")
    # A later -j replaces the machinery's own.
    ref=$(run_pgbench "$TMP/inbox.sql" "$POOL" -j "$threads" -D uid="$LETTER_ADMIN_ID" -D state=open -D overdue=false)
    report "GET /letters/inbox" "$svc" "$ref" pgbench 0.90
}

# The statements one inbox read issues, from PostgreSQL's statement statistics, at limit 5 and at limit 50:
# the page's attachments, priorities and institutions are read once each, so both figures must be the same.
case_inbox_statements() {
    local token limit count counts=()
    statement_stats_ready inbox_statements || return 0
    token=$(admin_token)
    [[ -n "$token" ]] || die "login of the seeded administrator failed"
    inbox_seed
    for limit in 5 50; do
        count=$(statements_per_get "$token" "/api/v1/letters/inbox?state=all&limit=$limit")
        counts+=("$count")
    done
    printf '%-22s statements per request: %s at limit 5, %s at limit 50 (%s)\n' "GET /letters/inbox" \
        "${counts[0]}" "${counts[1]}" "$([[ "${counts[0]}" == "${counts[1]}" ]] && echo equal || echo DIFFERENT)"
}
