-- The caller's inbox reads receipts by user, and the department's disposition inbox reads the
-- disposition targets by department.
CREATE INDEX IF NOT EXISTS letter_incoming_recipients_recipient_user_id_letter_id_idx
    ON letter_incoming_recipients (recipient_user_id, letter_id);
CREATE INDEX IF NOT EXISTS letter_incoming_dispositions_department_department_id_idx
    ON letter_incoming_dispositions_department (department_id);
