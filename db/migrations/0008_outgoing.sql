-- The outgoing register and case files.
--
-- * letters_outgoing: drafts that are approved (and only then numbered), sent and perhaps cancelled. The
--   number is unique; a draft has none. The list filters on status, department and sent_at and matches
--   q against subject, letter number and recipient name with lower(x) LIKE lower(q) (exactly x ILIKE q)
--   over trigram indexes of the lower-cased columns; its pages walk indexes in list order.
-- * letter_outgoing_attachments: the same columns as the incoming ones.
-- * letter_replies: which incoming letters an outgoing one answers.
-- * letter_outgoing_activity_logs: the outgoing letters' log, in the incoming log's shape.
-- * case_files and case_file_letters: a dossier holds letters of both registers (letter_id has no key,
--   since it names a row of either table).

CREATE TABLE letters_outgoing (
    id                       uuid NOT NULL DEFAULT gen_random_uuid() PRIMARY KEY,
    letter_number            text UNIQUE,
    subject                  text NOT NULL CHECK (subject <> ''),
    description              text,
    recipient_institution_id uuid REFERENCES institutions (id) ON DELETE RESTRICT,
    recipient_name           text,
    recipient_address        text,
    priority_id              uuid REFERENCES priorities (id) ON DELETE RESTRICT,
    department_id            uuid REFERENCES departments (id) ON DELETE RESTRICT,
    status                   text NOT NULL DEFAULT 'draft'
        CHECK (status IN ('draft', 'approved', 'sent', 'cancelled')),
    created_by               uuid NOT NULL REFERENCES users (id) ON DELETE RESTRICT,
    approved_by              uuid REFERENCES users (id) ON DELETE RESTRICT,
    approved_at              timestamptz,
    sent_at                  timestamptz,
    sent_via                 text CHECK (sent_via IN ('post', 'email', 'courier', 'hand', 'other')),
    cancel_reason            text,
    created_at               timestamptz,
    updated_at               timestamptz,
    deleted_at               timestamptz
);

CREATE INDEX letters_outgoing_created_at_idx ON letters_outgoing (created_at DESC, id DESC)
    WHERE deleted_at IS NULL;
CREATE INDEX letters_outgoing_status_created_at_idx ON letters_outgoing (status, created_at DESC, id DESC)
    WHERE deleted_at IS NULL;
CREATE INDEX letters_outgoing_department_id_idx ON letters_outgoing (department_id, created_at DESC, id DESC)
    WHERE deleted_at IS NULL;
CREATE INDEX letters_outgoing_sent_at_idx ON letters_outgoing (sent_at) WHERE deleted_at IS NULL;
CREATE INDEX letters_outgoing_subject_trgm_idx ON letters_outgoing USING gin (lower(subject) gin_trgm_ops);
CREATE INDEX letters_outgoing_letter_number_trgm_idx
    ON letters_outgoing USING gin (lower(letter_number) gin_trgm_ops);
CREATE INDEX letters_outgoing_recipient_name_trgm_idx
    ON letters_outgoing USING gin (lower(recipient_name) gin_trgm_ops);
CREATE INDEX letters_outgoing_priority_id_idx ON letters_outgoing (priority_id);
CREATE INDEX letters_outgoing_recipient_institution_id_idx ON letters_outgoing (recipient_institution_id);

CREATE TABLE letter_outgoing_attachments (
    id          uuid NOT NULL DEFAULT gen_random_uuid() PRIMARY KEY,
    letter_id   uuid NOT NULL REFERENCES letters_outgoing (id) ON DELETE CASCADE,
    file_url    text NOT NULL,
    file_name   text NOT NULL,
    file_type   text NOT NULL,
    uploaded_by uuid REFERENCES users (id) ON DELETE RESTRICT,
    uploaded_at timestamptz
);
CREATE INDEX letter_outgoing_attachments_letter_id_idx ON letter_outgoing_attachments (letter_id);

CREATE TABLE letter_replies (
    outgoing_letter_id uuid NOT NULL REFERENCES letters_outgoing (id) ON DELETE CASCADE,
    incoming_letter_id uuid NOT NULL REFERENCES letters_incoming (id) ON DELETE CASCADE,
    created_at         timestamptz,
    PRIMARY KEY (outgoing_letter_id, incoming_letter_id)
);
CREATE INDEX letter_replies_incoming_letter_id_idx ON letter_replies (incoming_letter_id);

CREATE TABLE letter_outgoing_activity_logs (
    id                  uuid NOT NULL DEFAULT gen_random_uuid() PRIMARY KEY,
    letter_id           uuid NOT NULL REFERENCES letters_outgoing (id) ON DELETE CASCADE,
    action_type         text NOT NULL,
    actor_user_id       uuid REFERENCES users (id) ON DELETE RESTRICT,
    actor_department_id uuid REFERENCES departments (id) ON DELETE RESTRICT,
    target_type         text,
    target_id           uuid,
    from_status         text,
    to_status           text,
    context             jsonb,
    occurred_at         timestamptz
);
CREATE INDEX letter_outgoing_activity_logs_letter_id_idx
    ON letter_outgoing_activity_logs (letter_id, occurred_at, id);

CREATE TABLE case_files (
    id            uuid NOT NULL DEFAULT gen_random_uuid() PRIMARY KEY,
    code          text NOT NULL UNIQUE CHECK (char_length(code) BETWEEN 1 AND 64),
    title         text NOT NULL CHECK (title <> ''),
    description   text,
    department_id uuid REFERENCES departments (id) ON DELETE RESTRICT,
    status        text NOT NULL DEFAULT 'open' CHECK (status IN ('open', 'closed')),
    created_by    uuid NOT NULL REFERENCES users (id) ON DELETE RESTRICT,
    created_at    timestamptz,
    updated_at    timestamptz,
    closed_at     timestamptz
);
CREATE INDEX case_files_created_at_idx ON case_files (created_at DESC, id DESC);
CREATE INDEX case_files_status_created_at_idx ON case_files (status, created_at DESC, id DESC);
CREATE INDEX case_files_code_trgm_idx ON case_files USING gin (lower(code) gin_trgm_ops);
CREATE INDEX case_files_title_trgm_idx ON case_files USING gin (lower(title) gin_trgm_ops);

CREATE TABLE case_file_letters (
    case_file_id uuid NOT NULL REFERENCES case_files (id) ON DELETE CASCADE,
    letter_kind  text NOT NULL CHECK (letter_kind IN ('incoming', 'outgoing')),
    letter_id    uuid NOT NULL,
    added_by     uuid NOT NULL REFERENCES users (id) ON DELETE RESTRICT,
    added_at     timestamptz,
    PRIMARY KEY (case_file_id, letter_kind, letter_id)
);
CREATE INDEX case_file_letters_letter_idx ON case_file_letters (letter_kind, letter_id);

