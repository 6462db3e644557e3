-- migrate: outside a transaction
--
-- The caller's inbox and badge read the caller's receipts from this index alone: it holds their read,
-- completion and status beside the user and the letter, so the receipts' rows are never visited. It
-- replaces the plain index on (recipient_user_id, letter_id).
CREATE INDEX CONCURRENTLY IF NOT EXISTS letter_incoming_recipients_inbox_idx
    ON letter_incoming_recipients (recipient_user_id, letter_id) INCLUDE (read_at, completed_at, status);
DROP INDEX CONCURRENTLY IF EXISTS letter_incoming_recipients_recipient_user_id_letter_id_idx;
