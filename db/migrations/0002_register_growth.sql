-- Reads that keep their cost as the register grows to millions of letters.
--
-- * The letter list walks partial indexes of the live letters in its own order (newest first, id as
--   the tie-break), so a page is an index walk and never a sort of every live letter; the page's ids
--   come from the index alone and only the page's rows are read from the table.
-- * Its total comes from letters_incoming_counts, kept by statement triggers in the same transaction
--   as every insert, update and delete of letters: one row for all live letters and one per status.
--   Registration already holds the row lock of the numbering setting when it inserts, so the
--   count's write adds no wait of its own.
-- * Text search (ILIKE '%q%') on subject, reference number and user name uses trigram indexes.
-- * Vote results are counted from an index alone.

CREATE EXTENSION IF NOT EXISTS pg_trgm WITH SCHEMA public;

DROP INDEX letters_incoming_deleted_at_created_at_idx;
DROP INDEX letters_incoming_status_idx;

CREATE INDEX letters_incoming_live_created_at_idx
    ON letters_incoming (created_at DESC, id DESC) WHERE deleted_at IS NULL;
CREATE INDEX letters_incoming_live_status_created_at_idx
    ON letters_incoming (status, created_at DESC, id DESC) WHERE deleted_at IS NULL;
CREATE INDEX letters_incoming_live_subject_trgm_idx
    ON letters_incoming USING gin (subject gin_trgm_ops) WHERE deleted_at IS NULL;
CREATE INDEX letters_incoming_live_reference_number_trgm_idx
    ON letters_incoming USING gin (reference_number gin_trgm_ops) WHERE deleted_at IS NULL;

CREATE INDEX users_name_trgm_idx ON users USING gin (name gin_trgm_ops);

CREATE INDEX votes_vote_event_id_candidate_id_idx ON votes (vote_event_id, candidate_id);
CREATE INDEX vote_events_created_at_idx ON vote_events (created_at DESC);

-- Live letters: the row (false, '') counts all of them, the rows (true, status) those of one status.
CREATE TABLE letters_incoming_counts (
    by_status boolean NOT NULL,
    status    text    NOT NULL,
    live      bigint  NOT NULL,
    PRIMARY KEY (by_status, status)
);

-- Applies the changes of one statement. Rows are written in key order, so two statements never wait
-- for each other's count rows in opposite orders.
CREATE FUNCTION letters_incoming_count_live() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    IF TG_OP = 'INSERT' THEN
        INSERT INTO letters_incoming_counts AS c (by_status, status, live)
        SELECT d.by_status, d.status, d.n
        FROM (SELECT false AS by_status, '' AS status, count(*) AS n FROM new_rows WHERE deleted_at IS NULL
              UNION ALL
              SELECT true, status, count(*) FROM new_rows WHERE deleted_at IS NULL GROUP BY status) d
        WHERE d.n <> 0
        ORDER BY d.by_status, d.status
        ON CONFLICT (by_status, status) DO UPDATE SET live = c.live + EXCLUDED.live;
    ELSIF TG_OP = 'DELETE' THEN
        INSERT INTO letters_incoming_counts AS c (by_status, status, live)
        SELECT d.by_status, d.status, -d.n
        FROM (SELECT false AS by_status, '' AS status, count(*) AS n FROM old_rows WHERE deleted_at IS NULL
              UNION ALL
              SELECT true, status, count(*) FROM old_rows WHERE deleted_at IS NULL GROUP BY status) d
        WHERE d.n <> 0
        ORDER BY d.by_status, d.status
        ON CONFLICT (by_status, status) DO UPDATE SET live = c.live + EXCLUDED.live;
    ELSE
        INSERT INTO letters_incoming_counts AS c (by_status, status, live)
        SELECT d.by_status, d.status, sum(d.n)
        FROM (SELECT false AS by_status, '' AS status, 1 AS n FROM new_rows WHERE deleted_at IS NULL
              UNION ALL
              SELECT true, status, 1 FROM new_rows WHERE deleted_at IS NULL
              UNION ALL
              SELECT false, '', -1 FROM old_rows WHERE deleted_at IS NULL
              UNION ALL
              SELECT true, status, -1 FROM old_rows WHERE deleted_at IS NULL) d
        GROUP BY d.by_status, d.status
        HAVING sum(d.n) <> 0
        ORDER BY d.by_status, d.status
        ON CONFLICT (by_status, status) DO UPDATE SET live = c.live + EXCLUDED.live;
    END IF;
    RETURN NULL;
END
$$;

CREATE FUNCTION letters_incoming_count_truncate() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    UPDATE letters_incoming_counts SET live = 0;
    RETURN NULL;
END
$$;

CREATE TRIGGER letters_incoming_count_insert AFTER INSERT ON letters_incoming
    REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION letters_incoming_count_live();
CREATE TRIGGER letters_incoming_count_update AFTER UPDATE ON letters_incoming
    REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows
    FOR EACH STATEMENT EXECUTE FUNCTION letters_incoming_count_live();
CREATE TRIGGER letters_incoming_count_delete AFTER DELETE ON letters_incoming
    REFERENCING OLD TABLE AS old_rows FOR EACH STATEMENT EXECUTE FUNCTION letters_incoming_count_live();
CREATE TRIGGER letters_incoming_count_truncate AFTER TRUNCATE ON letters_incoming
    FOR EACH STATEMENT EXECUTE FUNCTION letters_incoming_count_truncate();

-- The letters already stored (the table is locked by the triggers' creation until commit).
INSERT INTO letters_incoming_counts (by_status, status, live)
SELECT false, '', count(*) FROM letters_incoming WHERE deleted_at IS NULL
UNION ALL
SELECT true, status, count(*) FROM letters_incoming WHERE deleted_at IS NULL GROUP BY status;
