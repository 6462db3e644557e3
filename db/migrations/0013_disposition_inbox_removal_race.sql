-- A disposition made while its letter is being removed: the targets' trigger share-locks the letter
-- before it reads the letter's liveness, so that of the two transactions the later one sees the earlier
-- one's work and the inbox never keeps a disposition of a removed letter.
CREATE OR REPLACE FUNCTION letter_disposition_inbox_sync_targets() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    IF TG_OP = 'INSERT' THEN
        -- A disposition's first targets: its letter is share-locked first, so that a removal of the letter
        -- running at the same time either comes before (and this refresh sees the letter removed) or after
        -- (and its own refresh sees this disposition). Only this path locks a letter after a disposition,
        -- and only dispositions no other transaction can see yet.
        PERFORM 1 FROM letters_incoming
        WHERE id IN (SELECT d.letter_id FROM letter_incoming_dispositions d
                     WHERE d.id IN (SELECT letter_incoming_disposition_id FROM new_rows))
        ORDER BY id FOR SHARE;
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
