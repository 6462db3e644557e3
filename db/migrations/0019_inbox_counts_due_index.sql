-- migrate: outside a transaction
--
-- The caller's inbox and badge cost what their page shows, not what the caller ever received.
--
-- * letter_inbox_receipts holds one row per user and live letter the user received (several recipient
--   rows of one user and letter are one receipt: the earliest read, the latest completion, the lowest
--   status), with the letter's created_at and due date, in the inbox's order per user; the overdue count
--   is read from that index alone.
-- * letter_inbox_receipt_counts holds per user the count of those receipts, of the unread and of the open
--   ones: the inbox's total and the badge's unread and open are one row.
--
-- Both are kept by statement triggers in the same transaction as every write of the recipients and of the
-- letters' liveness, created_at and due date. A refresh locks its letters first (FOR NO KEY UPDATE, which
-- neither waits for nor blocks the recipients' key checks): two transactions refreshing one letter queue,
-- and the later one reads what the earlier one committed.
--
-- The letters list filtered by due date reads its page from a GiST index over (due_date, the list's
-- key): the matches nearest the newest key, without walking the letters of other due dates in between.
--
-- The file runs outside a transaction: the triggers come first, then the receipts already stored are
-- filled by letters in batches of their own transactions (each locks 2,000 letters for a moment; reads
-- never wait), then the indexes the fill does not need are built concurrently. Every step may run again.

CREATE TABLE IF NOT EXISTS letter_inbox_receipts (
    user_id      uuid NOT NULL,
    letter_id    uuid NOT NULL,
    created_at   timestamptz,
    due_date     timestamptz,
    read_at      timestamptz,
    completed_at timestamptz,
    status       text NOT NULL
);

CREATE TABLE IF NOT EXISTS letter_inbox_receipt_counts (
    user_id  uuid   NOT NULL PRIMARY KEY,
    receipts bigint NOT NULL,
    unread   bigint NOT NULL,
    open     bigint NOT NULL
);

-- The refresh finds a letter's receipts by letter.
CREATE INDEX IF NOT EXISTS letter_inbox_receipts_letter_id_idx ON letter_inbox_receipts (letter_id);

-- Brings the receipts of the given letters in step with the recipients and the letters, and applies the
-- difference to the users' counts (in user order, so that two statements never wait for each other's
-- count rows in opposite orders). Rows that already match are left alone.
CREATE OR REPLACE FUNCTION letter_inbox_receipts_refresh(ids uuid[]) RETURNS void
LANGUAGE plpgsql AS $$
BEGIN
    IF cardinality(ids) = 0 THEN
        RETURN;
    END IF;
    PERFORM 1 FROM letters_incoming WHERE id = ANY (ids) ORDER BY id FOR NO KEY UPDATE;
    WITH wanted AS (
        SELECT r.recipient_user_id AS user_id, r.letter_id, l.created_at, l.due_date, min(r.read_at) AS read_at,
               max(r.completed_at) AS completed_at, min(r.status) AS status
        FROM letter_incoming_recipients r
        JOIN letters_incoming l ON l.id = r.letter_id AND l.deleted_at IS NULL
        WHERE r.letter_id = ANY (ids) AND r.recipient_user_id IS NOT NULL
        GROUP BY r.recipient_user_id, r.letter_id, l.created_at, l.due_date),
    gone AS (
        DELETE FROM letter_inbox_receipts k
        WHERE k.letter_id = ANY (ids)
          AND NOT EXISTS (SELECT 1 FROM wanted w
                          WHERE (w.user_id, w.letter_id, w.created_at, w.due_date, w.read_at, w.completed_at, w.status)
                                IS NOT DISTINCT FROM
                                (k.user_id, k.letter_id, k.created_at, k.due_date, k.read_at, k.completed_at, k.status))
        RETURNING k.user_id, k.read_at, k.completed_at),
    added AS (
        INSERT INTO letter_inbox_receipts (user_id, letter_id, created_at, due_date, read_at, completed_at, status)
        SELECT w.user_id, w.letter_id, w.created_at, w.due_date, w.read_at, w.completed_at, w.status
        FROM wanted w
        WHERE NOT EXISTS (SELECT 1 FROM letter_inbox_receipts k
                          WHERE k.letter_id = w.letter_id AND k.user_id = w.user_id
                            AND (k.created_at, k.due_date, k.read_at, k.completed_at, k.status)
                                IS NOT DISTINCT FROM (w.created_at, w.due_date, w.read_at, w.completed_at, w.status))
        RETURNING user_id, read_at, completed_at)
    INSERT INTO letter_inbox_receipt_counts AS c (user_id, receipts, unread, open)
    SELECT user_id, sum(n), sum(n * (read_at IS NULL)::int), sum(n * (completed_at IS NULL)::int)
    FROM (SELECT user_id, read_at, completed_at, 1 AS n FROM added
          UNION ALL SELECT user_id, read_at, completed_at, -1 FROM gone) d
    GROUP BY user_id
    HAVING sum(n) <> 0 OR sum(n * (read_at IS NULL)::int) <> 0 OR sum(n * (completed_at IS NULL)::int) <> 0
    ORDER BY user_id
    ON CONFLICT (user_id) DO UPDATE
    SET receipts = c.receipts + EXCLUDED.receipts, unread = c.unread + EXCLUDED.unread, open = c.open + EXCLUDED.open;
END
$$;

-- Every receipt and count anew from the recipients and the letters (a TRUNCATE of any of them). It
-- deletes instead of truncating: a table the statement names cannot be truncated again by its triggers.
CREATE OR REPLACE FUNCTION letter_inbox_receipts_rebuild() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    DELETE FROM letter_inbox_receipts;
    DELETE FROM letter_inbox_receipt_counts;
    INSERT INTO letter_inbox_receipts (user_id, letter_id, created_at, due_date, read_at, completed_at, status)
    SELECT r.recipient_user_id, r.letter_id, l.created_at, l.due_date, min(r.read_at), max(r.completed_at),
           min(r.status)
    FROM letter_incoming_recipients r
    JOIN letters_incoming l ON l.id = r.letter_id AND l.deleted_at IS NULL
    WHERE r.recipient_user_id IS NOT NULL
    GROUP BY r.recipient_user_id, r.letter_id, l.created_at, l.due_date;
    INSERT INTO letter_inbox_receipt_counts (user_id, receipts, unread, open)
    SELECT user_id, count(*), count(*) FILTER (WHERE read_at IS NULL), count(*) FILTER (WHERE completed_at IS NULL)
    FROM letter_inbox_receipts
    GROUP BY user_id;
    RETURN NULL;
END
$$;

-- The letters a statement on the recipients touched.
CREATE OR REPLACE FUNCTION letter_inbox_receipts_sync_recipients() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    IF TG_OP = 'INSERT' THEN
        PERFORM letter_inbox_receipts_refresh(ARRAY(SELECT DISTINCT letter_id FROM new_rows));
    ELSIF TG_OP = 'DELETE' THEN
        PERFORM letter_inbox_receipts_refresh(ARRAY(SELECT DISTINCT letter_id FROM old_rows));
    ELSE
        PERFORM letter_inbox_receipts_refresh(ARRAY(SELECT letter_id FROM new_rows UNION SELECT letter_id FROM old_rows));
    END IF;
    RETURN NULL;
END
$$;

-- The letters whose liveness, created_at or due date a statement changed.
CREATE OR REPLACE FUNCTION letter_inbox_receipts_sync_letters() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    PERFORM letter_inbox_receipts_refresh(ARRAY(
        SELECT id FROM (SELECT id, deleted_at IS NULL, created_at, due_date FROM new_rows
                        EXCEPT SELECT id, deleted_at IS NULL, created_at, due_date FROM old_rows) changed));
    RETURN NULL;
END
$$;

CREATE OR REPLACE TRIGGER letter_inbox_receipts_recipients_insert AFTER INSERT ON letter_incoming_recipients
    REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION letter_inbox_receipts_sync_recipients();
CREATE OR REPLACE TRIGGER letter_inbox_receipts_recipients_update AFTER UPDATE ON letter_incoming_recipients
    REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows
    FOR EACH STATEMENT EXECUTE FUNCTION letter_inbox_receipts_sync_recipients();
CREATE OR REPLACE TRIGGER letter_inbox_receipts_recipients_delete AFTER DELETE ON letter_incoming_recipients
    REFERENCING OLD TABLE AS old_rows FOR EACH STATEMENT EXECUTE FUNCTION letter_inbox_receipts_sync_recipients();
-- Named to fire after letters_incoming_count_update (triggers fire in name order): a removal then takes
-- the letters' count row before the users' count rows, as registration does, and the two never deadlock.
CREATE OR REPLACE TRIGGER letters_incoming_receipts_update AFTER UPDATE ON letters_incoming
    REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows
    FOR EACH STATEMENT EXECUTE FUNCTION letter_inbox_receipts_sync_letters();
CREATE OR REPLACE TRIGGER letter_inbox_receipts_recipients_truncate AFTER TRUNCATE ON letter_incoming_recipients
    FOR EACH STATEMENT EXECUTE FUNCTION letter_inbox_receipts_rebuild();
CREATE OR REPLACE TRIGGER letter_inbox_receipts_letters_truncate AFTER TRUNCATE ON letters_incoming
    FOR EACH STATEMENT EXECUTE FUNCTION letter_inbox_receipts_rebuild();
CREATE OR REPLACE TRIGGER letter_inbox_receipts_truncate AFTER TRUNCATE ON letter_inbox_receipts
    FOR EACH STATEMENT EXECUTE FUNCTION letter_inbox_receipts_rebuild();
CREATE OR REPLACE TRIGGER letter_inbox_receipt_counts_truncate AFTER TRUNCATE ON letter_inbox_receipt_counts
    FOR EACH STATEMENT EXECUTE FUNCTION letter_inbox_receipts_rebuild();

-- The receipts already stored, 2,000 letters to a transaction.
DO $$
DECLARE
    last_id uuid := '00000000-0000-0000-0000-000000000000';
    batch uuid[];
BEGIN
    LOOP
        SELECT array_agg(id ORDER BY id) INTO batch
        FROM (SELECT id FROM letters_incoming WHERE id > last_id ORDER BY id LIMIT 2000) b;
        EXIT WHEN batch IS NULL;
        PERFORM letter_inbox_receipts_refresh(batch);
        last_id := batch[cardinality(batch)];
        COMMIT;
    END LOOP;
END
$$;

CREATE INDEX CONCURRENTLY IF NOT EXISTS letter_inbox_receipts_user_id_created_at_idx
    ON letter_inbox_receipts (user_id, created_at DESC, letter_id DESC) INCLUDE (due_date, read_at, completed_at);

-- btree_gist gives GiST the ordering of times and their distance; a missing created_at counts as the
-- latest time, as the list puts it first.
CREATE EXTENSION IF NOT EXISTS btree_gist WITH SCHEMA public;
CREATE INDEX CONCURRENTLY IF NOT EXISTS letters_incoming_search_due_date_key_idx
    ON letters_incoming_search
    USING gist (due_date, (COALESCE(created_at, '294276-12-31 23:59:59.999999+00'::timestamptz)));
