-- Registration inserts its letter's recipients while it holds the numbering row, so the receipts' trigger
-- is part of every registration's wait.
--
-- * A session keeps the plans of these functions. Made while a table was small (a new installation, a
--   fresh test database), a plan reads the table whole and keeps doing so as it grows; with sequential
--   scans off the plans take the indexes whatever the table's size was then.
-- * The refresh finds the letters by id and the receipts it compares against by letter, once.
-- * Recipients inserted for letters that have no receipts yet (a new letter) only add receipts and
--   counts; any other insert refreshes as before. Both take the letters' lock first.

CREATE OR REPLACE FUNCTION letter_inbox_receipts_refresh(ids uuid[]) RETURNS void
LANGUAGE plpgsql SET enable_seqscan = off AS $$
BEGIN
    IF cardinality(ids) = 0 THEN
        RETURN;
    END IF;
    PERFORM 1 FROM letters_incoming WHERE id = ANY (ids) ORDER BY id FOR NO KEY UPDATE;
    WITH wanted AS (
        SELECT r.recipient_user_id AS user_id, r.letter_id, l.created_at, l.due_date, min(r.read_at) AS read_at,
               max(r.completed_at) AS completed_at, min(r.status) AS status
        FROM letter_incoming_recipients r
        JOIN letters_incoming l ON l.id = r.letter_id AND l.id = ANY (ids) AND l.deleted_at IS NULL
        WHERE r.letter_id = ANY (ids) AND r.recipient_user_id IS NOT NULL
        GROUP BY r.recipient_user_id, r.letter_id, l.created_at, l.due_date),
    kept AS MATERIALIZED (
        SELECT k.user_id, k.letter_id, k.created_at, k.due_date, k.read_at, k.completed_at, k.status
        FROM letter_inbox_receipts k WHERE k.letter_id = ANY (ids)),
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
        WHERE NOT EXISTS (SELECT 1 FROM kept k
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

CREATE OR REPLACE FUNCTION letter_inbox_receipts_sync_recipients() RETURNS trigger
LANGUAGE plpgsql SET enable_seqscan = off AS $$
DECLARE
    ids uuid[];
BEGIN
    IF TG_OP = 'INSERT' THEN
        ids := ARRAY(SELECT DISTINCT letter_id FROM new_rows);
        PERFORM 1 FROM letters_incoming WHERE id = ANY (ids) ORDER BY id FOR NO KEY UPDATE;
        IF EXISTS (SELECT 1 FROM letter_inbox_receipts WHERE letter_id = ANY (ids)) THEN
            PERFORM letter_inbox_receipts_refresh(ids);
            RETURN NULL;
        END IF;
        WITH added AS (
            INSERT INTO letter_inbox_receipts (user_id, letter_id, created_at, due_date, read_at, completed_at, status)
            SELECT r.recipient_user_id, r.letter_id, l.created_at, l.due_date, min(r.read_at), max(r.completed_at),
                   min(r.status)
            FROM new_rows r JOIN letters_incoming l ON l.id = r.letter_id AND l.id = ANY (ids) AND l.deleted_at IS NULL
            WHERE r.recipient_user_id IS NOT NULL
            GROUP BY r.recipient_user_id, r.letter_id, l.created_at, l.due_date
            RETURNING user_id, read_at, completed_at)
        INSERT INTO letter_inbox_receipt_counts AS c (user_id, receipts, unread, open)
        SELECT user_id, count(*), count(*) FILTER (WHERE read_at IS NULL), count(*) FILTER (WHERE completed_at IS NULL)
        FROM added GROUP BY user_id ORDER BY user_id
        ON CONFLICT (user_id) DO UPDATE
        SET receipts = c.receipts + EXCLUDED.receipts, unread = c.unread + EXCLUDED.unread, open = c.open + EXCLUDED.open;
    ELSIF TG_OP = 'DELETE' THEN
        PERFORM letter_inbox_receipts_refresh(ARRAY(SELECT DISTINCT letter_id FROM old_rows));
    ELSE
        PERFORM letter_inbox_receipts_refresh(ARRAY(SELECT letter_id FROM new_rows UNION SELECT letter_id FROM old_rows));
    END IF;
    RETURN NULL;
END
$$;
