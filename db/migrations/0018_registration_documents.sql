-- A new letter's search document is written straight from the inserted rows, in one statement whose
-- plan the session keeps: a new letter has no discussions or attachment text yet, so nothing else is
-- read. Registration runs this while it holds the numbering row.
CREATE FUNCTION letters_incoming_document_added() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    INSERT INTO letter_search_documents (letter_kind, letter_id, status, letter_date, created_at, document)
    SELECT 'incoming', l.id, l.status, l.received_date, l.created_at,
           letter_search_vector(concat_ws(' ', l.letter_number, l.reference_number, l.subject), i.name,
                                l.description, NULL)
    FROM new_rows l LEFT JOIN institutions i ON i.id = l.sender_institution_id
    WHERE l.deleted_at IS NULL
    ON CONFLICT (letter_kind, letter_id) DO UPDATE
        SET status = EXCLUDED.status, letter_date = EXCLUDED.letter_date, created_at = EXCLUDED.created_at,
            document = EXCLUDED.document;
    RETURN NULL;
END
$$;

CREATE FUNCTION letters_outgoing_document_added() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    INSERT INTO letter_search_documents (letter_kind, letter_id, status, letter_date, created_at, document)
    SELECT 'outgoing', o.id, o.status, COALESCE(o.sent_at, o.created_at), o.created_at,
           letter_search_vector(concat_ws(' ', o.letter_number, o.subject), concat_ws(' ', i.name, o.recipient_name),
                                o.description, NULL)
    FROM new_rows o LEFT JOIN institutions i ON i.id = o.recipient_institution_id
    WHERE o.deleted_at IS NULL
    ON CONFLICT (letter_kind, letter_id) DO UPDATE
        SET status = EXCLUDED.status, letter_date = EXCLUDED.letter_date, created_at = EXCLUDED.created_at,
            document = EXCLUDED.document;
    RETURN NULL;
END
$$;

DROP TRIGGER letters_incoming_document_insert ON letters_incoming;
CREATE TRIGGER letters_incoming_document_insert AFTER INSERT ON letters_incoming
    REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION letters_incoming_document_added();
DROP TRIGGER letters_outgoing_document_insert ON letters_outgoing;
CREATE TRIGGER letters_outgoing_document_insert AFTER INSERT ON letters_outgoing
    REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION letters_outgoing_document_added();
