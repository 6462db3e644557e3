-- The disposition inbox and the badge's unread dispositions cost what their page shows, not what the
-- caller's departments ever received.
--
-- * letter_disposition_inbox holds one row per target department and disposition of a live letter, with
--   the disposition's created_at and whether it is unread, kept by statement triggers in the same
--   transaction as every write of the dispositions, their targets and the letters' liveness. Its indexes
--   are in the inbox's order per department (one of them over the unread rows only), so a page is an
--   index walk per department of the caller.
-- * letter_disposition_inbox_counts holds per department the count of those rows and of the unread
--   ones, kept by statement triggers of letter_disposition_inbox: the total of a caller of one department
--   is one row.
--
-- Creating the triggers of the dispositions and their targets blocks their writes (never reads) until
-- this file commits, while the table is filled before its indexes. The letters' trigger is created after
-- the fill, so registration is not held up by it; a letter removed meanwhile is caught by the refresh of
-- the dispositions of recently removed letters that follows it (letters are removed only by setting
-- deleted_at to the current time; a hard delete cascades to the dispositions, whose writes wait).

CREATE TABLE letter_disposition_inbox (
    department_id  uuid        NOT NULL,
    disposition_id uuid        NOT NULL,
    created_at     timestamptz,
    unread         boolean     NOT NULL
);

CREATE TABLE letter_disposition_inbox_counts (
    department_id uuid   NOT NULL PRIMARY KEY,
    live          bigint NOT NULL,
    unread        bigint NOT NULL
);

-- Rebuilds the rows of the given dispositions from the current state of the dispositions, their targets
-- and their letters. The dispositions are locked first, in id order: two transactions refreshing one
-- disposition queue, and the second reads what the first committed.
CREATE FUNCTION letter_disposition_inbox_refresh(ids uuid[]) RETURNS void
LANGUAGE plpgsql AS $$
BEGIN
    IF cardinality(ids) = 0 THEN
        RETURN;
    END IF;
    PERFORM 1 FROM letter_incoming_dispositions WHERE id = ANY (ids) ORDER BY id FOR UPDATE;
    DELETE FROM letter_disposition_inbox WHERE disposition_id = ANY (ids);
    INSERT INTO letter_disposition_inbox (department_id, disposition_id, created_at, unread)
    SELECT DISTINCT t.department_id, d.id, d.created_at, d.read_at IS NULL
    FROM letter_incoming_dispositions d
    JOIN letters_incoming l ON l.id = d.letter_id AND l.deleted_at IS NULL
    JOIN letter_incoming_dispositions_department t ON t.letter_incoming_disposition_id = d.id
    WHERE d.id = ANY (ids);
END
$$;

-- The dispositions a statement on their targets touched.
CREATE FUNCTION letter_disposition_inbox_sync_targets() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    IF TG_OP = 'INSERT' THEN
        PERFORM letter_disposition_inbox_refresh(ARRAY(SELECT DISTINCT letter_incoming_disposition_id FROM new_rows));
    ELSIF TG_OP = 'DELETE' THEN
        PERFORM letter_disposition_inbox_refresh(ARRAY(SELECT DISTINCT letter_incoming_disposition_id FROM old_rows));
    ELSE
        PERFORM letter_disposition_inbox_refresh(ARRAY(
            SELECT letter_incoming_disposition_id FROM new_rows
            UNION SELECT letter_incoming_disposition_id FROM old_rows));
    END IF;
    RETURN NULL;
END
$$;

-- The dispositions whose read state, time or letter a statement changed, or that it removed.
CREATE FUNCTION letter_disposition_inbox_sync_dispositions() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    IF TG_OP = 'DELETE' THEN
        PERFORM letter_disposition_inbox_refresh(ARRAY(SELECT id FROM old_rows));
    ELSE
        PERFORM letter_disposition_inbox_refresh(ARRAY(
            SELECT id FROM (SELECT id, read_at IS NULL, created_at, letter_id FROM new_rows
                            EXCEPT SELECT id, read_at IS NULL, created_at, letter_id FROM old_rows) changed
            UNION
            SELECT id FROM (SELECT id FROM old_rows EXCEPT SELECT id FROM new_rows) gone));
    END IF;
    RETURN NULL;
END
$$;

-- The dispositions of the letters whose liveness a statement changed.
CREATE FUNCTION letter_disposition_inbox_sync_letters() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    PERFORM letter_disposition_inbox_refresh(ARRAY(
        SELECT d.id
        FROM letter_incoming_dispositions d
        WHERE d.letter_id IN (SELECT id FROM (SELECT id, deleted_at IS NULL FROM new_rows
                                              EXCEPT SELECT id, deleted_at IS NULL FROM old_rows) changed)));
    RETURN NULL;
END
$$;

-- A truncated source leaves no disposition of a live letter with a target (the dispositions and targets
-- reference the letters, and are truncated with them).
CREATE FUNCTION letter_disposition_inbox_truncate() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    IF TG_TABLE_NAME = 'letter_disposition_inbox' THEN
        DELETE FROM letter_disposition_inbox_counts;
    ELSE
        DELETE FROM letter_disposition_inbox;
    END IF;
    RETURN NULL;
END
$$;

-- Applies the rows a statement added or removed to the department counts, in key order so that two
-- statements never wait for each other's count rows in opposite orders.
CREATE FUNCTION letter_disposition_inbox_count() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    IF TG_OP = 'INSERT' THEN
        INSERT INTO letter_disposition_inbox_counts AS c (department_id, live, unread)
        SELECT department_id, count(*), count(*) FILTER (WHERE unread) FROM new_rows
        GROUP BY department_id ORDER BY department_id
        ON CONFLICT (department_id) DO UPDATE SET live = c.live + EXCLUDED.live, unread = c.unread + EXCLUDED.unread;
    ELSIF TG_OP = 'DELETE' THEN
        INSERT INTO letter_disposition_inbox_counts AS c (department_id, live, unread)
        SELECT department_id, -count(*), -count(*) FILTER (WHERE unread) FROM old_rows
        GROUP BY department_id ORDER BY department_id
        ON CONFLICT (department_id) DO UPDATE SET live = c.live + EXCLUDED.live, unread = c.unread + EXCLUDED.unread;
    ELSE
        INSERT INTO letter_disposition_inbox_counts AS c (department_id, live, unread)
        SELECT department_id, sum(n), sum(CASE WHEN unread THEN n ELSE 0 END)
        FROM (SELECT department_id, unread, 1 AS n FROM new_rows
              UNION ALL SELECT department_id, unread, -1 FROM old_rows) d
        GROUP BY department_id
        HAVING sum(n) <> 0 OR sum(CASE WHEN unread THEN n ELSE 0 END) <> 0
        ORDER BY department_id
        ON CONFLICT (department_id) DO UPDATE SET live = c.live + EXCLUDED.live, unread = c.unread + EXCLUDED.unread;
    END IF;
    RETURN NULL;
END
$$;

CREATE TRIGGER letter_disposition_inbox_count_insert AFTER INSERT ON letter_disposition_inbox
    REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION letter_disposition_inbox_count();
CREATE TRIGGER letter_disposition_inbox_count_update AFTER UPDATE ON letter_disposition_inbox
    REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows
    FOR EACH STATEMENT EXECUTE FUNCTION letter_disposition_inbox_count();
CREATE TRIGGER letter_disposition_inbox_count_delete AFTER DELETE ON letter_disposition_inbox
    REFERENCING OLD TABLE AS old_rows FOR EACH STATEMENT EXECUTE FUNCTION letter_disposition_inbox_count();
CREATE TRIGGER letter_disposition_inbox_count_truncate AFTER TRUNCATE ON letter_disposition_inbox
    FOR EACH STATEMENT EXECUTE FUNCTION letter_disposition_inbox_truncate();

CREATE TRIGGER letter_disposition_inbox_targets_insert AFTER INSERT ON letter_incoming_dispositions_department
    REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION letter_disposition_inbox_sync_targets();
CREATE TRIGGER letter_disposition_inbox_targets_update AFTER UPDATE ON letter_incoming_dispositions_department
    REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows
    FOR EACH STATEMENT EXECUTE FUNCTION letter_disposition_inbox_sync_targets();
CREATE TRIGGER letter_disposition_inbox_targets_delete AFTER DELETE ON letter_incoming_dispositions_department
    REFERENCING OLD TABLE AS old_rows FOR EACH STATEMENT EXECUTE FUNCTION letter_disposition_inbox_sync_targets();
CREATE TRIGGER letter_disposition_inbox_targets_truncate AFTER TRUNCATE ON letter_incoming_dispositions_department
    FOR EACH STATEMENT EXECUTE FUNCTION letter_disposition_inbox_truncate();
CREATE TRIGGER letter_disposition_inbox_dispositions_update AFTER UPDATE ON letter_incoming_dispositions
    REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows
    FOR EACH STATEMENT EXECUTE FUNCTION letter_disposition_inbox_sync_dispositions();
CREATE TRIGGER letter_disposition_inbox_dispositions_delete AFTER DELETE ON letter_incoming_dispositions
    REFERENCING OLD TABLE AS old_rows FOR EACH STATEMENT EXECUTE FUNCTION letter_disposition_inbox_sync_dispositions();
CREATE TRIGGER letter_disposition_inbox_dispositions_truncate AFTER TRUNCATE ON letter_incoming_dispositions
    FOR EACH STATEMENT EXECUTE FUNCTION letter_disposition_inbox_truncate();

-- The dispositions already stored, before the table's indexes.
INSERT INTO letter_disposition_inbox (department_id, disposition_id, created_at, unread)
SELECT DISTINCT t.department_id, d.id, d.created_at, d.read_at IS NULL
FROM letter_incoming_dispositions d
JOIN letters_incoming l ON l.id = d.letter_id AND l.deleted_at IS NULL
JOIN letter_incoming_dispositions_department t ON t.letter_incoming_disposition_id = d.id;

ALTER TABLE letter_disposition_inbox ADD PRIMARY KEY (department_id, disposition_id);
CREATE INDEX letter_disposition_inbox_department_id_created_at_idx
    ON letter_disposition_inbox (department_id, created_at DESC, disposition_id DESC);
CREATE INDEX letter_disposition_inbox_unread_idx
    ON letter_disposition_inbox (department_id, created_at DESC, disposition_id DESC) WHERE unread;
CREATE INDEX letter_disposition_inbox_disposition_id_idx ON letter_disposition_inbox (disposition_id);

CREATE TRIGGER letter_disposition_inbox_letters_update AFTER UPDATE ON letters_incoming
    REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows
    FOR EACH STATEMENT EXECUTE FUNCTION letter_disposition_inbox_sync_letters();
CREATE TRIGGER letter_disposition_inbox_letters_truncate AFTER TRUNCATE ON letters_incoming
    FOR EACH STATEMENT EXECUTE FUNCTION letter_disposition_inbox_truncate();

-- Letters removed while the table was filled (removal writes the current time into deleted_at, and no
-- removing transaction runs for minutes).
SELECT letter_disposition_inbox_refresh(ARRAY(
    SELECT d.id FROM letter_incoming_dispositions d JOIN letters_incoming l ON l.id = d.letter_id
    WHERE l.deleted_at > now() - interval '10 minutes'));
