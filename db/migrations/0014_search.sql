-- migrate: outside a transaction
--
-- Full-text search over both registers. Letters are written in several languages, so
-- one language-neutral configuration: words as they are, accents folded, no stemming, no stop words.
--
-- The file runs outside a transaction, each step short and safe to run again: the table, functions and
-- triggers come first (from then on every change keeps its letter's document current), then the letters
-- already stored are filled 2,000 to a transaction, then the documents' index is built concurrently.
CREATE EXTENSION IF NOT EXISTS unaccent WITH SCHEMA public;
DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_ts_config c JOIN pg_namespace n ON n.oid = c.cfgnamespace
                   WHERE n.nspname = 'public' AND c.cfgname = 'letter_search') THEN
        CREATE TEXT SEARCH CONFIGURATION public.letter_search (COPY = pg_catalog.simple);
    END IF;
END
$$;
ALTER TEXT SEARCH CONFIGURATION public.letter_search
    ALTER MAPPING FOR word, hword, hword_part WITH public.unaccent, pg_catalog.simple;

-- One document per live letter of either register; rows of deleted letters are removed.
CREATE TABLE IF NOT EXISTS letter_search_documents (
    letter_kind text        NOT NULL CHECK (letter_kind IN ('incoming', 'outgoing')),
    letter_id   uuid        NOT NULL,
    status      text        NOT NULL,
    letter_date timestamptz,
    created_at  timestamptz,
    document    tsvector    NOT NULL,
    PRIMARY KEY (letter_kind, letter_id)
);
-- The weighted document: numbers and subject, then the other party, then the description, then the
-- discussions and attachments' text.
CREATE OR REPLACE FUNCTION letter_search_vector(heading text, party text, description text, remarks text)
RETURNS tsvector
LANGUAGE sql IMMUTABLE PARALLEL SAFE AS $$
    SELECT setweight(to_tsvector('public.letter_search', coalesce(heading, '')), 'A')
        || setweight(to_tsvector('public.letter_search', coalesce(party, '')), 'B')
        || setweight(to_tsvector('public.letter_search', coalesce(description, '')), 'C')
        || setweight(to_tsvector('public.letter_search', coalesce(remarks, '')), 'D')
$$;

-- Rewrites the documents of these incoming letters from their rows; a deleted letter loses its document.
CREATE OR REPLACE FUNCTION letters_incoming_search_refresh(ids uuid[]) RETURNS void
LANGUAGE sql AS $$
    DELETE FROM letter_search_documents WHERE letter_kind = 'incoming' AND letter_id = ANY(ids);
    INSERT INTO letter_search_documents (letter_kind, letter_id, status, letter_date, created_at, document)
    SELECT 'incoming', l.id, l.status, l.received_date, l.created_at,
           letter_search_vector(concat_ws(' ', l.letter_number, l.reference_number, l.subject), i.name,
                                l.description,
                                (SELECT string_agg(d.message, ' ') FROM letter_incoming_discussions d
                                 WHERE d.letter_id = l.id))
    FROM letters_incoming l LEFT JOIN institutions i ON i.id = l.sender_institution_id
    WHERE l.id = ANY(ids) AND l.deleted_at IS NULL;
$$;

CREATE OR REPLACE FUNCTION letters_outgoing_search_refresh(ids uuid[]) RETURNS void
LANGUAGE sql AS $$
    DELETE FROM letter_search_documents WHERE letter_kind = 'outgoing' AND letter_id = ANY(ids);
    INSERT INTO letter_search_documents (letter_kind, letter_id, status, letter_date, created_at, document)
    SELECT 'outgoing', o.id, o.status, COALESCE(o.sent_at, o.created_at), o.created_at,
           letter_search_vector(concat_ws(' ', o.letter_number, o.subject), concat_ws(' ', i.name, o.recipient_name),
                                o.description, NULL)
    FROM letters_outgoing o LEFT JOIN institutions i ON i.id = o.recipient_institution_id
    WHERE o.id = ANY(ids) AND o.deleted_at IS NULL;
$$;

-- Statement triggers: the documents change in the transaction that changes the letter.
CREATE OR REPLACE FUNCTION letters_incoming_search_sync() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    -- Each statement only names the transition tables its event has.
    IF TG_OP = 'DELETE' THEN
        PERFORM letters_incoming_search_refresh(ARRAY(SELECT id FROM old_rows));
    ELSE
        PERFORM letters_incoming_search_refresh(ARRAY(SELECT id FROM new_rows));
    END IF;
    RETURN NULL;
END
$$;

CREATE OR REPLACE FUNCTION letters_outgoing_search_sync() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    IF TG_OP = 'DELETE' THEN
        PERFORM letters_outgoing_search_refresh(ARRAY(SELECT id FROM old_rows));
    ELSE
        PERFORM letters_outgoing_search_refresh(ARRAY(SELECT id FROM new_rows));
    END IF;
    RETURN NULL;
END
$$;

-- A discussion's change rewrites its letter's document.
CREATE OR REPLACE FUNCTION letter_incoming_discussions_search_sync() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    IF TG_OP = 'DELETE' THEN
        PERFORM letters_incoming_search_refresh(ARRAY(SELECT DISTINCT letter_id FROM old_rows));
    ELSIF TG_OP = 'INSERT' THEN
        PERFORM letters_incoming_search_refresh(ARRAY(SELECT DISTINCT letter_id FROM new_rows));
    ELSE
        PERFORM letters_incoming_search_refresh(
            ARRAY(SELECT letter_id FROM new_rows UNION SELECT letter_id FROM old_rows));
    END IF;
    RETURN NULL;
END
$$;

CREATE OR REPLACE TRIGGER letters_incoming_document_insert AFTER INSERT ON letters_incoming
    REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION letters_incoming_search_sync();
CREATE OR REPLACE TRIGGER letters_incoming_document_update AFTER UPDATE ON letters_incoming
    REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION letters_incoming_search_sync();
CREATE OR REPLACE TRIGGER letters_incoming_document_delete AFTER DELETE ON letters_incoming
    REFERENCING OLD TABLE AS old_rows FOR EACH STATEMENT EXECUTE FUNCTION letters_incoming_search_sync();
CREATE OR REPLACE TRIGGER letters_outgoing_document_insert AFTER INSERT ON letters_outgoing
    REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION letters_outgoing_search_sync();
CREATE OR REPLACE TRIGGER letters_outgoing_document_update AFTER UPDATE ON letters_outgoing
    REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION letters_outgoing_search_sync();
CREATE OR REPLACE TRIGGER letters_outgoing_document_delete AFTER DELETE ON letters_outgoing
    REFERENCING OLD TABLE AS old_rows FOR EACH STATEMENT EXECUTE FUNCTION letters_outgoing_search_sync();
CREATE OR REPLACE TRIGGER letter_incoming_discussions_document_insert AFTER INSERT ON letter_incoming_discussions
    REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION letter_incoming_discussions_search_sync();
CREATE OR REPLACE TRIGGER letter_incoming_discussions_document_update AFTER UPDATE ON letter_incoming_discussions
    REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows
    FOR EACH STATEMENT EXECUTE FUNCTION letter_incoming_discussions_search_sync();
CREATE OR REPLACE TRIGGER letter_incoming_discussions_document_delete AFTER DELETE ON letter_incoming_discussions
    REFERENCING OLD TABLE AS old_rows FOR EACH STATEMENT EXECUTE FUNCTION letter_incoming_discussions_search_sync();

-- A TRUNCATE of either register or of the documents rebuilds the documents from the live letters.
CREATE OR REPLACE FUNCTION letter_search_rebuild() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    DELETE FROM letter_search_documents;
    PERFORM letters_incoming_search_refresh(ARRAY(SELECT id FROM letters_incoming WHERE deleted_at IS NULL));
    PERFORM letters_outgoing_search_refresh(ARRAY(SELECT id FROM letters_outgoing WHERE deleted_at IS NULL));
    RETURN NULL;
END
$$;

CREATE OR REPLACE TRIGGER letters_incoming_document_truncate AFTER TRUNCATE ON letters_incoming
    FOR EACH STATEMENT EXECUTE FUNCTION letter_search_rebuild();
CREATE OR REPLACE TRIGGER letters_outgoing_document_truncate AFTER TRUNCATE ON letters_outgoing
    FOR EACH STATEMENT EXECUTE FUNCTION letter_search_rebuild();
CREATE OR REPLACE TRIGGER letter_search_documents_rebuild AFTER TRUNCATE ON letter_search_documents
    FOR EACH STATEMENT EXECUTE FUNCTION letter_search_rebuild();

-- The letters already stored, 2,000 to a transaction. Each batch locks its letters first, in id order: a
-- change committed before the lock is read here, a later one waits for the batch and its trigger then
-- rewrites the document. A document the triggers wrote meanwhile is current and stays.
DO $$
DECLARE
    last_id uuid := '00000000-0000-0000-0000-000000000000';
    batch uuid[];
BEGIN
    LOOP
        SELECT array_agg(id ORDER BY id) INTO batch
        FROM (SELECT id FROM letters_incoming WHERE id > last_id ORDER BY id LIMIT 2000) b;
        EXIT WHEN batch IS NULL;
        PERFORM 1 FROM letters_incoming WHERE id = ANY (batch) ORDER BY id FOR NO KEY UPDATE;
        INSERT INTO letter_search_documents (letter_kind, letter_id, status, letter_date, created_at, document)
        SELECT 'incoming', l.id, l.status, l.received_date, l.created_at,
               letter_search_vector(concat_ws(' ', l.letter_number, l.reference_number, l.subject), i.name,
                                    l.description,
                                    (SELECT string_agg(d.message, ' ') FROM letter_incoming_discussions d
                                     WHERE d.letter_id = l.id))
        FROM letters_incoming l LEFT JOIN institutions i ON i.id = l.sender_institution_id
        WHERE l.id = ANY (batch) AND l.deleted_at IS NULL
        ON CONFLICT DO NOTHING;
        last_id := batch[cardinality(batch)];
        COMMIT;
    END LOOP;
END
$$;

DO $$
DECLARE
    last_id uuid := '00000000-0000-0000-0000-000000000000';
    batch uuid[];
BEGIN
    LOOP
        SELECT array_agg(id ORDER BY id) INTO batch
        FROM (SELECT id FROM letters_outgoing WHERE id > last_id ORDER BY id LIMIT 2000) b;
        EXIT WHEN batch IS NULL;
        PERFORM 1 FROM letters_outgoing WHERE id = ANY (batch) ORDER BY id FOR NO KEY UPDATE;
        INSERT INTO letter_search_documents (letter_kind, letter_id, status, letter_date, created_at, document)
        SELECT 'outgoing', o.id, o.status, COALESCE(o.sent_at, o.created_at), o.created_at,
               letter_search_vector(concat_ws(' ', o.letter_number, o.subject),
                                    concat_ws(' ', i.name, o.recipient_name), o.description, NULL)
        FROM letters_outgoing o LEFT JOIN institutions i ON i.id = o.recipient_institution_id
        WHERE o.id = ANY (batch) AND o.deleted_at IS NULL
        ON CONFLICT DO NOTHING;
        last_id := batch[cardinality(batch)];
        COMMIT;
    END LOOP;
END
$$;

CREATE INDEX CONCURRENTLY IF NOT EXISTS letter_search_documents_document_idx
    ON letter_search_documents USING gin (document);
