-- Webhook deliveries are a job queue: a worker claims a due row for a while (claimed_until) under its
-- own name, so that only the claim's holder records the attempt and a claim of a stopped instance expires.
ALTER TABLE webhook_deliveries ADD COLUMN claimed_by text;
