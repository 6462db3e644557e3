-- The text of every attachment of either register, read by extraction jobs: one row per attachment is
-- the job (pending until a worker has read the file) and then its outcome.
CREATE TABLE attachment_texts (
    letter_kind     text        NOT NULL CHECK (letter_kind IN ('incoming', 'outgoing')),
    attachment_id   uuid        NOT NULL,
    letter_id       uuid        NOT NULL,
    status          text        NOT NULL DEFAULT 'pending'
                                CHECK (status IN ('pending', 'done', 'failed', 'external')),
    reason          text,
    sha256          text,
    content         text,
    -- The languages text recognition read the file in; null when the file had text of its own.
    ocr_languages   text,
    -- The content's words for the letter's search document (lowest weight).
    document        tsvector,
    attempts        integer     NOT NULL DEFAULT 0,
    next_attempt_at timestamptz NOT NULL DEFAULT now(),
    claimed_by      text,
    claimed_until   timestamptz,
    created_at      timestamptz NOT NULL DEFAULT now(),
    extracted_at    timestamptz,
    PRIMARY KEY (letter_kind, attachment_id)
);
CREATE INDEX attachment_texts_due_idx ON attachment_texts (next_attempt_at) WHERE status = 'pending';
CREATE INDEX attachment_texts_letter_idx ON attachment_texts (letter_kind, letter_id);
CREATE INDEX attachment_texts_sha256_idx ON attachment_texts (sha256) WHERE sha256 IS NOT NULL;

-- The words of a text, weight D. A tsvector has a size limit: a text too rich in distinct words keeps
-- its first half until it fits, rather than failing its job.
CREATE FUNCTION attachment_text_vector(body text) RETURNS tsvector
LANGUAGE plpgsql IMMUTABLE PARALLEL SAFE AS $$
BEGIN
    RETURN setweight(to_tsvector('public.letter_search', coalesce(body, '')), 'D');
EXCEPTION WHEN program_limit_exceeded THEN
    RETURN attachment_text_vector(left(body, length(body) / 2));
END
$$;

-- a || b, or a alone when both together pass the size limit: a letter's change must not fail because
-- of its attachments' words.
CREATE FUNCTION letter_search_concat(a tsvector, b tsvector) RETURNS tsvector
LANGUAGE plpgsql IMMUTABLE PARALLEL SAFE AS $$
BEGIN
    IF b IS NULL THEN
        RETURN a;
    END IF;
    IF a IS NULL THEN
        RETURN b;
    END IF;
    BEGIN
        RETURN a || b;
    EXCEPTION WHEN program_limit_exceeded THEN
        RETURN a;
    END;
END
$$;

CREATE AGGREGATE letter_search_union(tsvector) (SFUNC = letter_search_concat, STYPE = tsvector);

-- The letters' documents take in their attachments' words.
CREATE OR REPLACE FUNCTION letters_incoming_search_refresh(ids uuid[]) RETURNS void
LANGUAGE sql AS $$
    DELETE FROM letter_search_documents WHERE letter_kind = 'incoming' AND letter_id = ANY(ids);
    INSERT INTO letter_search_documents (letter_kind, letter_id, status, letter_date, created_at, document)
    SELECT 'incoming', l.id, l.status, l.received_date, l.created_at,
           letter_search_concat(
               letter_search_vector(concat_ws(' ', l.letter_number, l.reference_number, l.subject), i.name,
                                    l.description,
                                    (SELECT string_agg(d.message, ' ') FROM letter_incoming_discussions d
                                     WHERE d.letter_id = l.id)),
               (SELECT letter_search_union(t.document) FROM attachment_texts t
                WHERE t.letter_kind = 'incoming' AND t.letter_id = l.id))
    FROM letters_incoming l LEFT JOIN institutions i ON i.id = l.sender_institution_id
    WHERE l.id = ANY(ids) AND l.deleted_at IS NULL;
$$;

CREATE OR REPLACE FUNCTION letters_outgoing_search_refresh(ids uuid[]) RETURNS void
LANGUAGE sql AS $$
    DELETE FROM letter_search_documents WHERE letter_kind = 'outgoing' AND letter_id = ANY(ids);
    INSERT INTO letter_search_documents (letter_kind, letter_id, status, letter_date, created_at, document)
    SELECT 'outgoing', o.id, o.status, COALESCE(o.sent_at, o.created_at), o.created_at,
           letter_search_concat(
               letter_search_vector(concat_ws(' ', o.letter_number, o.subject),
                                    concat_ws(' ', i.name, o.recipient_name), o.description, NULL),
               (SELECT letter_search_union(t.document) FROM attachment_texts t
                WHERE t.letter_kind = 'outgoing' AND t.letter_id = o.id))
    FROM letters_outgoing o LEFT JOIN institutions i ON i.id = o.recipient_institution_id
    WHERE o.id = ANY(ids) AND o.deleted_at IS NULL;
$$;

-- A stored attachment queues its extraction in the transaction that stores it.
CREATE FUNCTION attachment_texts_queue() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    INSERT INTO attachment_texts (letter_kind, attachment_id, letter_id)
    SELECT TG_ARGV[0], id, letter_id FROM new_rows
    ON CONFLICT DO NOTHING;
    RETURN NULL;
END
$$;

CREATE FUNCTION attachment_texts_forget() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    DELETE FROM attachment_texts t USING old_rows o
    WHERE t.letter_kind = TG_ARGV[0] AND t.attachment_id = o.id;
    RETURN NULL;
END
$$;

CREATE TRIGGER letter_incoming_attachments_text_queue AFTER INSERT ON letter_incoming_attachments
    REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION attachment_texts_queue('incoming');
CREATE TRIGGER letter_outgoing_attachments_text_queue AFTER INSERT ON letter_outgoing_attachments
    REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION attachment_texts_queue('outgoing');
CREATE TRIGGER letter_incoming_attachments_text_forget AFTER DELETE ON letter_incoming_attachments
    REFERENCING OLD TABLE AS old_rows FOR EACH STATEMENT EXECUTE FUNCTION attachment_texts_forget('incoming');
CREATE TRIGGER letter_outgoing_attachments_text_forget AFTER DELETE ON letter_outgoing_attachments
    REFERENCING OLD TABLE AS old_rows FOR EACH STATEMENT EXECUTE FUNCTION attachment_texts_forget('outgoing');

-- A changed text rewrites its letter's document.
CREATE FUNCTION attachment_texts_search_sync() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
    changed attachment_texts;
BEGIN
    IF TG_OP = 'DELETE' THEN
        changed := OLD;
    ELSE
        changed := NEW;
    END IF;
    IF changed.letter_kind = 'incoming' THEN
        PERFORM letters_incoming_search_refresh(ARRAY[changed.letter_id]);
    ELSE
        PERFORM letters_outgoing_search_refresh(ARRAY[changed.letter_id]);
    END IF;
    RETURN NULL;
END
$$;

CREATE TRIGGER attachment_texts_document_update AFTER UPDATE OF document ON attachment_texts
    FOR EACH ROW EXECUTE FUNCTION attachment_texts_search_sync();
CREATE TRIGGER attachment_texts_document_delete AFTER DELETE ON attachment_texts
    FOR EACH ROW WHEN (OLD.document IS NOT NULL) EXECUTE FUNCTION attachment_texts_search_sync();

-- The attachments that exist already.
INSERT INTO attachment_texts (letter_kind, attachment_id, letter_id)
SELECT 'incoming', id, letter_id FROM letter_incoming_attachments;
INSERT INTO attachment_texts (letter_kind, attachment_id, letter_id)
SELECT 'outgoing', id, letter_id FROM letter_outgoing_attachments;
