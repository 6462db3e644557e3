-- migrate: outside a transaction
--
-- Indexes built without stopping the office: CREATE INDEX CONCURRENTLY neither blocks reads nor writes
-- of its table, and cannot run inside a transaction, so this file runs one statement at a time. Each
-- statement can run again: IF NOT EXISTS skips an index already built, and admin migrate drops one that
-- an interrupted build left invalid before building it again.

-- The list's order, plain and by status (db/migrations/0002 filled the table).
CREATE INDEX CONCURRENTLY IF NOT EXISTS letters_incoming_search_created_at_idx
    ON letters_incoming_search (created_at DESC, id DESC);
CREATE INDEX CONCURRENTLY IF NOT EXISTS letters_incoming_search_status_created_at_idx
    ON letters_incoming_search (status, created_at DESC, id DESC);
-- Due-date filters: their counts from the index alone, and pages of few matches without a scan.
CREATE INDEX CONCURRENTLY IF NOT EXISTS letters_incoming_search_due_date_idx
    ON letters_incoming_search (due_date, created_at DESC, id DESC);
CREATE INDEX CONCURRENTLY IF NOT EXISTS letters_incoming_search_subject_trgm_idx
    ON letters_incoming_search USING gin (subject gin_trgm_ops);
CREATE INDEX CONCURRENTLY IF NOT EXISTS letters_incoming_search_reference_number_trgm_idx
    ON letters_incoming_search USING gin (reference_number gin_trgm_ops);

-- The user name search (ILIKE '%q%') has a trigram index; vote results are counted from an index alone.
CREATE INDEX CONCURRENTLY IF NOT EXISTS users_name_trgm_idx ON users USING gin (name gin_trgm_ops);
CREATE INDEX CONCURRENTLY IF NOT EXISTS votes_vote_event_id_candidate_id_idx ON votes (vote_event_id, candidate_id);
CREATE INDEX CONCURRENTLY IF NOT EXISTS vote_events_created_at_idx ON vote_events (created_at DESC);

-- The disposition targets by department (the caller's receipts by user: 0012).
CREATE INDEX CONCURRENTLY IF NOT EXISTS letter_incoming_dispositions_department_department_id_idx
    ON letter_incoming_dispositions_department (department_id);

-- The letters' own list indexes, superseded by the search table's; dropped concurrently, so that no
-- reader waits behind the drop's lock.
DROP INDEX CONCURRENTLY IF EXISTS letters_incoming_deleted_at_created_at_idx;
DROP INDEX CONCURRENTLY IF EXISTS letters_incoming_status_idx;
