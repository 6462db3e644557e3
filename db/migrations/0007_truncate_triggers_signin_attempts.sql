-- A TRUNCATE of the letters, of their count table or of their search table, in any combination and in
-- one statement with any other tables (as database cleaners send it), rebuilds both derived tables from
-- the live letters. The rebuild deletes instead of truncating: a table the statement names cannot be
-- truncated again by its triggers.
DROP TRIGGER letters_incoming_count_truncate ON letters_incoming;
DROP FUNCTION letters_incoming_count_truncate();

CREATE FUNCTION letters_incoming_rebuild_derived() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    DELETE FROM letters_incoming_counts;
    INSERT INTO letters_incoming_counts (by_status, status, live)
    SELECT false, '', count(*) FROM letters_incoming WHERE deleted_at IS NULL
    UNION ALL
    SELECT true, status, count(*) FROM letters_incoming WHERE deleted_at IS NULL GROUP BY status;
    DELETE FROM letters_incoming_search;
    INSERT INTO letters_incoming_search (id, status, created_at, due_date, subject, reference_number)
    SELECT id, status, created_at, due_date, lower(subject), lower(reference_number)
    FROM letters_incoming WHERE deleted_at IS NULL;
    RETURN NULL;
END
$$;

CREATE TRIGGER letters_incoming_truncate AFTER TRUNCATE ON letters_incoming
    FOR EACH STATEMENT EXECUTE FUNCTION letters_incoming_rebuild_derived();
CREATE TRIGGER letters_incoming_counts_truncate AFTER TRUNCATE ON letters_incoming_counts
    FOR EACH STATEMENT EXECUTE FUNCTION letters_incoming_rebuild_derived();
CREATE TRIGGER letters_incoming_search_truncate AFTER TRUNCATE ON letters_incoming_search
    FOR EACH STATEMENT EXECUTE FUNCTION letters_incoming_rebuild_derived();

-- Password checks in flight per e-mail row, as {"attempt id": expiry in epoch seconds}: a check is
-- reserved when it is admitted and its reservation ends with its outcome (or expires), so that failures
-- plus checks in flight never pass the limit across instances.
ALTER TABLE signin_throttle ADD COLUMN attempts jsonb NOT NULL DEFAULT '{}'::jsonb;

-- The disposition inbox likewise: a TRUNCATE of the inbox, its counts or any of its sources rebuilds the
-- inbox and its counts from the sources.
CREATE OR REPLACE FUNCTION letter_disposition_inbox_truncate() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    DELETE FROM letter_disposition_inbox;
    DELETE FROM letter_disposition_inbox_counts;
    -- The inbox's insert trigger counts the rows anew.
    INSERT INTO letter_disposition_inbox (department_id, disposition_id, created_at, unread)
    SELECT DISTINCT t.department_id, d.id, d.created_at, d.read_at IS NULL
    FROM letter_incoming_dispositions d
    JOIN letters_incoming l ON l.id = d.letter_id AND l.deleted_at IS NULL
    JOIN letter_incoming_dispositions_department t ON t.letter_incoming_disposition_id = d.id;
    RETURN NULL;
END
$$;

CREATE TRIGGER letter_disposition_inbox_counts_truncate AFTER TRUNCATE ON letter_disposition_inbox_counts
    FOR EACH STATEMENT EXECUTE FUNCTION letter_disposition_inbox_truncate();
