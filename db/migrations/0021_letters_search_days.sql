-- Deep pages of the letters list: per day (24-hour bins from 2000-01-01 UTC; a missing created_at in a bin
-- of its own at infinity, first in the list) the count of the list's rows, kept by statement triggers of
-- the search table. A page far down the list finds its day by the counts and walks only from that day's
-- end, instead of walking every row before it.
--
-- The search table's writers (registration, letter changes) wait while this file runs (one pass over the
-- search table's created_at index); readers do not.
LOCK TABLE letters_incoming_search IN SHARE ROW EXCLUSIVE MODE;

CREATE TABLE letters_incoming_search_days (
    day  timestamptz NOT NULL PRIMARY KEY,
    live bigint      NOT NULL
);

-- The day of a created_at.
CREATE FUNCTION letters_incoming_search_day(created_at timestamptz) RETURNS timestamptz
LANGUAGE sql IMMUTABLE AS $$
    SELECT COALESCE(date_bin('24 hours', created_at, timestamptz '2000-01-01 00:00:00+00'), 'infinity')
$$;

-- Applies the rows a statement added to or removed from the search table to the day counts, in day order.
CREATE FUNCTION letters_incoming_search_days_count() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    IF TG_OP = 'INSERT' THEN
        INSERT INTO letters_incoming_search_days AS c (day, live)
        SELECT letters_incoming_search_day(created_at), count(*) FROM new_rows GROUP BY 1 ORDER BY 1
        ON CONFLICT (day) DO UPDATE SET live = c.live + EXCLUDED.live;
    ELSIF TG_OP = 'DELETE' THEN
        INSERT INTO letters_incoming_search_days AS c (day, live)
        SELECT letters_incoming_search_day(created_at), -count(*) FROM old_rows GROUP BY 1 ORDER BY 1
        ON CONFLICT (day) DO UPDATE SET live = c.live + EXCLUDED.live;
    ELSE
        INSERT INTO letters_incoming_search_days AS c (day, live)
        SELECT day, sum(n)
        FROM (SELECT letters_incoming_search_day(created_at) AS day, 1 AS n FROM new_rows
              UNION ALL SELECT letters_incoming_search_day(created_at), -1 FROM old_rows) d
        GROUP BY day HAVING sum(n) <> 0 ORDER BY day
        ON CONFLICT (day) DO UPDATE SET live = c.live + EXCLUDED.live;
    END IF;
    RETURN NULL;
END
$$;

-- A TRUNCATE of the letters, their counts, their search rows or the day counts rebuilds all of them; the
-- search rows' deletion and insertion below are counted by the day triggers.
CREATE OR REPLACE FUNCTION letters_incoming_rebuild_derived() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    DELETE FROM letters_incoming_counts;
    INSERT INTO letters_incoming_counts (by_status, status, live)
    SELECT false, '', count(*) FROM letters_incoming WHERE deleted_at IS NULL
    UNION ALL
    SELECT true, status, count(*) FROM letters_incoming WHERE deleted_at IS NULL GROUP BY status;
    DELETE FROM letters_incoming_search;
    DELETE FROM letters_incoming_search_days;
    INSERT INTO letters_incoming_search (id, status, created_at, due_date, subject, reference_number)
    SELECT id, status, created_at, due_date, lower(subject), lower(reference_number)
    FROM letters_incoming WHERE deleted_at IS NULL;
    RETURN NULL;
END
$$;

CREATE TRIGGER letters_incoming_search_days_insert AFTER INSERT ON letters_incoming_search
    REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION letters_incoming_search_days_count();
CREATE TRIGGER letters_incoming_search_days_update AFTER UPDATE ON letters_incoming_search
    REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows
    FOR EACH STATEMENT EXECUTE FUNCTION letters_incoming_search_days_count();
CREATE TRIGGER letters_incoming_search_days_delete AFTER DELETE ON letters_incoming_search
    REFERENCING OLD TABLE AS old_rows FOR EACH STATEMENT EXECUTE FUNCTION letters_incoming_search_days_count();
CREATE TRIGGER letters_incoming_search_days_truncate AFTER TRUNCATE ON letters_incoming_search_days
    FOR EACH STATEMENT EXECUTE FUNCTION letters_incoming_rebuild_derived();

-- The day counts of the rows already there.
INSERT INTO letters_incoming_search_days (day, live)
SELECT letters_incoming_search_day(created_at), count(*) FROM letters_incoming_search GROUP BY 1;
