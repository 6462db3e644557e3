-- The schema as first released (the 27 tables, their keys and indexes). A database made from that
-- release has every table but no schema_migrations: `admin migrate` then records this file as applied
-- without running it.
--
-- Decisions about references and indexes are explained at the top of db/schema.sql.

-- Identity and access

CREATE TABLE users (
    id            uuid         NOT NULL DEFAULT gen_random_uuid() PRIMARY KEY,
    name          varchar(255) NOT NULL,
    email         varchar(255) NOT NULL UNIQUE,
    password_hash varchar(255) NOT NULL,
    is_active     boolean               DEFAULT true,
    created_at    timestamptz,
    updated_at    timestamptz
);

CREATE TABLE user_profiles (
    user_id            uuid         NOT NULL PRIMARY KEY
                                    REFERENCES users (id) ON DELETE CASCADE,
    full_name          varchar(150) NOT NULL,
    display_name       varchar(100),
    phone              varchar(50),
    avatar_url         text,
    job_title          varchar(120),
    employee_no        varchar(60),
    bio                text,
    timezone           varchar(64)           DEFAULT 'Asia/Jakarta',
    locale             varchar(16)           DEFAULT 'id-ID',
    preferences        jsonb                 DEFAULT '{}'::jsonb,
    notification_prefs jsonb                 DEFAULT '{}'::jsonb,
    last_seen_at       timestamptz,
    created_at         timestamptz,
    updated_at         timestamptz
);

CREATE TABLE titles (
    id          uuid NOT NULL DEFAULT gen_random_uuid() PRIMARY KEY,
    name        text NOT NULL,
    code        text UNIQUE,
    description text,
    created_at  timestamptz,
    updated_at  timestamptz
);

-- code is deliberately not unique: lookups by code take the lowest id.
CREATE TABLE departments (
    id         uuid NOT NULL DEFAULT gen_random_uuid() PRIMARY KEY,
    name       text NOT NULL,
    code       text,
    path       text NOT NULL,
    created_at timestamptz,
    updated_at timestamptz
);

CREATE TABLE user_department (
    id            uuid NOT NULL DEFAULT gen_random_uuid() PRIMARY KEY,
    user_id       uuid NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    department_id uuid NOT NULL REFERENCES departments (id) ON DELETE CASCADE,
    removed_at    timestamptz,
    created_at    timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE roles (
    id          uuid NOT NULL DEFAULT gen_random_uuid() PRIMARY KEY,
    name        text NOT NULL,
    code        text NOT NULL UNIQUE,
    description text,
    created_at  timestamptz,
    updated_at  timestamptz
);

CREATE TABLE permissions (
    id          uuid NOT NULL DEFAULT gen_random_uuid() PRIMARY KEY,
    code        text NOT NULL UNIQUE,
    description text,
    created_at  timestamptz,
    updated_at  timestamptz
);

CREATE TABLE role_permissions (
    role_id       uuid NOT NULL REFERENCES roles (id) ON DELETE CASCADE,
    permission_id uuid NOT NULL REFERENCES permissions (id) ON DELETE CASCADE,
    PRIMARY KEY (role_id, permission_id)
);

CREATE TABLE user_role (
    id         uuid NOT NULL DEFAULT gen_random_uuid() PRIMARY KEY,
    user_id    uuid NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    role_id    uuid NOT NULL REFERENCES roles (id) ON DELETE CASCADE,
    removed_at timestamptz,
    created_at timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP
);

-- Reference data

CREATE TABLE labels (
    id         uuid         NOT NULL DEFAULT gen_random_uuid() PRIMARY KEY,
    name       varchar(255) NOT NULL,
    color      varchar(16),
    created_at timestamptz,
    updated_at timestamptz
);

CREATE TABLE priorities (
    id         uuid         NOT NULL DEFAULT gen_random_uuid() PRIMARY KEY,
    name       varchar(255) NOT NULL,
    level      bigint       NOT NULL,
    created_at timestamptz,
    updated_at timestamptz
);

CREATE TABLE institutions (
    id             uuid         NOT NULL DEFAULT gen_random_uuid() PRIMARY KEY,
    name           varchar(255) NOT NULL,
    type           varchar(32)  NOT NULL,
    address        text,
    contact_person varchar(255),
    phone          varchar(50),
    email          varchar(255),
    created_at     timestamptz,
    updated_at     timestamptz
);

CREATE TABLE disposition_actions (
    id            uuid    NOT NULL DEFAULT gen_random_uuid() PRIMARY KEY,
    code          text    NOT NULL UNIQUE,
    label         text    NOT NULL,
    description   text,
    requires_note boolean NOT NULL DEFAULT false,
    group_name    text,
    sort_order    bigint,
    is_active     boolean NOT NULL DEFAULT true,
    created_at    timestamptz,
    updated_at    timestamptz
);

CREATE TABLE disposition_routes (
    id                 uuid    NOT NULL DEFAULT gen_random_uuid() PRIMARY KEY,
    from_department_id uuid    NOT NULL REFERENCES departments (id) ON DELETE CASCADE,
    to_department_id   uuid    NOT NULL REFERENCES departments (id) ON DELETE CASCADE,
    is_active          boolean NOT NULL DEFAULT true,
    allowed_actions    jsonb,
    created_at         timestamptz,
    updated_at         timestamptz
);

-- Incoming correspondence

CREATE TABLE letters_incoming (
    id                    uuid NOT NULL DEFAULT gen_random_uuid() PRIMARY KEY,
    letter_number         text NOT NULL UNIQUE,
    reference_number      text,
    subject               text NOT NULL,
    description           text,
    priority_id           uuid REFERENCES priorities (id) ON DELETE RESTRICT,
    sender_institution_id uuid REFERENCES institutions (id) ON DELETE RESTRICT,
    received_date         timestamptz,
    due_date              timestamptz,
    status                text NOT NULL DEFAULT 'new',
    created_by            uuid NOT NULL REFERENCES users (id) ON DELETE RESTRICT,
    created_at            timestamptz,
    updated_at            timestamptz,
    deleted_at            timestamptz
);

CREATE TABLE letter_incoming_attachments (
    id          uuid NOT NULL DEFAULT gen_random_uuid() PRIMARY KEY,
    letter_id   uuid NOT NULL REFERENCES letters_incoming (id) ON DELETE CASCADE,
    file_url    text NOT NULL,
    file_name   text NOT NULL,
    file_type   text NOT NULL,
    uploaded_by uuid REFERENCES users (id) ON DELETE RESTRICT,
    uploaded_at timestamptz
);

CREATE TABLE letter_incoming_recipients (
    id                      uuid NOT NULL DEFAULT gen_random_uuid() PRIMARY KEY,
    letter_id               uuid NOT NULL REFERENCES letters_incoming (id) ON DELETE CASCADE,
    recipient_user_id       uuid REFERENCES users (id) ON DELETE RESTRICT,
    recipient_department_id uuid REFERENCES departments (id) ON DELETE RESTRICT,
    status                  text NOT NULL DEFAULT 'new',
    read_at                 timestamptz,
    completed_at            timestamptz,
    created_at              timestamptz
);

-- target_id points at a row of the kind target_type names, so it has no key.
-- letter_id has no key either: removing an id that names no letter still succeeds and logs that id,
-- and a discussion edit logs under the letter id of its path.
CREATE TABLE letter_incoming_activity_logs (
    id                  uuid NOT NULL DEFAULT gen_random_uuid() PRIMARY KEY,
    letter_id           uuid NOT NULL,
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

-- department_id has no key: a caller without a department disposes from the nil UUID.
CREATE TABLE letter_incoming_dispositions (
    id            uuid NOT NULL DEFAULT gen_random_uuid() PRIMARY KEY,
    letter_id     uuid NOT NULL REFERENCES letters_incoming (id) ON DELETE CASCADE,
    department_id uuid,
    notes         text,
    read_at       timestamptz,
    created_at    timestamptz,
    created_by    uuid NOT NULL REFERENCES users (id) ON DELETE RESTRICT,
    updated_at    timestamptz
);

CREATE TABLE letter_incoming_dispositions_department (
    id                             uuid NOT NULL DEFAULT gen_random_uuid() PRIMARY KEY,
    letter_incoming_disposition_id uuid NOT NULL
        REFERENCES letter_incoming_dispositions (id) ON DELETE CASCADE,
    department_id                  uuid NOT NULL REFERENCES departments (id) ON DELETE RESTRICT,
    created_at                     timestamptz
);

CREATE TABLE letter_disposition_actions (
    id             uuid NOT NULL DEFAULT gen_random_uuid() PRIMARY KEY,
    disposition_id uuid NOT NULL
        REFERENCES letter_incoming_dispositions (id) ON DELETE CASCADE,
    action_id      uuid NOT NULL REFERENCES disposition_actions (id) ON DELETE RESTRICT,
    note           text,
    created_by     uuid NOT NULL REFERENCES users (id) ON DELETE RESTRICT,
    created_at     timestamptz
);

CREATE TABLE disposition_notes (
    id             uuid NOT NULL DEFAULT gen_random_uuid() PRIMARY KEY,
    disposition_id uuid NOT NULL
        REFERENCES letter_incoming_dispositions (id) ON DELETE CASCADE,
    user_id        uuid REFERENCES users (id) ON DELETE RESTRICT,
    note           text NOT NULL,
    created_at     timestamptz
);

CREATE TABLE letter_incoming_discussions (
    id         uuid NOT NULL DEFAULT gen_random_uuid() PRIMARY KEY,
    letter_id  uuid NOT NULL REFERENCES letters_incoming (id) ON DELETE CASCADE,
    parent_id  uuid REFERENCES letter_incoming_discussions (id) ON DELETE CASCADE,
    user_id    uuid NOT NULL REFERENCES users (id) ON DELETE RESTRICT,
    message    text NOT NULL,
    mentions   jsonb,
    created_at timestamptz,
    updated_at timestamptz,
    edited_at  timestamptz
);

CREATE TABLE app_settings (
    key        varchar(100) NOT NULL PRIMARY KEY,
    value      jsonb                 DEFAULT '{}'::jsonb,
    created_at timestamptz           DEFAULT CURRENT_TIMESTAMP,
    updated_at timestamptz           DEFAULT CURRENT_TIMESTAMP
);

-- Voting

CREATE TABLE vote_events (
    id          uuid         NOT NULL DEFAULT gen_random_uuid() PRIMARY KEY,
    title       varchar(255) NOT NULL,
    description text,
    start_date  timestamptz  NOT NULL,
    end_date    timestamptz  NOT NULL,
    is_active   boolean               DEFAULT true,
    created_at  timestamptz,
    updated_at  timestamptz
);

CREATE TABLE candidates (
    id            uuid         NOT NULL DEFAULT gen_random_uuid() PRIMARY KEY,
    vote_event_id uuid         NOT NULL REFERENCES vote_events (id) ON DELETE CASCADE,
    name          varchar(255) NOT NULL,
    image_url     varchar(500),
    description   text,
    created_at    timestamptz,
    updated_at    timestamptz
);

CREATE TABLE votes (
    id            uuid NOT NULL DEFAULT gen_random_uuid() PRIMARY KEY,
    vote_event_id uuid NOT NULL REFERENCES vote_events (id) ON DELETE CASCADE,
    candidate_id  uuid NOT NULL REFERENCES candidates (id) ON DELETE CASCADE,
    user_id       uuid NOT NULL REFERENCES users (id) ON DELETE RESTRICT,
    created_at    timestamptz
);

-- Indexes

CREATE UNIQUE INDEX votes_vote_event_id_user_id_key ON votes (vote_event_id, user_id);
CREATE INDEX votes_candidate_id_idx ON votes (candidate_id);
CREATE INDEX votes_user_id_idx ON votes (user_id);
CREATE INDEX candidates_vote_event_id_idx ON candidates (vote_event_id);

CREATE INDEX user_department_department_id_idx ON user_department (department_id);
CREATE INDEX user_department_user_id_idx ON user_department (user_id);
CREATE INDEX user_role_user_id_idx ON user_role (user_id);
CREATE INDEX user_role_role_id_idx ON user_role (role_id);
CREATE INDEX role_permissions_permission_id_idx ON role_permissions (permission_id);
CREATE INDEX departments_code_idx ON departments (code);

CREATE INDEX disposition_routes_from_department_id_idx
    ON disposition_routes (from_department_id, to_department_id);
CREATE INDEX disposition_routes_to_department_id_idx ON disposition_routes (to_department_id);

CREATE INDEX letters_incoming_deleted_at_created_at_idx
    ON letters_incoming (deleted_at, created_at);
CREATE INDEX letters_incoming_status_idx ON letters_incoming (status);
CREATE INDEX letters_incoming_priority_id_idx ON letters_incoming (priority_id);
CREATE INDEX letters_incoming_sender_institution_id_idx
    ON letters_incoming (sender_institution_id);

CREATE INDEX letter_incoming_attachments_letter_id_idx
    ON letter_incoming_attachments (letter_id);
CREATE INDEX letter_incoming_recipients_letter_id_idx
    ON letter_incoming_recipients (letter_id);
CREATE INDEX letter_incoming_activity_logs_letter_id_idx
    ON letter_incoming_activity_logs (letter_id);
CREATE INDEX letter_incoming_dispositions_letter_id_idx
    ON letter_incoming_dispositions (letter_id);
CREATE INDEX letter_incoming_dispositions_department_disposition_id_idx
    ON letter_incoming_dispositions_department (letter_incoming_disposition_id);
CREATE INDEX letter_disposition_actions_disposition_id_idx
    ON letter_disposition_actions (disposition_id);
CREATE INDEX letter_disposition_actions_action_id_idx
    ON letter_disposition_actions (action_id);
CREATE INDEX disposition_notes_disposition_id_idx
    ON disposition_notes (disposition_id);
CREATE INDEX letter_incoming_discussions_letter_id_idx
    ON letter_incoming_discussions (letter_id);
CREATE INDEX letter_incoming_discussions_parent_id_idx
    ON letter_incoming_discussions (parent_id);

