-- Every statement the record layer builds (internal/repository/record.cpp) from the descriptors in
-- internal/repository/tables.cpp. <condition> and <order> stand for the SQL text a repository
-- passes; values always travel as $n parameters. Written by tests/unit/record_statements_test.cpp
-- (KELVORA_UPDATE_GOLDEN=1 rewrites it).

-- letters_incoming
SELECT "id", "letter_number", "reference_number", "subject", "description", "priority_id", "sender_institution_id", "received_date", "due_date", "status", "created_by", "created_at", "updated_at" FROM "letters_incoming" WHERE <condition> ORDER BY "id" LIMIT 1;
SELECT "id", "letter_number", "reference_number", "subject", "description", "priority_id", "sender_institution_id", "received_date", "due_date", "status", "created_by", "created_at", "updated_at" FROM "letters_incoming" WHERE <condition> ORDER BY <order> LIMIT $2 OFFSET $3;
SELECT "id", "letter_number", "reference_number", "subject", "description", "priority_id", "sender_institution_id", "received_date", "due_date", "status", "created_by", "created_at", "updated_at" FROM "letters_incoming" WHERE "id" = ANY($1);
SELECT count(*) FROM "letters_incoming" WHERE <condition>;
INSERT INTO "letters_incoming" ("id", "letter_number", "reference_number", "subject", "description", "priority_id", "sender_institution_id", "received_date", "due_date", "status", "created_by", "created_at", "updated_at") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13) RETURNING "id", "letter_number", "reference_number", "subject", "description", "priority_id", "sender_institution_id", "received_date", "due_date", "status", "created_by", "created_at", "updated_at";
INSERT INTO "letters_incoming" ("letter_number", "reference_number", "subject", "description", "priority_id", "sender_institution_id", "received_date", "due_date", "status", "created_by", "created_at", "updated_at") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12) RETURNING "id", "letter_number", "reference_number", "subject", "description", "priority_id", "sender_institution_id", "received_date", "due_date", "status", "created_by", "created_at", "updated_at";
UPDATE "letters_incoming" SET "letter_number" = $1, "reference_number" = $2, "subject" = $3, "description" = $4, "priority_id" = $5, "sender_institution_id" = $6, "received_date" = $7, "due_date" = $8, "status" = $9, "created_by" = $10, "created_at" = $11, "updated_at" = $12 WHERE "id" = $13;
DELETE FROM "letters_incoming" WHERE <condition>;

-- letter_incoming_attachments
SELECT "id", "letter_id", "file_url", "file_name", "file_type", "uploaded_by", "uploaded_at" FROM "letter_incoming_attachments" WHERE <condition> ORDER BY "id" LIMIT 1;
SELECT "id", "letter_id", "file_url", "file_name", "file_type", "uploaded_by", "uploaded_at" FROM "letter_incoming_attachments" WHERE <condition> ORDER BY <order> LIMIT $2 OFFSET $3;
SELECT "id", "letter_id", "file_url", "file_name", "file_type", "uploaded_by", "uploaded_at" FROM "letter_incoming_attachments" WHERE "id" = ANY($1);
SELECT count(*) FROM "letter_incoming_attachments" WHERE <condition>;
INSERT INTO "letter_incoming_attachments" ("id", "letter_id", "file_url", "file_name", "file_type", "uploaded_by", "uploaded_at") VALUES ($1, $2, $3, $4, $5, $6, $7) RETURNING "id", "letter_id", "file_url", "file_name", "file_type", "uploaded_by", "uploaded_at";
INSERT INTO "letter_incoming_attachments" ("letter_id", "file_url", "file_name", "file_type", "uploaded_by", "uploaded_at") VALUES ($1, $2, $3, $4, $5, $6) RETURNING "id", "letter_id", "file_url", "file_name", "file_type", "uploaded_by", "uploaded_at";
UPDATE "letter_incoming_attachments" SET "letter_id" = $1, "file_url" = $2, "file_name" = $3, "file_type" = $4, "uploaded_by" = $5, "uploaded_at" = $6 WHERE "id" = $7;
DELETE FROM "letter_incoming_attachments" WHERE <condition>;

-- letter_incoming_recipients
SELECT "id", "letter_id", "recipient_user_id", "recipient_department_id", "status", "read_at", "completed_at", "created_at" FROM "letter_incoming_recipients" WHERE <condition> ORDER BY "id" LIMIT 1;
SELECT "id", "letter_id", "recipient_user_id", "recipient_department_id", "status", "read_at", "completed_at", "created_at" FROM "letter_incoming_recipients" WHERE <condition> ORDER BY <order> LIMIT $2 OFFSET $3;
SELECT "id", "letter_id", "recipient_user_id", "recipient_department_id", "status", "read_at", "completed_at", "created_at" FROM "letter_incoming_recipients" WHERE "id" = ANY($1);
SELECT count(*) FROM "letter_incoming_recipients" WHERE <condition>;
INSERT INTO "letter_incoming_recipients" ("id", "letter_id", "recipient_user_id", "recipient_department_id", "status", "read_at", "completed_at", "created_at") VALUES ($1, $2, $3, $4, $5, $6, $7, $8) RETURNING "id", "letter_id", "recipient_user_id", "recipient_department_id", "status", "read_at", "completed_at", "created_at";
INSERT INTO "letter_incoming_recipients" ("letter_id", "recipient_user_id", "recipient_department_id", "status", "read_at", "completed_at", "created_at") VALUES ($1, $2, $3, $4, $5, $6, $7) RETURNING "id", "letter_id", "recipient_user_id", "recipient_department_id", "status", "read_at", "completed_at", "created_at";
UPDATE "letter_incoming_recipients" SET "letter_id" = $1, "recipient_user_id" = $2, "recipient_department_id" = $3, "status" = $4, "read_at" = $5, "completed_at" = $6, "created_at" = $7 WHERE "id" = $8;
DELETE FROM "letter_incoming_recipients" WHERE <condition>;

-- letter_incoming_activity_logs
SELECT "id", "letter_id", "action_type", "actor_user_id", "actor_department_id", "target_type", "target_id", "from_status", "to_status", "context", "occurred_at" FROM "letter_incoming_activity_logs" WHERE <condition> ORDER BY "id" LIMIT 1;
SELECT "id", "letter_id", "action_type", "actor_user_id", "actor_department_id", "target_type", "target_id", "from_status", "to_status", "context", "occurred_at" FROM "letter_incoming_activity_logs" WHERE <condition> ORDER BY <order> LIMIT $2 OFFSET $3;
SELECT "id", "letter_id", "action_type", "actor_user_id", "actor_department_id", "target_type", "target_id", "from_status", "to_status", "context", "occurred_at" FROM "letter_incoming_activity_logs" WHERE "id" = ANY($1);
SELECT count(*) FROM "letter_incoming_activity_logs" WHERE <condition>;
INSERT INTO "letter_incoming_activity_logs" ("id", "letter_id", "action_type", "actor_user_id", "actor_department_id", "target_type", "target_id", "from_status", "to_status", "context", "occurred_at") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11) RETURNING "id", "letter_id", "action_type", "actor_user_id", "actor_department_id", "target_type", "target_id", "from_status", "to_status", "context", "occurred_at";
UPDATE "letter_incoming_activity_logs" SET "letter_id" = $1, "action_type" = $2, "actor_user_id" = $3, "actor_department_id" = $4, "target_type" = $5, "target_id" = $6, "from_status" = $7, "to_status" = $8, "context" = $9, "occurred_at" = $10 WHERE "id" = $11;
DELETE FROM "letter_incoming_activity_logs" WHERE <condition>;

-- letter_incoming_dispositions
SELECT "id", "letter_id", "department_id", "notes", "read_at", "created_at", "created_by", "updated_at" FROM "letter_incoming_dispositions" WHERE <condition> ORDER BY "id" LIMIT 1;
SELECT "id", "letter_id", "department_id", "notes", "read_at", "created_at", "created_by", "updated_at" FROM "letter_incoming_dispositions" WHERE <condition> ORDER BY <order> LIMIT $2 OFFSET $3;
SELECT "id", "letter_id", "department_id", "notes", "read_at", "created_at", "created_by", "updated_at" FROM "letter_incoming_dispositions" WHERE "id" = ANY($1);
SELECT count(*) FROM "letter_incoming_dispositions" WHERE <condition>;
INSERT INTO "letter_incoming_dispositions" ("id", "letter_id", "department_id", "notes", "read_at", "created_at", "created_by", "updated_at") VALUES ($1, $2, $3, $4, $5, $6, $7, $8) RETURNING "id", "letter_id", "department_id", "notes", "read_at", "created_at", "created_by", "updated_at";
INSERT INTO "letter_incoming_dispositions" ("letter_id", "department_id", "notes", "read_at", "created_at", "created_by", "updated_at") VALUES ($1, $2, $3, $4, $5, $6, $7) RETURNING "id", "letter_id", "department_id", "notes", "read_at", "created_at", "created_by", "updated_at";
UPDATE "letter_incoming_dispositions" SET "letter_id" = $1, "department_id" = $2, "notes" = $3, "read_at" = $4, "created_at" = $5, "created_by" = $6, "updated_at" = $7 WHERE "id" = $8;
DELETE FROM "letter_incoming_dispositions" WHERE <condition>;

-- letter_incoming_dispositions_department
SELECT "id", "letter_incoming_disposition_id", "department_id", "created_at" FROM "letter_incoming_dispositions_department" WHERE <condition> ORDER BY "id" LIMIT 1;
SELECT "id", "letter_incoming_disposition_id", "department_id", "created_at" FROM "letter_incoming_dispositions_department" WHERE <condition> ORDER BY <order> LIMIT $2 OFFSET $3;
SELECT "id", "letter_incoming_disposition_id", "department_id", "created_at" FROM "letter_incoming_dispositions_department" WHERE "id" = ANY($1);
SELECT count(*) FROM "letter_incoming_dispositions_department" WHERE <condition>;
INSERT INTO "letter_incoming_dispositions_department" ("id", "letter_incoming_disposition_id", "department_id", "created_at") VALUES ($1, $2, $3, $4) RETURNING "id", "letter_incoming_disposition_id", "department_id", "created_at";
INSERT INTO "letter_incoming_dispositions_department" ("letter_incoming_disposition_id", "department_id", "created_at") VALUES ($1, $2, $3) RETURNING "id", "letter_incoming_disposition_id", "department_id", "created_at";
UPDATE "letter_incoming_dispositions_department" SET "letter_incoming_disposition_id" = $1, "department_id" = $2, "created_at" = $3 WHERE "id" = $4;
DELETE FROM "letter_incoming_dispositions_department" WHERE <condition>;

-- letter_disposition_actions
SELECT "id", "disposition_id", "action_id", "note", "created_by", "created_at" FROM "letter_disposition_actions" WHERE <condition> ORDER BY "id" LIMIT 1;
SELECT "id", "disposition_id", "action_id", "note", "created_by", "created_at" FROM "letter_disposition_actions" WHERE <condition> ORDER BY <order> LIMIT $2 OFFSET $3;
SELECT "id", "disposition_id", "action_id", "note", "created_by", "created_at" FROM "letter_disposition_actions" WHERE "id" = ANY($1);
SELECT count(*) FROM "letter_disposition_actions" WHERE <condition>;
INSERT INTO "letter_disposition_actions" ("id", "disposition_id", "action_id", "note", "created_by", "created_at") VALUES ($1, $2, $3, $4, $5, $6) RETURNING "id", "disposition_id", "action_id", "note", "created_by", "created_at";
INSERT INTO "letter_disposition_actions" ("disposition_id", "action_id", "note", "created_by", "created_at") VALUES ($1, $2, $3, $4, $5) RETURNING "id", "disposition_id", "action_id", "note", "created_by", "created_at";
UPDATE "letter_disposition_actions" SET "disposition_id" = $1, "action_id" = $2, "note" = $3, "created_by" = $4, "created_at" = $5 WHERE "id" = $6;
DELETE FROM "letter_disposition_actions" WHERE <condition>;

-- disposition_notes
SELECT "id", "disposition_id", "user_id", "note", "created_at" FROM "disposition_notes" WHERE <condition> ORDER BY "id" LIMIT 1;
SELECT "id", "disposition_id", "user_id", "note", "created_at" FROM "disposition_notes" WHERE <condition> ORDER BY <order> LIMIT $2 OFFSET $3;
SELECT "id", "disposition_id", "user_id", "note", "created_at" FROM "disposition_notes" WHERE "id" = ANY($1);
SELECT count(*) FROM "disposition_notes" WHERE <condition>;
INSERT INTO "disposition_notes" ("id", "disposition_id", "user_id", "note", "created_at") VALUES ($1, $2, $3, $4, $5) RETURNING "id", "disposition_id", "user_id", "note", "created_at";
INSERT INTO "disposition_notes" ("disposition_id", "user_id", "note", "created_at") VALUES ($1, $2, $3, $4) RETURNING "id", "disposition_id", "user_id", "note", "created_at";
UPDATE "disposition_notes" SET "disposition_id" = $1, "user_id" = $2, "note" = $3, "created_at" = $4 WHERE "id" = $5;
DELETE FROM "disposition_notes" WHERE <condition>;

-- letter_incoming_discussions
SELECT "id", "letter_id", "parent_id", "user_id", "message", "mentions", "created_at", "updated_at", "edited_at" FROM "letter_incoming_discussions" WHERE <condition> ORDER BY "id" LIMIT 1;
SELECT "id", "letter_id", "parent_id", "user_id", "message", "mentions", "created_at", "updated_at", "edited_at" FROM "letter_incoming_discussions" WHERE <condition> ORDER BY <order> LIMIT $2 OFFSET $3;
SELECT "id", "letter_id", "parent_id", "user_id", "message", "mentions", "created_at", "updated_at", "edited_at" FROM "letter_incoming_discussions" WHERE "id" = ANY($1);
SELECT count(*) FROM "letter_incoming_discussions" WHERE <condition>;
INSERT INTO "letter_incoming_discussions" ("id", "letter_id", "parent_id", "user_id", "message", "mentions", "created_at", "updated_at", "edited_at") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) RETURNING "id", "letter_id", "parent_id", "user_id", "message", "mentions", "created_at", "updated_at", "edited_at";
UPDATE "letter_incoming_discussions" SET "letter_id" = $1, "parent_id" = $2, "user_id" = $3, "message" = $4, "mentions" = $5, "created_at" = $6, "updated_at" = $7, "edited_at" = $8 WHERE "id" = $9;
DELETE FROM "letter_incoming_discussions" WHERE <condition>;

-- app_settings
SELECT "key", "value", "created_at", "updated_at" FROM "app_settings" WHERE <condition> ORDER BY "key" LIMIT 1;
SELECT "key", "value", "created_at", "updated_at" FROM "app_settings" WHERE <condition> ORDER BY <order> LIMIT $2 OFFSET $3;
SELECT "key", "value", "created_at", "updated_at" FROM "app_settings" WHERE "key" = ANY($1);
SELECT count(*) FROM "app_settings" WHERE <condition>;
INSERT INTO "app_settings" ("key", "value", "created_at", "updated_at") VALUES ($1, $2, $3, $4) RETURNING "key", "value", "created_at", "updated_at";
INSERT INTO "app_settings" ("key", "value") VALUES ($1, $2) RETURNING "key", "value", "created_at", "updated_at";
UPDATE "app_settings" SET "value" = $1, "created_at" = $2, "updated_at" = $3 WHERE "key" = $4;
DELETE FROM "app_settings" WHERE <condition>;

-- letters_outgoing
SELECT "id", "letter_number", "subject", "description", "recipient_institution_id", "recipient_name", "recipient_address", "priority_id", "department_id", "status", "created_by", "approved_by", "approved_at", "sent_at", "sent_via", "cancel_reason", "created_at", "updated_at" FROM "letters_outgoing" WHERE <condition> ORDER BY "id" LIMIT 1;
SELECT "id", "letter_number", "subject", "description", "recipient_institution_id", "recipient_name", "recipient_address", "priority_id", "department_id", "status", "created_by", "approved_by", "approved_at", "sent_at", "sent_via", "cancel_reason", "created_at", "updated_at" FROM "letters_outgoing" WHERE <condition> ORDER BY <order> LIMIT $2 OFFSET $3;
SELECT "id", "letter_number", "subject", "description", "recipient_institution_id", "recipient_name", "recipient_address", "priority_id", "department_id", "status", "created_by", "approved_by", "approved_at", "sent_at", "sent_via", "cancel_reason", "created_at", "updated_at" FROM "letters_outgoing" WHERE "id" = ANY($1);
SELECT count(*) FROM "letters_outgoing" WHERE <condition>;
INSERT INTO "letters_outgoing" ("id", "letter_number", "subject", "description", "recipient_institution_id", "recipient_name", "recipient_address", "priority_id", "department_id", "status", "created_by", "approved_by", "approved_at", "sent_at", "sent_via", "cancel_reason", "created_at", "updated_at") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18) RETURNING "id", "letter_number", "subject", "description", "recipient_institution_id", "recipient_name", "recipient_address", "priority_id", "department_id", "status", "created_by", "approved_by", "approved_at", "sent_at", "sent_via", "cancel_reason", "created_at", "updated_at";
INSERT INTO "letters_outgoing" ("letter_number", "subject", "description", "recipient_institution_id", "recipient_name", "recipient_address", "priority_id", "department_id", "status", "created_by", "approved_by", "approved_at", "sent_at", "sent_via", "cancel_reason", "created_at", "updated_at") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17) RETURNING "id", "letter_number", "subject", "description", "recipient_institution_id", "recipient_name", "recipient_address", "priority_id", "department_id", "status", "created_by", "approved_by", "approved_at", "sent_at", "sent_via", "cancel_reason", "created_at", "updated_at";
UPDATE "letters_outgoing" SET "letter_number" = $1, "subject" = $2, "description" = $3, "recipient_institution_id" = $4, "recipient_name" = $5, "recipient_address" = $6, "priority_id" = $7, "department_id" = $8, "status" = $9, "created_by" = $10, "approved_by" = $11, "approved_at" = $12, "sent_at" = $13, "sent_via" = $14, "cancel_reason" = $15, "created_at" = $16, "updated_at" = $17 WHERE "id" = $18;
DELETE FROM "letters_outgoing" WHERE <condition>;

-- letter_outgoing_attachments
SELECT "id", "letter_id", "file_url", "file_name", "file_type", "uploaded_by", "uploaded_at" FROM "letter_outgoing_attachments" WHERE <condition> ORDER BY "id" LIMIT 1;
SELECT "id", "letter_id", "file_url", "file_name", "file_type", "uploaded_by", "uploaded_at" FROM "letter_outgoing_attachments" WHERE <condition> ORDER BY <order> LIMIT $2 OFFSET $3;
SELECT "id", "letter_id", "file_url", "file_name", "file_type", "uploaded_by", "uploaded_at" FROM "letter_outgoing_attachments" WHERE "id" = ANY($1);
SELECT count(*) FROM "letter_outgoing_attachments" WHERE <condition>;
INSERT INTO "letter_outgoing_attachments" ("id", "letter_id", "file_url", "file_name", "file_type", "uploaded_by", "uploaded_at") VALUES ($1, $2, $3, $4, $5, $6, $7) RETURNING "id", "letter_id", "file_url", "file_name", "file_type", "uploaded_by", "uploaded_at";
INSERT INTO "letter_outgoing_attachments" ("letter_id", "file_url", "file_name", "file_type", "uploaded_by", "uploaded_at") VALUES ($1, $2, $3, $4, $5, $6) RETURNING "id", "letter_id", "file_url", "file_name", "file_type", "uploaded_by", "uploaded_at";
UPDATE "letter_outgoing_attachments" SET "letter_id" = $1, "file_url" = $2, "file_name" = $3, "file_type" = $4, "uploaded_by" = $5, "uploaded_at" = $6 WHERE "id" = $7;
DELETE FROM "letter_outgoing_attachments" WHERE <condition>;

-- letter_outgoing_activity_logs
SELECT "id", "letter_id", "action_type", "actor_user_id", "actor_department_id", "target_type", "target_id", "from_status", "to_status", "context", "occurred_at" FROM "letter_outgoing_activity_logs" WHERE <condition> ORDER BY "id" LIMIT 1;
SELECT "id", "letter_id", "action_type", "actor_user_id", "actor_department_id", "target_type", "target_id", "from_status", "to_status", "context", "occurred_at" FROM "letter_outgoing_activity_logs" WHERE <condition> ORDER BY <order> LIMIT $2 OFFSET $3;
SELECT "id", "letter_id", "action_type", "actor_user_id", "actor_department_id", "target_type", "target_id", "from_status", "to_status", "context", "occurred_at" FROM "letter_outgoing_activity_logs" WHERE "id" = ANY($1);
SELECT count(*) FROM "letter_outgoing_activity_logs" WHERE <condition>;
INSERT INTO "letter_outgoing_activity_logs" ("id", "letter_id", "action_type", "actor_user_id", "actor_department_id", "target_type", "target_id", "from_status", "to_status", "context", "occurred_at") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11) RETURNING "id", "letter_id", "action_type", "actor_user_id", "actor_department_id", "target_type", "target_id", "from_status", "to_status", "context", "occurred_at";
UPDATE "letter_outgoing_activity_logs" SET "letter_id" = $1, "action_type" = $2, "actor_user_id" = $3, "actor_department_id" = $4, "target_type" = $5, "target_id" = $6, "from_status" = $7, "to_status" = $8, "context" = $9, "occurred_at" = $10 WHERE "id" = $11;
DELETE FROM "letter_outgoing_activity_logs" WHERE <condition>;

-- register_activity_logs
SELECT "id", "register", "action_type", "actor_user_id", "context", "occurred_at" FROM "register_activity_logs" WHERE <condition> ORDER BY "id" LIMIT 1;
SELECT "id", "register", "action_type", "actor_user_id", "context", "occurred_at" FROM "register_activity_logs" WHERE <condition> ORDER BY <order> LIMIT $2 OFFSET $3;
SELECT "id", "register", "action_type", "actor_user_id", "context", "occurred_at" FROM "register_activity_logs" WHERE "id" = ANY($1);
SELECT count(*) FROM "register_activity_logs" WHERE <condition>;
INSERT INTO "register_activity_logs" ("id", "register", "action_type", "actor_user_id", "context", "occurred_at") VALUES ($1, $2, $3, $4, $5, $6) RETURNING "id", "register", "action_type", "actor_user_id", "context", "occurred_at";
UPDATE "register_activity_logs" SET "register" = $1, "action_type" = $2, "actor_user_id" = $3, "context" = $4, "occurred_at" = $5 WHERE "id" = $6;
DELETE FROM "register_activity_logs" WHERE <condition>;

-- letter_replies
SELECT "outgoing_letter_id", "incoming_letter_id", "created_at" FROM "letter_replies" WHERE <condition> ORDER BY "outgoing_letter_id", "incoming_letter_id" LIMIT 1;
SELECT "outgoing_letter_id", "incoming_letter_id", "created_at" FROM "letter_replies" WHERE <condition> ORDER BY <order> LIMIT $2 OFFSET $3;
SELECT "outgoing_letter_id", "incoming_letter_id", "created_at" FROM "letter_replies" WHERE "outgoing_letter_id" = ANY($1);
SELECT count(*) FROM "letter_replies" WHERE <condition>;
INSERT INTO "letter_replies" ("outgoing_letter_id", "incoming_letter_id", "created_at") VALUES ($1, $2, $3) RETURNING "outgoing_letter_id", "incoming_letter_id", "created_at";
UPDATE "letter_replies" SET "created_at" = $1 WHERE "outgoing_letter_id" = $2 AND "incoming_letter_id" = $3;
DELETE FROM "letter_replies" WHERE <condition>;

-- case_files
SELECT "id", "code", "title", "description", "department_id", "status", "created_by", "created_at", "updated_at", "closed_at" FROM "case_files" WHERE <condition> ORDER BY "id" LIMIT 1;
SELECT "id", "code", "title", "description", "department_id", "status", "created_by", "created_at", "updated_at", "closed_at" FROM "case_files" WHERE <condition> ORDER BY <order> LIMIT $2 OFFSET $3;
SELECT "id", "code", "title", "description", "department_id", "status", "created_by", "created_at", "updated_at", "closed_at" FROM "case_files" WHERE "id" = ANY($1);
SELECT count(*) FROM "case_files" WHERE <condition>;
INSERT INTO "case_files" ("id", "code", "title", "description", "department_id", "status", "created_by", "created_at", "updated_at", "closed_at") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10) RETURNING "id", "code", "title", "description", "department_id", "status", "created_by", "created_at", "updated_at", "closed_at";
INSERT INTO "case_files" ("code", "title", "description", "department_id", "status", "created_by", "created_at", "updated_at", "closed_at") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) RETURNING "id", "code", "title", "description", "department_id", "status", "created_by", "created_at", "updated_at", "closed_at";
UPDATE "case_files" SET "code" = $1, "title" = $2, "description" = $3, "department_id" = $4, "status" = $5, "created_by" = $6, "created_at" = $7, "updated_at" = $8, "closed_at" = $9 WHERE "id" = $10;
DELETE FROM "case_files" WHERE <condition>;

-- case_file_letters
SELECT "case_file_id", "letter_kind", "letter_id", "added_by", "added_at" FROM "case_file_letters" WHERE <condition> ORDER BY "case_file_id", "letter_kind", "letter_id" LIMIT 1;
SELECT "case_file_id", "letter_kind", "letter_id", "added_by", "added_at" FROM "case_file_letters" WHERE <condition> ORDER BY <order> LIMIT $2 OFFSET $3;
SELECT "case_file_id", "letter_kind", "letter_id", "added_by", "added_at" FROM "case_file_letters" WHERE "case_file_id" = ANY($1);
SELECT count(*) FROM "case_file_letters" WHERE <condition>;
INSERT INTO "case_file_letters" ("case_file_id", "letter_kind", "letter_id", "added_by", "added_at") VALUES ($1, $2, $3, $4, $5) RETURNING "case_file_id", "letter_kind", "letter_id", "added_by", "added_at";
UPDATE "case_file_letters" SET "added_by" = $1, "added_at" = $2 WHERE "case_file_id" = $3 AND "letter_kind" = $4 AND "letter_id" = $5;
DELETE FROM "case_file_letters" WHERE <condition>;

-- departments
SELECT "id", "name", "code", "path", "created_at", "updated_at" FROM "departments" WHERE <condition> ORDER BY "id" LIMIT 1;
SELECT "id", "name", "code", "path", "created_at", "updated_at" FROM "departments" WHERE <condition> ORDER BY <order> LIMIT $2 OFFSET $3;
SELECT "id", "name", "code", "path", "created_at", "updated_at" FROM "departments" WHERE "id" = ANY($1);
SELECT count(*) FROM "departments" WHERE <condition>;
INSERT INTO "departments" ("id", "name", "code", "path", "created_at", "updated_at") VALUES ($1, $2, $3, $4, $5, $6) RETURNING "id", "name", "code", "path", "created_at", "updated_at";
INSERT INTO "departments" ("name", "code", "path", "created_at", "updated_at") VALUES ($1, $2, $3, $4, $5) RETURNING "id", "name", "code", "path", "created_at", "updated_at";
UPDATE "departments" SET "name" = $1, "code" = $2, "path" = $3, "created_at" = $4, "updated_at" = $5 WHERE "id" = $6;
DELETE FROM "departments" WHERE <condition>;

-- disposition_routes
SELECT "id", "from_department_id", "to_department_id", "is_active", "allowed_actions", "created_at", "updated_at" FROM "disposition_routes" WHERE <condition> ORDER BY "id" LIMIT 1;
SELECT "id", "from_department_id", "to_department_id", "is_active", "allowed_actions", "created_at", "updated_at" FROM "disposition_routes" WHERE <condition> ORDER BY <order> LIMIT $2 OFFSET $3;
SELECT "id", "from_department_id", "to_department_id", "is_active", "allowed_actions", "created_at", "updated_at" FROM "disposition_routes" WHERE "id" = ANY($1);
SELECT count(*) FROM "disposition_routes" WHERE <condition>;
INSERT INTO "disposition_routes" ("id", "from_department_id", "to_department_id", "is_active", "allowed_actions", "created_at", "updated_at") VALUES ($1, $2, $3, $4, $5, $6, $7) RETURNING "id", "from_department_id", "to_department_id", "is_active", "allowed_actions", "created_at", "updated_at";
INSERT INTO "disposition_routes" ("from_department_id", "to_department_id", "allowed_actions", "created_at", "updated_at") VALUES ($1, $2, $3, $4, $5) RETURNING "id", "from_department_id", "to_department_id", "is_active", "allowed_actions", "created_at", "updated_at";
UPDATE "disposition_routes" SET "from_department_id" = $1, "to_department_id" = $2, "is_active" = $3, "allowed_actions" = $4, "created_at" = $5, "updated_at" = $6 WHERE "id" = $7;
DELETE FROM "disposition_routes" WHERE <condition>;

-- disposition_actions
SELECT "id", "code", "label", "description", "requires_note", "group_name", "sort_order", "is_active", "created_at", "updated_at" FROM "disposition_actions" WHERE <condition> ORDER BY "id" LIMIT 1;
SELECT "id", "code", "label", "description", "requires_note", "group_name", "sort_order", "is_active", "created_at", "updated_at" FROM "disposition_actions" WHERE <condition> ORDER BY <order> LIMIT $2 OFFSET $3;
SELECT "id", "code", "label", "description", "requires_note", "group_name", "sort_order", "is_active", "created_at", "updated_at" FROM "disposition_actions" WHERE "id" = ANY($1);
SELECT count(*) FROM "disposition_actions" WHERE <condition>;
INSERT INTO "disposition_actions" ("id", "code", "label", "description", "requires_note", "group_name", "sort_order", "is_active", "created_at", "updated_at") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10) RETURNING "id", "code", "label", "description", "requires_note", "group_name", "sort_order", "is_active", "created_at", "updated_at";
INSERT INTO "disposition_actions" ("code", "label", "description", "requires_note", "group_name", "sort_order", "is_active", "created_at", "updated_at") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) RETURNING "id", "code", "label", "description", "requires_note", "group_name", "sort_order", "is_active", "created_at", "updated_at";
UPDATE "disposition_actions" SET "code" = $1, "label" = $2, "description" = $3, "requires_note" = $4, "group_name" = $5, "sort_order" = $6, "is_active" = $7, "created_at" = $8, "updated_at" = $9 WHERE "id" = $10;
DELETE FROM "disposition_actions" WHERE <condition>;

-- priorities
SELECT "id", "name", "level", "created_at", "updated_at" FROM "priorities" WHERE <condition> ORDER BY "id" LIMIT 1;
SELECT "id", "name", "level", "created_at", "updated_at" FROM "priorities" WHERE <condition> ORDER BY <order> LIMIT $2 OFFSET $3;
SELECT "id", "name", "level", "created_at", "updated_at" FROM "priorities" WHERE "id" = ANY($1);
SELECT count(*) FROM "priorities" WHERE <condition>;
INSERT INTO "priorities" ("id", "name", "level", "created_at", "updated_at") VALUES ($1, $2, $3, $4, $5) RETURNING "id", "name", "level", "created_at", "updated_at";
INSERT INTO "priorities" ("name", "level", "created_at", "updated_at") VALUES ($1, $2, $3, $4) RETURNING "id", "name", "level", "created_at", "updated_at";
UPDATE "priorities" SET "name" = $1, "level" = $2, "created_at" = $3, "updated_at" = $4 WHERE "id" = $5;
DELETE FROM "priorities" WHERE <condition>;

-- institutions
SELECT "id", "name", "type", "address", "contact_person", "phone", "email", "created_at", "updated_at" FROM "institutions" WHERE <condition> ORDER BY "id" LIMIT 1;
SELECT "id", "name", "type", "address", "contact_person", "phone", "email", "created_at", "updated_at" FROM "institutions" WHERE <condition> ORDER BY <order> LIMIT $2 OFFSET $3;
SELECT "id", "name", "type", "address", "contact_person", "phone", "email", "created_at", "updated_at" FROM "institutions" WHERE "id" = ANY($1);
SELECT count(*) FROM "institutions" WHERE <condition>;
INSERT INTO "institutions" ("id", "name", "type", "address", "contact_person", "phone", "email", "created_at", "updated_at") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) RETURNING "id", "name", "type", "address", "contact_person", "phone", "email", "created_at", "updated_at";
INSERT INTO "institutions" ("name", "type", "address", "contact_person", "phone", "email", "created_at", "updated_at") VALUES ($1, $2, $3, $4, $5, $6, $7, $8) RETURNING "id", "name", "type", "address", "contact_person", "phone", "email", "created_at", "updated_at";
UPDATE "institutions" SET "name" = $1, "type" = $2, "address" = $3, "contact_person" = $4, "phone" = $5, "email" = $6, "created_at" = $7, "updated_at" = $8 WHERE "id" = $9;
DELETE FROM "institutions" WHERE <condition>;

-- labels
SELECT "id", "name", "color", "created_at", "updated_at" FROM "labels" WHERE <condition> ORDER BY "id" LIMIT 1;
SELECT "id", "name", "color", "created_at", "updated_at" FROM "labels" WHERE <condition> ORDER BY <order> LIMIT $2 OFFSET $3;
SELECT "id", "name", "color", "created_at", "updated_at" FROM "labels" WHERE "id" = ANY($1);
SELECT count(*) FROM "labels" WHERE <condition>;
INSERT INTO "labels" ("id", "name", "color", "created_at", "updated_at") VALUES ($1, $2, $3, $4, $5) RETURNING "id", "name", "color", "created_at", "updated_at";
INSERT INTO "labels" ("name", "color", "created_at", "updated_at") VALUES ($1, $2, $3, $4) RETURNING "id", "name", "color", "created_at", "updated_at";
UPDATE "labels" SET "name" = $1, "color" = $2, "created_at" = $3, "updated_at" = $4 WHERE "id" = $5;
DELETE FROM "labels" WHERE <condition>;

-- users
SELECT "id", "name", "email", "password_hash", "is_active", "created_at", "updated_at" FROM "users" WHERE <condition> ORDER BY "id" LIMIT 1;
SELECT "id", "name", "email", "password_hash", "is_active", "created_at", "updated_at" FROM "users" WHERE <condition> ORDER BY <order> LIMIT $2 OFFSET $3;
SELECT "id", "name", "email", "password_hash", "is_active", "created_at", "updated_at" FROM "users" WHERE "id" = ANY($1);
SELECT count(*) FROM "users" WHERE <condition>;
INSERT INTO "users" ("id", "name", "email", "password_hash", "is_active", "created_at", "updated_at") VALUES ($1, $2, $3, $4, $5, $6, $7) RETURNING "id", "name", "email", "password_hash", "is_active", "created_at", "updated_at";
UPDATE "users" SET "name" = $1, "email" = $2, "password_hash" = $3, "is_active" = $4, "created_at" = $5, "updated_at" = $6 WHERE "id" = $7;
DELETE FROM "users" WHERE <condition>;

-- user_profiles
SELECT "user_id", "full_name", "display_name", "phone", "avatar_url", "job_title", "employee_no", "bio", "timezone", "locale", "preferences", "notification_prefs", "last_seen_at", "created_at", "updated_at" FROM "user_profiles" WHERE <condition> ORDER BY "user_id" LIMIT 1;
SELECT "user_id", "full_name", "display_name", "phone", "avatar_url", "job_title", "employee_no", "bio", "timezone", "locale", "preferences", "notification_prefs", "last_seen_at", "created_at", "updated_at" FROM "user_profiles" WHERE <condition> ORDER BY <order> LIMIT $2 OFFSET $3;
SELECT "user_id", "full_name", "display_name", "phone", "avatar_url", "job_title", "employee_no", "bio", "timezone", "locale", "preferences", "notification_prefs", "last_seen_at", "created_at", "updated_at" FROM "user_profiles" WHERE "user_id" = ANY($1);
SELECT count(*) FROM "user_profiles" WHERE <condition>;
INSERT INTO "user_profiles" ("user_id", "full_name", "display_name", "phone", "avatar_url", "job_title", "employee_no", "bio", "timezone", "locale", "preferences", "notification_prefs", "last_seen_at", "created_at", "updated_at") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15) RETURNING "user_id", "full_name", "display_name", "phone", "avatar_url", "job_title", "employee_no", "bio", "timezone", "locale", "preferences", "notification_prefs", "last_seen_at", "created_at", "updated_at";
INSERT INTO "user_profiles" ("user_id", "full_name", "display_name", "phone", "avatar_url", "job_title", "employee_no", "bio", "last_seen_at", "created_at", "updated_at") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11) RETURNING "user_id", "full_name", "display_name", "phone", "avatar_url", "job_title", "employee_no", "bio", "timezone", "locale", "preferences", "notification_prefs", "last_seen_at", "created_at", "updated_at";
UPDATE "user_profiles" SET "full_name" = $1, "display_name" = $2, "phone" = $3, "avatar_url" = $4, "job_title" = $5, "employee_no" = $6, "bio" = $7, "timezone" = $8, "locale" = $9, "preferences" = $10, "notification_prefs" = $11, "last_seen_at" = $12, "created_at" = $13, "updated_at" = $14 WHERE "user_id" = $15;
DELETE FROM "user_profiles" WHERE <condition>;

-- titles
SELECT "id", "name", "code", "description", "created_at", "updated_at" FROM "titles" WHERE <condition> ORDER BY "id" LIMIT 1;
SELECT "id", "name", "code", "description", "created_at", "updated_at" FROM "titles" WHERE <condition> ORDER BY <order> LIMIT $2 OFFSET $3;
SELECT "id", "name", "code", "description", "created_at", "updated_at" FROM "titles" WHERE "id" = ANY($1);
SELECT count(*) FROM "titles" WHERE <condition>;
INSERT INTO "titles" ("id", "name", "code", "description", "created_at", "updated_at") VALUES ($1, $2, $3, $4, $5, $6) RETURNING "id", "name", "code", "description", "created_at", "updated_at";
INSERT INTO "titles" ("name", "code", "description", "created_at", "updated_at") VALUES ($1, $2, $3, $4, $5) RETURNING "id", "name", "code", "description", "created_at", "updated_at";
UPDATE "titles" SET "name" = $1, "code" = $2, "description" = $3, "created_at" = $4, "updated_at" = $5 WHERE "id" = $6;
DELETE FROM "titles" WHERE <condition>;

-- roles
SELECT "id", "name", "code", "description", "created_at", "updated_at" FROM "roles" WHERE <condition> ORDER BY "id" LIMIT 1;
SELECT "id", "name", "code", "description", "created_at", "updated_at" FROM "roles" WHERE <condition> ORDER BY <order> LIMIT $2 OFFSET $3;
SELECT "id", "name", "code", "description", "created_at", "updated_at" FROM "roles" WHERE "id" = ANY($1);
SELECT count(*) FROM "roles" WHERE <condition>;
INSERT INTO "roles" ("id", "name", "code", "description", "created_at", "updated_at") VALUES ($1, $2, $3, $4, $5, $6) RETURNING "id", "name", "code", "description", "created_at", "updated_at";
INSERT INTO "roles" ("name", "code", "description", "created_at", "updated_at") VALUES ($1, $2, $3, $4, $5) RETURNING "id", "name", "code", "description", "created_at", "updated_at";
UPDATE "roles" SET "name" = $1, "code" = $2, "description" = $3, "created_at" = $4, "updated_at" = $5 WHERE "id" = $6;
DELETE FROM "roles" WHERE <condition>;

-- permissions
SELECT "id", "code", "description", "created_at", "updated_at" FROM "permissions" WHERE <condition> ORDER BY "id" LIMIT 1;
SELECT "id", "code", "description", "created_at", "updated_at" FROM "permissions" WHERE <condition> ORDER BY <order> LIMIT $2 OFFSET $3;
SELECT "id", "code", "description", "created_at", "updated_at" FROM "permissions" WHERE "id" = ANY($1);
SELECT count(*) FROM "permissions" WHERE <condition>;
INSERT INTO "permissions" ("id", "code", "description", "created_at", "updated_at") VALUES ($1, $2, $3, $4, $5) RETURNING "id", "code", "description", "created_at", "updated_at";
INSERT INTO "permissions" ("code", "description", "created_at", "updated_at") VALUES ($1, $2, $3, $4) RETURNING "id", "code", "description", "created_at", "updated_at";
UPDATE "permissions" SET "code" = $1, "description" = $2, "created_at" = $3, "updated_at" = $4 WHERE "id" = $5;
DELETE FROM "permissions" WHERE <condition>;

-- role_permissions
SELECT "role_id", "permission_id" FROM "role_permissions" WHERE <condition> ORDER BY "role_id", "permission_id" LIMIT 1;
SELECT "role_id", "permission_id" FROM "role_permissions" WHERE <condition> ORDER BY <order> LIMIT $2 OFFSET $3;
SELECT "role_id", "permission_id" FROM "role_permissions" WHERE "role_id" = ANY($1);
SELECT count(*) FROM "role_permissions" WHERE <condition>;
INSERT INTO "role_permissions" ("role_id", "permission_id") VALUES ($1, $2) RETURNING "role_id", "permission_id";
DELETE FROM "role_permissions" WHERE <condition>;

-- vote_events
SELECT "id", "title", "description", "start_date", "end_date", "is_active", "created_at", "updated_at" FROM "vote_events" WHERE <condition> ORDER BY "id" LIMIT 1;
SELECT "id", "title", "description", "start_date", "end_date", "is_active", "created_at", "updated_at" FROM "vote_events" WHERE <condition> ORDER BY <order> LIMIT $2 OFFSET $3;
SELECT "id", "title", "description", "start_date", "end_date", "is_active", "created_at", "updated_at" FROM "vote_events" WHERE "id" = ANY($1);
SELECT count(*) FROM "vote_events" WHERE <condition>;
INSERT INTO "vote_events" ("id", "title", "description", "start_date", "end_date", "is_active", "created_at", "updated_at") VALUES ($1, $2, $3, $4, $5, $6, $7, $8) RETURNING "id", "title", "description", "start_date", "end_date", "is_active", "created_at", "updated_at";
UPDATE "vote_events" SET "title" = $1, "description" = $2, "start_date" = $3, "end_date" = $4, "is_active" = $5, "created_at" = $6, "updated_at" = $7 WHERE "id" = $8;
DELETE FROM "vote_events" WHERE <condition>;

-- candidates
SELECT "id", "vote_event_id", "name", "image_url", "description", "created_at", "updated_at" FROM "candidates" WHERE <condition> ORDER BY "id" LIMIT 1;
SELECT "id", "vote_event_id", "name", "image_url", "description", "created_at", "updated_at" FROM "candidates" WHERE <condition> ORDER BY <order> LIMIT $2 OFFSET $3;
SELECT "id", "vote_event_id", "name", "image_url", "description", "created_at", "updated_at" FROM "candidates" WHERE "id" = ANY($1);
SELECT count(*) FROM "candidates" WHERE <condition>;
INSERT INTO "candidates" ("id", "vote_event_id", "name", "image_url", "description", "created_at", "updated_at") VALUES ($1, $2, $3, $4, $5, $6, $7) RETURNING "id", "vote_event_id", "name", "image_url", "description", "created_at", "updated_at";
UPDATE "candidates" SET "vote_event_id" = $1, "name" = $2, "image_url" = $3, "description" = $4, "created_at" = $5, "updated_at" = $6 WHERE "id" = $7;
DELETE FROM "candidates" WHERE <condition>;

-- votes
SELECT "id", "vote_event_id", "candidate_id", "user_id", "created_at" FROM "votes" WHERE <condition> ORDER BY "id" LIMIT 1;
SELECT "id", "vote_event_id", "candidate_id", "user_id", "created_at" FROM "votes" WHERE <condition> ORDER BY <order> LIMIT $2 OFFSET $3;
SELECT "id", "vote_event_id", "candidate_id", "user_id", "created_at" FROM "votes" WHERE "id" = ANY($1);
SELECT count(*) FROM "votes" WHERE <condition>;
INSERT INTO "votes" ("id", "vote_event_id", "candidate_id", "user_id", "created_at") VALUES ($1, $2, $3, $4, $5) RETURNING "id", "vote_event_id", "candidate_id", "user_id", "created_at";
UPDATE "votes" SET "vote_event_id" = $1, "candidate_id" = $2, "user_id" = $3, "created_at" = $4 WHERE "id" = $5;
DELETE FROM "votes" WHERE <condition>;
