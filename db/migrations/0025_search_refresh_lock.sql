-- A letter's document is rewritten by deleting and inserting its row. Two transactions doing that
-- for one letter at once (two discussions posted together, an attachment's text saved while the
-- letter changes) would both insert the row, and the second fail on the primary key; an upsert alone
-- would keep the document of whichever committed last, without the other's change. So the letters
-- are locked first, in id order as the inbox refresh does (NO KEY UPDATE goes with the key-share lock
-- a discussion's insert holds on its letter): the second waits, then reads what the first committed.
-- A new letter's document (letters_*_document_added) needs no lock: nobody sees the letter before
-- its registration commits.
CREATE OR REPLACE FUNCTION letters_incoming_search_refresh(ids uuid[]) RETURNS void
LANGUAGE sql AS $$
    SELECT 1 FROM letters_incoming WHERE id = ANY(ids) ORDER BY id FOR NO KEY UPDATE;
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
    SELECT 1 FROM letters_outgoing WHERE id = ANY(ids) ORDER BY id FOR NO KEY UPDATE;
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
