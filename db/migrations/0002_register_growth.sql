-- Reads that keep their cost as the register grows to millions of letters.
--
-- * The letter list reads letters_incoming_search: the live letters' listed and searched columns, text
--   lower-cased when written (lower(x) LIKE lower(q) is how PostgreSQL evaluates x ILIKE q), kept by
--   statement triggers in the same transaction as every write of letters. Its indexes are in list order
--   (newest first, id as the tie-break), so a page is an index walk and never a sort of every live
--   letter; the page's ids come from the index alone and only the page's rows are read from the
--   letters. Trigram indexes serve q, over rows a fraction of a letter's width, so that even the exact
--   count of a common term stays cheap.
-- * Its total comes from letters_incoming_counts, kept by statement triggers in the same transaction
--   as every insert, update and delete of letters: one row for all live letters and one per status.
--   Registration already holds the row lock of the numbering setting when it inserts, so the
--   count's write adds no wait of its own.
--
-- This file holds what must change together with the letters' triggers. Creating the triggers blocks
-- writes of letters (never reads) until the file commits, so the search table is filled before it has
-- any index but its key; its indexes, the trigram index of user names, the vote indexes and the removal
-- of the letters' superseded indexes follow in 0005, built concurrently.

CREATE EXTENSION IF NOT EXISTS pg_trgm WITH SCHEMA public;

-- The live letters' columns that the list filters on, text lower-cased; kept by the triggers below.
CREATE TABLE letters_incoming_search (
    id               uuid NOT NULL,
    status           text NOT NULL,
    created_at       timestamptz,
    due_date         timestamptz,
    subject          text NOT NULL,
    reference_number text
);

-- Rows of letters a statement changed in a searched column or in liveness are replaced; others stay.
CREATE FUNCTION letters_incoming_sync_search() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    -- Each statement only names the transition tables its event has.
    IF TG_OP = 'DELETE' THEN
        DELETE FROM letters_incoming_search s USING old_rows o WHERE s.id = o.id;
    ELSIF TG_OP = 'UPDATE' THEN
        DELETE FROM letters_incoming_search s USING old_rows o
        WHERE s.id = o.id
          AND NOT EXISTS (
                SELECT 1 FROM new_rows n
                WHERE n.id = o.id AND n.status = o.status AND n.subject = o.subject
                  AND n.created_at IS NOT DISTINCT FROM o.created_at AND n.due_date IS NOT DISTINCT FROM o.due_date
                  AND n.reference_number IS NOT DISTINCT FROM o.reference_number
                  AND (n.deleted_at IS NULL) = (o.deleted_at IS NULL));
    END IF;
    IF TG_OP IN ('INSERT', 'UPDATE') THEN
        INSERT INTO letters_incoming_search (id, status, created_at, due_date, subject, reference_number)
        SELECT n.id, n.status, n.created_at, n.due_date, lower(n.subject), lower(n.reference_number)
        FROM new_rows n
        WHERE n.deleted_at IS NULL
          AND (TG_OP = 'INSERT' OR NOT EXISTS (SELECT 1 FROM letters_incoming_search s WHERE s.id = n.id));
    END IF;
    RETURN NULL;
END
$$;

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
    TRUNCATE letters_incoming_search;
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
CREATE TRIGGER letters_incoming_search_insert AFTER INSERT ON letters_incoming
    REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION letters_incoming_sync_search();
CREATE TRIGGER letters_incoming_search_update AFTER UPDATE ON letters_incoming
    REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows
    FOR EACH STATEMENT EXECUTE FUNCTION letters_incoming_sync_search();
CREATE TRIGGER letters_incoming_search_delete AFTER DELETE ON letters_incoming
    REFERENCING OLD TABLE AS old_rows FOR EACH STATEMENT EXECUTE FUNCTION letters_incoming_sync_search();

INSERT INTO letters_incoming_search (id, status, created_at, due_date, subject, reference_number)
SELECT id, status, created_at, due_date, lower(subject), lower(reference_number)
FROM letters_incoming WHERE deleted_at IS NULL;
ALTER TABLE letters_incoming_search ADD PRIMARY KEY (id);

-- The letters already stored (the table is locked by the triggers' creation until commit).
INSERT INTO letters_incoming_counts (by_status, status, live)
SELECT false, '', count(*) FROM letters_incoming WHERE deleted_at IS NULL
UNION ALL
SELECT true, status, count(*) FROM letters_incoming WHERE deleted_at IS NULL GROUP BY status;
