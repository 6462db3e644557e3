-- Due-date counts of the letters list: per day of due date (the same 24-hour bins as the list's day
-- counts) the count of the list's rows due then, kept by the search table's day trigger. A due-date
-- filter's count is the sum of the days wholly inside its range plus a count of the at most two days it
-- cuts, instead of counting its matches one by one.
--
-- The search table's writers (registration, letter changes) wait while this file runs (one pass over the
-- search table); readers do not.
LOCK TABLE letters_incoming_search IN SHARE ROW EXCLUSIVE MODE;

CREATE TABLE letters_incoming_search_due_days (
    day  timestamptz NOT NULL PRIMARY KEY,
    live bigint      NOT NULL
);

-- Applies the rows a statement added to or removed from the search table to the day counts of their
-- created_at and of their due date (a letter without one is in no due day), each in day order.
CREATE OR REPLACE FUNCTION letters_incoming_search_days_count() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
    created timestamptz[];
    due     timestamptz[];
    n       integer[];
BEGIN
    -- The statement's rows: +1 for each added, -1 for each removed.
    IF TG_OP = 'INSERT' THEN
        SELECT array_agg(created_at), array_agg(due_date), array_agg(1) INTO created, due, n FROM new_rows;
    ELSIF TG_OP = 'DELETE' THEN
        SELECT array_agg(created_at), array_agg(due_date), array_agg(-1) INTO created, due, n FROM old_rows;
    ELSE
        SELECT array_agg(c), array_agg(d), array_agg(k) INTO created, due, n
        FROM (SELECT created_at, due_date, 1 FROM new_rows
              UNION ALL SELECT created_at, due_date, -1 FROM old_rows) r (c, d, k);
    END IF;
    INSERT INTO letters_incoming_search_days AS c (day, live)
    SELECT letters_incoming_search_day(t), sum(k) FROM unnest(created, n) r (t, k)
    GROUP BY 1 HAVING sum(k) <> 0 ORDER BY 1
    ON CONFLICT (day) DO UPDATE SET live = c.live + EXCLUDED.live;
    INSERT INTO letters_incoming_search_due_days AS c (day, live)
    SELECT letters_incoming_search_day(t), sum(k) FROM unnest(due, n) r (t, k) WHERE t IS NOT NULL
    GROUP BY 1 HAVING sum(k) <> 0 ORDER BY 1
    ON CONFLICT (day) DO UPDATE SET live = c.live + EXCLUDED.live;
    RETURN NULL;
END
$$;

-- A TRUNCATE of the letters, their counts, their search rows or either day counts rebuilds all of them;
-- the search rows' deletion and insertion below are counted by the day trigger.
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
    DELETE FROM letters_incoming_search_due_days;
    INSERT INTO letters_incoming_search (id, status, created_at, due_date, subject, reference_number)
    SELECT id, status, created_at, due_date, lower(subject), lower(reference_number)
    FROM letters_incoming WHERE deleted_at IS NULL;
    RETURN NULL;
END
$$;

CREATE TRIGGER letters_incoming_search_due_days_truncate AFTER TRUNCATE ON letters_incoming_search_due_days
    FOR EACH STATEMENT EXECUTE FUNCTION letters_incoming_rebuild_derived();

-- The due-date counts of the rows already there.
INSERT INTO letters_incoming_search_due_days (day, live)
SELECT letters_incoming_search_day(due_date), count(*) FROM letters_incoming_search
WHERE due_date IS NOT NULL GROUP BY 1;
