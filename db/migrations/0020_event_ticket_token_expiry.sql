-- A stream opened with a ticket ends when the token that asked for the ticket expires, as one opened
-- with the token itself does: the ticket keeps that moment (none for tickets made before this step).
ALTER TABLE event_tickets ADD COLUMN token_expires_at timestamptz;
