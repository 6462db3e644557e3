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

-- The permission to take a register out; granting it stays with the installation's roles.
INSERT INTO permissions (code, description, created_at, updated_at)
VALUES ('register.export', 'Export the letter registers', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)
ON CONFLICT (code) DO NOTHING;
