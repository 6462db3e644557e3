-- Failed sign-ins, shared by every instance: one row per e-mail address
-- (key "email:" and the SHA-256 of the address as sent, so that guessed
-- addresses are not kept in clear) and one per client address (key "addr:"
-- and the address, or an IPv6 /64). Rows are written on failures only and
-- removed on success (e-mail rows) or once stale.
CREATE TABLE signin_throttle (
    key              text        NOT NULL PRIMARY KEY,
    failures         integer     NOT NULL,
    first_failure_at timestamptz NOT NULL,
    last_failure_at  timestamptz NOT NULL,
    blocked_until    timestamptz
);

CREATE INDEX signin_throttle_last_failure_at_idx ON signin_throttle (last_failure_at);
