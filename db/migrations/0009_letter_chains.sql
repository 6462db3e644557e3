-- Per-letter hash chains beside the activity log, and the seals that close periods of them
-- (docs/audit.md describes every encoding). admin migrate builds the chains of the letters that exist
-- when it applies this file, in the same transaction, and seals them as "migration".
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

-- The permission of a letter's verification; granting it stays with the installation's roles.
INSERT INTO permissions (code, description, created_at, updated_at)
VALUES ('audit.read', 'Verify letter histories', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)
ON CONFLICT (code) DO NOTHING;
