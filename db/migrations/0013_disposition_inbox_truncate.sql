-- A TRUNCATE of the dispositions, their targets, the letters, the disposition inbox or its counts, in any
-- combination and in one statement with any other tables, rebuilds the inbox and its counts from what is
-- left. The rebuild deletes instead of truncating: a table the statement names cannot be truncated again
-- by its triggers.
CREATE OR REPLACE FUNCTION letter_disposition_inbox_truncate() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    -- The counts go after the rows, whose deletion the count trigger subtracts from them.
    DELETE FROM letter_disposition_inbox;
    DELETE FROM letter_disposition_inbox_counts;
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
