-- Database schema of the correspondence service (PostgreSQL 15).
--
-- Load into an empty database with:
--   psql -v ON_ERROR_STOP=1 -f db/schema.sql
-- Everything runs in one transaction and no statement uses IF NOT EXISTS,
-- so loading the file into a database that already has the tables fails
-- at the first CREATE and leaves the database exactly as it was.
--
-- This file is the whole current schema for a fresh database. An existing
-- database follows it with `admin migrate`, which applies the numbered files
-- of db/migrations/ that schema_migrations does not list; every change goes
-- into a new migration and into this file, and the rows at the end of this
-- file name the migrations it contains.
--
-- Decisions about references and indexes:
-- * Every "refers to" column is a foreign key. Inserting a reference to a
--   row that does not exist (an unknown priority, a department or candidate
--   that is not there, the nil UUID) is therefore refused by the database.
--   The exceptions are noted at their tables, where a key would refuse a
--   flow the service must carry out.
-- * ON DELETE follows one rule: rows that only make sense as part of their
--   parent go with it (CASCADE); rows that record history or data somebody
--   entered refuse the delete (RESTRICT), so the caller gets a
--   foreign-key error instead of silently losing records.
--   - CASCADE: a user's profile, role and department links; a role's or
--     permission's role_permissions rows; a role's user_role rows; a
--     department's memberships and disposition routes; everything hanging
--     off a letter (attachments, recipients, activity log, dispositions,
--     discussions) and off a disposition (target departments, action
--     selections, notes); replies of a discussion message; the candidates
--     and votes of a vote event and the votes of a candidate.
--   - RESTRICT: letters that use a priority or sender institution; action
--     selections that use a disposition action; every reference to a user
--     as author, actor, recipient or voter; every reference to a department
--     from letter history (recipients, log, dispositions and their targets).
--     Users and departments are retired by deactivating or unlinking them,
--     never by deleting them while history points at them.
-- * votes has a unique index on (vote_event_id, user_id): one vote per user
--   and event, also under concurrent submissions. It also serves the reads
--   of votes by event.
-- * user_role and user_department carry a surrogate key and the time of
--   assignment. They have no uniqueness on (user, role/department): a
--   repeated link is tolerated by the readers and removal is marked with
--   removed_at rather than deleting the row.
-- * Indexes cover the hot reads (letter listing, everything read per letter
--   or per disposition, memberships, roles of a user, candidates and votes
--   of an event) and the referencing side of RESTRICT/CASCADE keys that are
--   checked on delete.

BEGIN;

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

-- Register growth: list indexes, live-letter counts, trigram search (db/migrations/0002).

CREATE EXTENSION IF NOT EXISTS pg_trgm WITH SCHEMA public;


CREATE INDEX users_name_trgm_idx ON users USING gin (name gin_trgm_ops);

CREATE INDEX votes_vote_event_id_candidate_id_idx ON votes (vote_event_id, candidate_id);
CREATE INDEX vote_events_created_at_idx ON vote_events (created_at DESC);

-- The live letters' columns that the list filters on, text lower-cased; kept by the triggers below.
CREATE TABLE letters_incoming_search (
    id               uuid NOT NULL PRIMARY KEY,
    status           text NOT NULL,
    created_at       timestamptz,
    due_date         timestamptz,
    subject          text NOT NULL,
    reference_number text
);
CREATE INDEX letters_incoming_search_created_at_idx ON letters_incoming_search (created_at DESC, id DESC);
CREATE INDEX letters_incoming_search_status_created_at_idx
    ON letters_incoming_search (status, created_at DESC, id DESC);
CREATE INDEX letters_incoming_search_due_date_idx
    ON letters_incoming_search (due_date, created_at DESC, id DESC);
-- Due-date filters' pages: the matches nearest a key in the list's order (db/migrations/0019; btree_gist
-- gives GiST the ordering of times and their distance; a missing created_at counts as the latest time).
CREATE EXTENSION IF NOT EXISTS btree_gist WITH SCHEMA public;
CREATE INDEX letters_incoming_search_due_date_key_idx
    ON letters_incoming_search
    USING gist (due_date, (COALESCE(created_at, '294276-12-31 23:59:59.999999+00'::timestamptz)));
CREATE INDEX letters_incoming_search_subject_trgm_idx
    ON letters_incoming_search USING gin (subject gin_trgm_ops);
CREATE INDEX letters_incoming_search_reference_number_trgm_idx
    ON letters_incoming_search USING gin (reference_number gin_trgm_ops);

-- Rows of letters a statement changed in a searched column or in liveness are replaced; others stay.
CREATE FUNCTION letters_incoming_sync_search() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    -- Each statement only names the transition tables its event has.
    IF TG_OP = 'DELETE' THEN
        DELETE FROM letters_incoming_search s USING old_rows o WHERE s.id = o.id;
    ELSIF TG_OP = 'UPDATE' THEN
        DELETE FROM letters_incoming_search s USING old_rows o
        WHERE s.id = o.id
          AND NOT EXISTS (
                SELECT 1 FROM new_rows n
                WHERE n.id = o.id AND n.status = o.status AND n.subject = o.subject
                  AND n.created_at IS NOT DISTINCT FROM o.created_at AND n.due_date IS NOT DISTINCT FROM o.due_date
                  AND n.reference_number IS NOT DISTINCT FROM o.reference_number
                  AND (n.deleted_at IS NULL) = (o.deleted_at IS NULL));
    END IF;
    IF TG_OP IN ('INSERT', 'UPDATE') THEN
        INSERT INTO letters_incoming_search (id, status, created_at, due_date, subject, reference_number)
        SELECT n.id, n.status, n.created_at, n.due_date, lower(n.subject), lower(n.reference_number)
        FROM new_rows n
        WHERE n.deleted_at IS NULL
          AND (TG_OP = 'INSERT' OR NOT EXISTS (SELECT 1 FROM letters_incoming_search s WHERE s.id = n.id));
    END IF;
    RETURN NULL;
END
$$;

-- Live letters: the row (false, '') counts all of them, the rows (true, status) those of one status.
CREATE TABLE letters_incoming_counts (
    by_status boolean NOT NULL,
    status    text    NOT NULL,
    live      bigint  NOT NULL,
    PRIMARY KEY (by_status, status)
);

-- Applies the changes of one statement. Rows are written in key order, so two statements never wait
-- for each other's count rows in opposite orders.
CREATE FUNCTION letters_incoming_count_live() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    IF TG_OP = 'INSERT' THEN
        INSERT INTO letters_incoming_counts AS c (by_status, status, live)
        SELECT d.by_status, d.status, d.n
        FROM (SELECT false AS by_status, '' AS status, count(*) AS n FROM new_rows WHERE deleted_at IS NULL
              UNION ALL
              SELECT true, status, count(*) FROM new_rows WHERE deleted_at IS NULL GROUP BY status) d
        WHERE d.n <> 0
        ORDER BY d.by_status, d.status
        ON CONFLICT (by_status, status) DO UPDATE SET live = c.live + EXCLUDED.live;
    ELSIF TG_OP = 'DELETE' THEN
        INSERT INTO letters_incoming_counts AS c (by_status, status, live)
        SELECT d.by_status, d.status, -d.n
        FROM (SELECT false AS by_status, '' AS status, count(*) AS n FROM old_rows WHERE deleted_at IS NULL
              UNION ALL
              SELECT true, status, count(*) FROM old_rows WHERE deleted_at IS NULL GROUP BY status) d
        WHERE d.n <> 0
        ORDER BY d.by_status, d.status
        ON CONFLICT (by_status, status) DO UPDATE SET live = c.live + EXCLUDED.live;
    ELSE
        INSERT INTO letters_incoming_counts AS c (by_status, status, live)
        SELECT d.by_status, d.status, sum(d.n)
        FROM (SELECT false AS by_status, '' AS status, 1 AS n FROM new_rows WHERE deleted_at IS NULL
              UNION ALL
              SELECT true, status, 1 FROM new_rows WHERE deleted_at IS NULL
              UNION ALL
              SELECT false, '', -1 FROM old_rows WHERE deleted_at IS NULL
              UNION ALL
              SELECT true, status, -1 FROM old_rows WHERE deleted_at IS NULL) d
        GROUP BY d.by_status, d.status
        HAVING sum(d.n) <> 0
        ORDER BY d.by_status, d.status
        ON CONFLICT (by_status, status) DO UPDATE SET live = c.live + EXCLUDED.live;
    END IF;
    RETURN NULL;
END
$$;

-- A TRUNCATE of the letters, of their count table or of their search table, in any combination and in
-- one statement with any other tables, rebuilds both derived tables from the live letters (db/migrations/0007).
-- The rebuild deletes instead of truncating: a table the statement names cannot be truncated again by its
-- triggers.
CREATE FUNCTION letters_incoming_rebuild_derived() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    DELETE FROM letters_incoming_counts;
    INSERT INTO letters_incoming_counts (by_status, status, live)
    SELECT false, '', count(*) FROM letters_incoming WHERE deleted_at IS NULL
    UNION ALL
    SELECT true, status, count(*) FROM letters_incoming WHERE deleted_at IS NULL GROUP BY status;
    DELETE FROM letters_incoming_search;
    DELETE FROM letters_incoming_search_days;
    DELETE FROM letters_incoming_search_due_days;
    INSERT INTO letters_incoming_search (id, status, created_at, due_date, subject, reference_number)
    SELECT id, status, created_at, due_date, lower(subject), lower(reference_number)
    FROM letters_incoming WHERE deleted_at IS NULL;
    RETURN NULL;
END
$$;

-- Deep pages of the letters list: per day (24-hour bins from 2000-01-01 UTC; a missing created_at in a bin
-- of its own at infinity, first in the list) the count of the list's rows, kept by statement triggers of
-- the search table (db/migrations/0021).
CREATE TABLE letters_incoming_search_days (
    day  timestamptz NOT NULL PRIMARY KEY,
    live bigint      NOT NULL
);

-- The day of a created_at.
CREATE FUNCTION letters_incoming_search_day(created_at timestamptz) RETURNS timestamptz
LANGUAGE sql IMMUTABLE AS $$
    SELECT COALESCE(date_bin('24 hours', created_at, timestamptz '2000-01-01 00:00:00+00'), 'infinity')
$$;

-- Applies the rows a statement added to or removed from the search table to the day counts of their
-- created_at and of their due date (a letter without one is in no due day), each in day order.
CREATE FUNCTION letters_incoming_search_days_count() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
    created timestamptz[];
    due     timestamptz[];
    n       integer[];
BEGIN
    -- The statement's rows: +1 for each added, -1 for each removed.
    IF TG_OP = 'INSERT' THEN
        SELECT array_agg(created_at), array_agg(due_date), array_agg(1) INTO created, due, n FROM new_rows;
    ELSIF TG_OP = 'DELETE' THEN
        SELECT array_agg(created_at), array_agg(due_date), array_agg(-1) INTO created, due, n FROM old_rows;
    ELSE
        SELECT array_agg(c), array_agg(d), array_agg(k) INTO created, due, n
        FROM (SELECT created_at, due_date, 1 FROM new_rows
              UNION ALL SELECT created_at, due_date, -1 FROM old_rows) r (c, d, k);
    END IF;
    INSERT INTO letters_incoming_search_days AS c (day, live)
    SELECT letters_incoming_search_day(t), sum(k) FROM unnest(created, n) r (t, k)
    GROUP BY 1 HAVING sum(k) <> 0 ORDER BY 1
    ON CONFLICT (day) DO UPDATE SET live = c.live + EXCLUDED.live;
    INSERT INTO letters_incoming_search_due_days AS c (day, live)
    SELECT letters_incoming_search_day(t), sum(k) FROM unnest(due, n) r (t, k) WHERE t IS NOT NULL
    GROUP BY 1 HAVING sum(k) <> 0 ORDER BY 1
    ON CONFLICT (day) DO UPDATE SET live = c.live + EXCLUDED.live;
    RETURN NULL;
END
$$;

CREATE TRIGGER letters_incoming_search_days_insert AFTER INSERT ON letters_incoming_search
    REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION letters_incoming_search_days_count();
CREATE TRIGGER letters_incoming_search_days_update AFTER UPDATE ON letters_incoming_search
    REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows
    FOR EACH STATEMENT EXECUTE FUNCTION letters_incoming_search_days_count();
CREATE TRIGGER letters_incoming_search_days_delete AFTER DELETE ON letters_incoming_search
    REFERENCING OLD TABLE AS old_rows FOR EACH STATEMENT EXECUTE FUNCTION letters_incoming_search_days_count();
CREATE TRIGGER letters_incoming_search_days_truncate AFTER TRUNCATE ON letters_incoming_search_days
    FOR EACH STATEMENT EXECUTE FUNCTION letters_incoming_rebuild_derived();

-- Per day of due date the count of the list's rows due then (db/migrations/0023), kept by the same trigger.
CREATE TABLE letters_incoming_search_due_days (
    day  timestamptz NOT NULL PRIMARY KEY,
    live bigint      NOT NULL
);
CREATE TRIGGER letters_incoming_search_due_days_truncate AFTER TRUNCATE ON letters_incoming_search_due_days
    FOR EACH STATEMENT EXECUTE FUNCTION letters_incoming_rebuild_derived();

CREATE TRIGGER letters_incoming_count_insert AFTER INSERT ON letters_incoming
    REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION letters_incoming_count_live();
CREATE TRIGGER letters_incoming_count_update AFTER UPDATE ON letters_incoming
    REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows
    FOR EACH STATEMENT EXECUTE FUNCTION letters_incoming_count_live();
CREATE TRIGGER letters_incoming_count_delete AFTER DELETE ON letters_incoming
    REFERENCING OLD TABLE AS old_rows FOR EACH STATEMENT EXECUTE FUNCTION letters_incoming_count_live();
CREATE TRIGGER letters_incoming_truncate AFTER TRUNCATE ON letters_incoming
    FOR EACH STATEMENT EXECUTE FUNCTION letters_incoming_rebuild_derived();
CREATE TRIGGER letters_incoming_counts_truncate AFTER TRUNCATE ON letters_incoming_counts
    FOR EACH STATEMENT EXECUTE FUNCTION letters_incoming_rebuild_derived();
CREATE TRIGGER letters_incoming_search_truncate AFTER TRUNCATE ON letters_incoming_search
    FOR EACH STATEMENT EXECUTE FUNCTION letters_incoming_rebuild_derived();
CREATE TRIGGER letters_incoming_search_insert AFTER INSERT ON letters_incoming
    REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION letters_incoming_sync_search();
CREATE TRIGGER letters_incoming_search_update AFTER UPDATE ON letters_incoming
    REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows
    FOR EACH STATEMENT EXECUTE FUNCTION letters_incoming_sync_search();
CREATE TRIGGER letters_incoming_search_delete AFTER DELETE ON letters_incoming
    REFERENCING OLD TABLE AS old_rows FOR EACH STATEMENT EXECUTE FUNCTION letters_incoming_sync_search();

INSERT INTO letters_incoming_search (id, status, created_at, due_date, subject, reference_number)
SELECT id, status, created_at, due_date, lower(subject), lower(reference_number)
FROM letters_incoming WHERE deleted_at IS NULL;

-- The count rows of the empty register.
INSERT INTO letters_incoming_counts (by_status, status, live)
SELECT false, '', count(*) FROM letters_incoming WHERE deleted_at IS NULL
UNION ALL
SELECT true, status, count(*) FROM letters_incoming WHERE deleted_at IS NULL GROUP BY status;

-- Sign-in throttling

-- Sign-in throttling, shared by every instance: one row per e-mail address
-- (key "email:" and the SHA-256 of the address as sent, so that guessed
-- addresses are not kept in clear) and one per client address (key "addr:"
-- and the address, or an IPv6 /64). Address rows count failures; e-mail rows
-- count failures and hold the password checks in flight (attempts: {"attempt
-- id": expiry in epoch seconds}, db/migrations/0007). E-mail rows are removed
-- on success, any row once stale.
CREATE TABLE signin_throttle (
    key              text        NOT NULL PRIMARY KEY,
    failures         integer     NOT NULL,
    first_failure_at timestamptz NOT NULL,
    last_failure_at  timestamptz NOT NULL,
    blocked_until    timestamptz,
    attempts         jsonb       NOT NULL DEFAULT '{}'::jsonb
);

CREATE INDEX signin_throttle_last_failure_at_idx ON signin_throttle (last_failure_at);
-- The caller's inbox and the department's disposition inbox.
CREATE INDEX letter_incoming_recipients_inbox_idx
    ON letter_incoming_recipients (recipient_user_id, letter_id) INCLUDE (read_at, completed_at, status);
CREATE INDEX letter_incoming_dispositions_department_department_id_idx
    ON letter_incoming_dispositions_department (department_id);

-- The disposition inbox: one row per target department and disposition of a live letter, and the
-- per-department counts of those rows, kept by triggers (db/migrations/0006).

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

-- A TRUNCATE of the inbox, its counts or any of its sources rebuilds the inbox and its counts from the
-- sources (db/migrations/0007), by deleting: a table the statement names cannot be truncated again.
CREATE FUNCTION letter_disposition_inbox_truncate() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    DELETE FROM letter_disposition_inbox;
    DELETE FROM letter_disposition_inbox_counts;
    -- The inbox's insert trigger counts the rows anew.
    INSERT INTO letter_disposition_inbox (department_id, disposition_id, created_at, unread)
    SELECT DISTINCT t.department_id, d.id, d.created_at, d.read_at IS NULL
    FROM letter_incoming_dispositions d
    JOIN letters_incoming l ON l.id = d.letter_id AND l.deleted_at IS NULL
    JOIN letter_incoming_dispositions_department t ON t.letter_incoming_disposition_id = d.id;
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
CREATE TRIGGER letter_disposition_inbox_counts_truncate AFTER TRUNCATE ON letter_disposition_inbox_counts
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

-- The caller's inbox: one row per user and live letter received, and per user the counts of those rows,
-- kept by triggers from the recipients and the letters (db/migrations/0019).

CREATE TABLE letter_inbox_receipts (
    user_id      uuid NOT NULL,
    letter_id    uuid NOT NULL,
    created_at   timestamptz,
    due_date     timestamptz,
    read_at      timestamptz,
    completed_at timestamptz,
    status       text NOT NULL
);

CREATE TABLE letter_inbox_receipt_counts (
    user_id  uuid   NOT NULL PRIMARY KEY,
    receipts bigint NOT NULL,
    unread   bigint NOT NULL,
    open     bigint NOT NULL
);

-- The refresh finds a letter's receipts by letter.
CREATE INDEX letter_inbox_receipts_letter_id_idx ON letter_inbox_receipts (letter_id);

-- Brings the receipts of the given letters in step with the recipients and the letters, and applies the
-- difference to the users' counts (in user order, so that two statements never wait for each other's
-- count rows in opposite orders). Rows that already match are left alone.
CREATE FUNCTION letter_inbox_receipts_refresh(ids uuid[]) RETURNS void
LANGUAGE plpgsql SET enable_seqscan = off AS $$
BEGIN
    IF cardinality(ids) = 0 THEN
        RETURN;
    END IF;
    PERFORM 1 FROM letters_incoming WHERE id = ANY (ids) ORDER BY id FOR NO KEY UPDATE;
    WITH wanted AS (
        SELECT r.recipient_user_id AS user_id, r.letter_id, l.created_at, l.due_date, min(r.read_at) AS read_at,
               max(r.completed_at) AS completed_at, min(r.status) AS status
        FROM letter_incoming_recipients r
        JOIN letters_incoming l ON l.id = r.letter_id AND l.id = ANY (ids) AND l.deleted_at IS NULL
        WHERE r.letter_id = ANY (ids) AND r.recipient_user_id IS NOT NULL
        GROUP BY r.recipient_user_id, r.letter_id, l.created_at, l.due_date),
    kept AS MATERIALIZED (
        SELECT k.user_id, k.letter_id, k.created_at, k.due_date, k.read_at, k.completed_at, k.status
        FROM letter_inbox_receipts k WHERE k.letter_id = ANY (ids)),
    gone AS (
        DELETE FROM letter_inbox_receipts k
        WHERE k.letter_id = ANY (ids)
          AND NOT EXISTS (SELECT 1 FROM wanted w
                          WHERE (w.user_id, w.letter_id, w.created_at, w.due_date, w.read_at, w.completed_at, w.status)
                                IS NOT DISTINCT FROM
                                (k.user_id, k.letter_id, k.created_at, k.due_date, k.read_at, k.completed_at, k.status))
        RETURNING k.user_id, k.read_at, k.completed_at),
    added AS (
        INSERT INTO letter_inbox_receipts (user_id, letter_id, created_at, due_date, read_at, completed_at, status)
        SELECT w.user_id, w.letter_id, w.created_at, w.due_date, w.read_at, w.completed_at, w.status
        FROM wanted w
        WHERE NOT EXISTS (SELECT 1 FROM kept k
                          WHERE k.letter_id = w.letter_id AND k.user_id = w.user_id
                            AND (k.created_at, k.due_date, k.read_at, k.completed_at, k.status)
                                IS NOT DISTINCT FROM (w.created_at, w.due_date, w.read_at, w.completed_at, w.status))
        RETURNING user_id, read_at, completed_at)
    INSERT INTO letter_inbox_receipt_counts AS c (user_id, receipts, unread, open)
    SELECT user_id, sum(n), sum(n * (read_at IS NULL)::int), sum(n * (completed_at IS NULL)::int)
    FROM (SELECT user_id, read_at, completed_at, 1 AS n FROM added
          UNION ALL SELECT user_id, read_at, completed_at, -1 FROM gone) d
    GROUP BY user_id
    HAVING sum(n) <> 0 OR sum(n * (read_at IS NULL)::int) <> 0 OR sum(n * (completed_at IS NULL)::int) <> 0
    ORDER BY user_id
    ON CONFLICT (user_id) DO UPDATE
    SET receipts = c.receipts + EXCLUDED.receipts, unread = c.unread + EXCLUDED.unread, open = c.open + EXCLUDED.open;
END
$$;

-- Every receipt and count anew from the recipients and the letters (a TRUNCATE of any of them). It
-- deletes instead of truncating: a table the statement names cannot be truncated again by its triggers.
CREATE FUNCTION letter_inbox_receipts_rebuild() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    DELETE FROM letter_inbox_receipts;
    DELETE FROM letter_inbox_receipt_counts;
    INSERT INTO letter_inbox_receipts (user_id, letter_id, created_at, due_date, read_at, completed_at, status)
    SELECT r.recipient_user_id, r.letter_id, l.created_at, l.due_date, min(r.read_at), max(r.completed_at),
           min(r.status)
    FROM letter_incoming_recipients r
    JOIN letters_incoming l ON l.id = r.letter_id AND l.deleted_at IS NULL
    WHERE r.recipient_user_id IS NOT NULL
    GROUP BY r.recipient_user_id, r.letter_id, l.created_at, l.due_date;
    INSERT INTO letter_inbox_receipt_counts (user_id, receipts, unread, open)
    SELECT user_id, count(*), count(*) FILTER (WHERE read_at IS NULL), count(*) FILTER (WHERE completed_at IS NULL)
    FROM letter_inbox_receipts
    GROUP BY user_id;
    RETURN NULL;
END
$$;

-- The letters a statement on the recipients touched.
CREATE FUNCTION letter_inbox_receipts_sync_recipients() RETURNS trigger
LANGUAGE plpgsql SET enable_seqscan = off AS $$
DECLARE
    ids uuid[];
BEGIN
    IF TG_OP = 'INSERT' THEN
        ids := ARRAY(SELECT DISTINCT letter_id FROM new_rows);
        PERFORM 1 FROM letters_incoming WHERE id = ANY (ids) ORDER BY id FOR NO KEY UPDATE;
        IF EXISTS (SELECT 1 FROM letter_inbox_receipts WHERE letter_id = ANY (ids)) THEN
            PERFORM letter_inbox_receipts_refresh(ids);
            RETURN NULL;
        END IF;
        WITH added AS (
            INSERT INTO letter_inbox_receipts (user_id, letter_id, created_at, due_date, read_at, completed_at, status)
            SELECT r.recipient_user_id, r.letter_id, l.created_at, l.due_date, min(r.read_at), max(r.completed_at),
                   min(r.status)
            FROM new_rows r JOIN letters_incoming l ON l.id = r.letter_id AND l.id = ANY (ids) AND l.deleted_at IS NULL
            WHERE r.recipient_user_id IS NOT NULL
            GROUP BY r.recipient_user_id, r.letter_id, l.created_at, l.due_date
            RETURNING user_id, read_at, completed_at)
        INSERT INTO letter_inbox_receipt_counts AS c (user_id, receipts, unread, open)
        SELECT user_id, count(*), count(*) FILTER (WHERE read_at IS NULL), count(*) FILTER (WHERE completed_at IS NULL)
        FROM added GROUP BY user_id ORDER BY user_id
        ON CONFLICT (user_id) DO UPDATE
        SET receipts = c.receipts + EXCLUDED.receipts, unread = c.unread + EXCLUDED.unread, open = c.open + EXCLUDED.open;
    ELSIF TG_OP = 'DELETE' THEN
        PERFORM letter_inbox_receipts_refresh(ARRAY(SELECT DISTINCT letter_id FROM old_rows));
    ELSE
        PERFORM letter_inbox_receipts_refresh(ARRAY(SELECT letter_id FROM new_rows UNION SELECT letter_id FROM old_rows));
    END IF;
    RETURN NULL;
END
$$;

-- The letters whose liveness, created_at or due date a statement changed.
CREATE FUNCTION letter_inbox_receipts_sync_letters() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    PERFORM letter_inbox_receipts_refresh(ARRAY(
        SELECT id FROM (SELECT id, deleted_at IS NULL, created_at, due_date FROM new_rows
                        EXCEPT SELECT id, deleted_at IS NULL, created_at, due_date FROM old_rows) changed));
    RETURN NULL;
END
$$;

CREATE TRIGGER letter_inbox_receipts_recipients_insert AFTER INSERT ON letter_incoming_recipients
    REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION letter_inbox_receipts_sync_recipients();
CREATE TRIGGER letter_inbox_receipts_recipients_update AFTER UPDATE ON letter_incoming_recipients
    REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows
    FOR EACH STATEMENT EXECUTE FUNCTION letter_inbox_receipts_sync_recipients();
CREATE TRIGGER letter_inbox_receipts_recipients_delete AFTER DELETE ON letter_incoming_recipients
    REFERENCING OLD TABLE AS old_rows FOR EACH STATEMENT EXECUTE FUNCTION letter_inbox_receipts_sync_recipients();
-- Named to fire after letters_incoming_count_update (triggers fire in name order): a removal then takes
-- the letters' count row before the users' count rows, as registration does, and the two never deadlock.
CREATE TRIGGER letters_incoming_receipts_update AFTER UPDATE ON letters_incoming
    REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows
    FOR EACH STATEMENT EXECUTE FUNCTION letter_inbox_receipts_sync_letters();
CREATE TRIGGER letter_inbox_receipts_recipients_truncate AFTER TRUNCATE ON letter_incoming_recipients
    FOR EACH STATEMENT EXECUTE FUNCTION letter_inbox_receipts_rebuild();
CREATE TRIGGER letter_inbox_receipts_letters_truncate AFTER TRUNCATE ON letters_incoming
    FOR EACH STATEMENT EXECUTE FUNCTION letter_inbox_receipts_rebuild();
CREATE TRIGGER letter_inbox_receipts_truncate AFTER TRUNCATE ON letter_inbox_receipts
    FOR EACH STATEMENT EXECUTE FUNCTION letter_inbox_receipts_rebuild();
CREATE TRIGGER letter_inbox_receipt_counts_truncate AFTER TRUNCATE ON letter_inbox_receipt_counts
    FOR EACH STATEMENT EXECUTE FUNCTION letter_inbox_receipts_rebuild();
CREATE INDEX letter_inbox_receipts_user_id_created_at_idx
    ON letter_inbox_receipts (user_id, created_at DESC, letter_id DESC) INCLUDE (due_date, read_at, completed_at);

-- Per-letter hash chains beside the activity log, and the seals that close periods of them
-- (docs/audit.md describes every encoding).
CREATE TABLE letter_chain (
    letter_kind text        NOT NULL,
    letter_id   uuid        NOT NULL,
    seq         bigint      NOT NULL,
    log_id      uuid,
    log_hash    bytea,
    state_hash  bytea       NOT NULL,
    prev_hash   bytea       NOT NULL,
    row_hash    bytea       NOT NULL,
    recorded_at timestamptz NOT NULL,
    seal_id     bigint,
    PRIMARY KEY (letter_kind, letter_id, seq)
);

-- The seal job finds what no seal covers yet.
CREATE INDEX letter_chain_unsealed_idx ON letter_chain (seal_id) WHERE seal_id IS NULL;
CREATE INDEX letter_chain_recorded_at_idx ON letter_chain (recorded_at);

CREATE TABLE letter_chain_seals (
    id             bigserial   NOT NULL PRIMARY KEY,
    name           text        NOT NULL,
    period_start   timestamptz,
    period_end     timestamptz NOT NULL,
    prev_seal_hash bytea       NOT NULL,
    letters        bigint      NOT NULL,
    seal_hash      bytea       NOT NULL,
    tsa_token      bytea,
    created_at     timestamptz NOT NULL
);

-- What each seal covered: every letter whose chain grew in its period, with its last row then.
CREATE TABLE letter_chain_seal_letters (
    seal_id     bigint NOT NULL,
    letter_kind text   NOT NULL,
    letter_id   uuid   NOT NULL,
    seq         bigint NOT NULL,
    row_hash    bytea  NOT NULL,
    PRIMARY KEY (seal_id, letter_kind, letter_id)
);

CREATE INDEX letter_chain_seal_letters_letter_idx ON letter_chain_seal_letters (letter_kind, letter_id);

-- Outgoing correspondence and case files (db/migrations/0008).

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

-- The events outbox (see db/migrations/0010_events.sql for the cursor's commit order).

CREATE TABLE events (
    id            bigint      NOT NULL GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
    type          text        NOT NULL,
    occurred_at   timestamptz NOT NULL,
    actor_user_id uuid,
    letter_id     uuid,
    data          jsonb       NOT NULL DEFAULT '{}'::jsonb
);
CREATE INDEX events_occurred_at_idx ON events (occurred_at);

CREATE TABLE event_audience (
    user_id  uuid   NOT NULL,
    event_id bigint NOT NULL REFERENCES events (id) ON DELETE CASCADE,
    PRIMARY KEY (user_id, event_id)
);
CREATE INDEX event_audience_event_id_idx ON event_audience (event_id);

-- Tickets of the event stream (a browser's EventSource cannot send a bearer token): single use, short
-- lived, kept only as the SHA-256 of the ticket, and deleted when used; a stream opened with one ends
-- when the token that asked for it expires.
CREATE TABLE event_tickets (
    ticket_hash      text        NOT NULL PRIMARY KEY,
    user_id          uuid        NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    expires_at       timestamptz NOT NULL,
    token_expires_at timestamptz  -- when the token that asked for the ticket expires
);
CREATE INDEX event_tickets_expires_at_idx ON event_tickets (expires_at);

-- Webhooks and the delivery of each event to each of them. The secret is kept sealed with a key of the
-- configuration, never in the clear.
CREATE TABLE webhooks (
    id          uuid        NOT NULL DEFAULT gen_random_uuid() PRIMARY KEY,
    url         text        NOT NULL,
    secret      text        NOT NULL,
    event_types text[]      NOT NULL DEFAULT '{}',
    active      boolean     NOT NULL DEFAULT true,
    created_by  uuid        REFERENCES users (id) ON DELETE SET NULL,
    created_at  timestamptz NOT NULL,
    updated_at  timestamptz NOT NULL
);

CREATE TABLE webhook_deliveries (
    webhook_id      uuid        NOT NULL REFERENCES webhooks (id) ON DELETE CASCADE,
    event_id        bigint      NOT NULL REFERENCES events (id) ON DELETE CASCADE,
    status          text        NOT NULL DEFAULT 'pending',
    attempts        integer     NOT NULL DEFAULT 0,
    next_attempt_at timestamptz NOT NULL,
    claimed_until   timestamptz,
    created_at      timestamptz NOT NULL,
    claimed_by      text,
    PRIMARY KEY (webhook_id, event_id)
);
CREATE INDEX webhook_deliveries_event_id_idx ON webhook_deliveries (event_id);
CREATE INDEX webhook_deliveries_due_idx ON webhook_deliveries (next_attempt_at) WHERE status = 'pending';

CREATE TABLE webhook_delivery_attempts (
    webhook_id      uuid        NOT NULL,
    event_id        bigint      NOT NULL,
    attempt         integer     NOT NULL,
    attempted_at    timestamptz NOT NULL,
    status_code     integer,
    error           text,
    next_attempt_at timestamptz,
    PRIMARY KEY (webhook_id, event_id, attempt),
    FOREIGN KEY (webhook_id, event_id) REFERENCES webhook_deliveries (webhook_id, event_id) ON DELETE CASCADE
);

-- Full-text search over both registers (db/migrations/0014). Letters are written in several languages, so
-- one language-neutral configuration: words as they are, accents folded, no stemming, no stop words.
CREATE EXTENSION IF NOT EXISTS unaccent WITH SCHEMA public;
CREATE TEXT SEARCH CONFIGURATION public.letter_search (COPY = pg_catalog.simple);
ALTER TEXT SEARCH CONFIGURATION public.letter_search
    ALTER MAPPING FOR word, hword, hword_part WITH public.unaccent, pg_catalog.simple;

-- One document per live letter of either register; rows of deleted letters are removed.
CREATE TABLE letter_search_documents (
    letter_kind text        NOT NULL CHECK (letter_kind IN ('incoming', 'outgoing')),
    letter_id   uuid        NOT NULL,
    status      text        NOT NULL,
    letter_date timestamptz,
    created_at  timestamptz,
    document    tsvector    NOT NULL,
    PRIMARY KEY (letter_kind, letter_id)
);
CREATE INDEX letter_search_documents_document_idx ON letter_search_documents USING gin (document);

-- The weighted document: numbers and subject, then the other party, then the description, then the
-- discussions and attachments' text.
CREATE FUNCTION letter_search_vector(heading text, party text, description text, remarks text)
RETURNS tsvector
LANGUAGE sql IMMUTABLE PARALLEL SAFE AS $$
    SELECT setweight(to_tsvector('public.letter_search', coalesce(heading, '')), 'A')
        || setweight(to_tsvector('public.letter_search', coalesce(party, '')), 'B')
        || setweight(to_tsvector('public.letter_search', coalesce(description, '')), 'C')
        || setweight(to_tsvector('public.letter_search', coalesce(remarks, '')), 'D')
$$;

-- Rewrites the documents of these incoming letters from their rows; a deleted letter loses its document.
CREATE FUNCTION letters_incoming_search_refresh(ids uuid[]) RETURNS void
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

CREATE FUNCTION letters_outgoing_search_refresh(ids uuid[]) RETURNS void
LANGUAGE sql AS $$
    DELETE FROM letter_search_documents WHERE letter_kind = 'outgoing' AND letter_id = ANY(ids);
    INSERT INTO letter_search_documents (letter_kind, letter_id, status, letter_date, created_at, document)
    SELECT 'outgoing', o.id, o.status, COALESCE(o.sent_at, o.created_at), o.created_at,
           letter_search_vector(concat_ws(' ', o.letter_number, o.subject), concat_ws(' ', i.name, o.recipient_name),
                                o.description, NULL)
    FROM letters_outgoing o LEFT JOIN institutions i ON i.id = o.recipient_institution_id
    WHERE o.id = ANY(ids) AND o.deleted_at IS NULL;
$$;

-- A new letter's search document (db/migrations/0018) is written straight from the inserted rows, in one statement whose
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

-- Statement triggers: the documents change in the transaction that changes the letter.
CREATE FUNCTION letters_incoming_search_sync() RETURNS trigger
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

CREATE FUNCTION letters_outgoing_search_sync() RETURNS trigger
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
CREATE FUNCTION letter_incoming_discussions_search_sync() RETURNS trigger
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

CREATE TRIGGER letters_incoming_document_insert AFTER INSERT ON letters_incoming
    REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION letters_incoming_document_added();
CREATE TRIGGER letters_incoming_document_update AFTER UPDATE ON letters_incoming
    REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION letters_incoming_search_sync();
CREATE TRIGGER letters_incoming_document_delete AFTER DELETE ON letters_incoming
    REFERENCING OLD TABLE AS old_rows FOR EACH STATEMENT EXECUTE FUNCTION letters_incoming_search_sync();
CREATE TRIGGER letters_outgoing_document_insert AFTER INSERT ON letters_outgoing
    REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION letters_outgoing_document_added();
CREATE TRIGGER letters_outgoing_document_update AFTER UPDATE ON letters_outgoing
    REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION letters_outgoing_search_sync();
CREATE TRIGGER letters_outgoing_document_delete AFTER DELETE ON letters_outgoing
    REFERENCING OLD TABLE AS old_rows FOR EACH STATEMENT EXECUTE FUNCTION letters_outgoing_search_sync();
CREATE TRIGGER letter_incoming_discussions_document_insert AFTER INSERT ON letter_incoming_discussions
    REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION letter_incoming_discussions_search_sync();
CREATE TRIGGER letter_incoming_discussions_document_update AFTER UPDATE ON letter_incoming_discussions
    REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows
    FOR EACH STATEMENT EXECUTE FUNCTION letter_incoming_discussions_search_sync();
CREATE TRIGGER letter_incoming_discussions_document_delete AFTER DELETE ON letter_incoming_discussions
    REFERENCING OLD TABLE AS old_rows FOR EACH STATEMENT EXECUTE FUNCTION letter_incoming_discussions_search_sync();

-- A TRUNCATE of either register or of the documents rebuilds the documents from the live letters.
CREATE FUNCTION letter_search_rebuild() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    DELETE FROM letter_search_documents;
    PERFORM letters_incoming_search_refresh(ARRAY(SELECT id FROM letters_incoming WHERE deleted_at IS NULL));
    PERFORM letters_outgoing_search_refresh(ARRAY(SELECT id FROM letters_outgoing WHERE deleted_at IS NULL));
    RETURN NULL;
END
$$;

CREATE TRIGGER letters_incoming_document_truncate AFTER TRUNCATE ON letters_incoming
    FOR EACH STATEMENT EXECUTE FUNCTION letter_search_rebuild();
CREATE TRIGGER letters_outgoing_document_truncate AFTER TRUNCATE ON letters_outgoing
    FOR EACH STATEMENT EXECUTE FUNCTION letter_search_rebuild();
CREATE TRIGGER letter_search_documents_rebuild AFTER TRUNCATE ON letter_search_documents
    FOR EACH STATEMENT EXECUTE FUNCTION letter_search_rebuild();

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

-- The letters' documents take in their attachments' words. The letters are locked first, in id order
-- (db/migrations/0025): two transactions refreshing one letter's document would otherwise both insert
-- its row, and the second fail on the primary key; this way the second waits, then reads what the first
-- committed.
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


-- Actions on a whole register (an export), which concern no single letter and so stay out of the
-- letters' own logs and chains. Rows are only inserted.
CREATE TABLE register_activity_logs (
    id            uuid        NOT NULL PRIMARY KEY,
    register      text        NOT NULL CHECK (register IN ('incoming', 'outgoing')),
    action_type   text        NOT NULL,
    actor_user_id uuid        REFERENCES users (id) ON DELETE RESTRICT,
    context       jsonb       NOT NULL,
    occurred_at   timestamptz NOT NULL
);
CREATE INDEX register_activity_logs_occurred_at_idx ON register_activity_logs (occurred_at, id);
CREATE INDEX register_activity_logs_actor_user_id_idx ON register_activity_logs (actor_user_id);


-- Migrations this file already contains (admin migrate applies only later ones).

CREATE TABLE schema_migrations (
    version    bigint      NOT NULL PRIMARY KEY,
    name       text        NOT NULL,
    applied_at timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP
);
INSERT INTO schema_migrations (version, name) VALUES
    (1, 'initial'),
    (2, 'register_growth'),
    (3, 'signin_throttle'),
    (4, 'inbox'),
    (5, 'concurrent_indexes'),
    (6, 'disposition_inbox'),
    (7, 'truncate_triggers_signin_attempts'),
    (8, 'outgoing'),
    (9, 'letter_chains'),
    (10, 'events'),
    (12, 'inbox_receipts_index'),
    (13, 'disposition_inbox_removal_race'),
    (14, 'search'),
    (15, 'webhook_delivery_claims'),
    (16, 'attachment_text'),
    (17, 'register_export'),
    (18, 'registration_documents'),
    (19, 'inbox_counts_due_index'),
    (20, 'event_ticket_token_expiry'),
    (21, 'letters_search_days'),
    (22, 'registration_receipts'),
    (23, 'letters_search_due_days'),
    (25, 'search_refresh_lock');

COMMIT;
