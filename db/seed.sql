-- Demo data for local development runs. Never load this into a shared or
-- production database: the two demo accounts have well-known passwords.
--
--   admin@kelvora.local / kelvora-admin   (role admin, holds user.read, rbac.manage,
--                                            letter.outgoing.approve and case_file.manage)
--   staff@kelvora.local / kelvora-staff   (role staff, no user.read)
--
-- Load after db/schema.sql with:
--   psql -v ON_ERROR_STOP=1 -f db/seed.sql
--
-- Fixed ids keep the rows easy to refer to while testing by hand:
--   a1......  users            d1......  departments
--   b1......  roles            c1......  permissions
--   e1......  titles           f1......  labels
--   f2......  priorities       f3......  institutions
--   f4......  disposition actions   f5......  disposition routes
--   f6......  user_role rows   f7......  user_department rows

BEGIN;

-- Users (bcrypt, cost 10)

INSERT INTO users (id, name, email, password_hash, is_active, created_at, updated_at) VALUES
    ('a1000000-0000-4000-8000-000000000001', 'Demo Administrator', 'admin@kelvora.local',
     '$2b$10$lP9G..o8BFBG0xJpir5cCO7P.haPjuDKqY2isC5YNpGLdcxJdAsgC', true,
     CURRENT_TIMESTAMP, CURRENT_TIMESTAMP),
    ('a1000000-0000-4000-8000-000000000002', 'Demo Staff', 'staff@kelvora.local',
     '$2b$10$WaX.D.glfDQDvM6HrEjRoeXWx1I.H.GEgBDXWvm/Wt58vcPGOtcX.', true,
     CURRENT_TIMESTAMP, CURRENT_TIMESTAMP);

INSERT INTO user_profiles (user_id, full_name, display_name, job_title, employee_no,
                           created_at, updated_at) VALUES
    ('a1000000-0000-4000-8000-000000000001', 'Demo Administrator', 'Admin',
     'System Administrator', 'EMP-0001', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP),
    ('a1000000-0000-4000-8000-000000000002', 'Demo Staff', 'Staff',
     'Administrative Staff', 'EMP-0002', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP);

-- Job titles

INSERT INTO titles (id, name, code, description, created_at, updated_at) VALUES
    ('e1000000-0000-4000-8000-000000000001', 'Head of Secretariat', 'HEAD_SECRETARIAT',
     'Leads the secretariat', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP),
    ('e1000000-0000-4000-8000-000000000002', 'Administrative Staff', 'ADMIN_STAFF',
     NULL, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP),
    ('e1000000-0000-4000-8000-000000000003', 'Archivist', 'ARCHIVIST',
     'Keeps the letter archive', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP);

-- Departments and memberships

INSERT INTO departments (id, name, code, path, created_at, updated_at) VALUES
    ('d1000000-0000-4000-8000-000000000001', 'Sekretariat', 'SEKRETARIAT', '/SEKRETARIAT',
     CURRENT_TIMESTAMP, CURRENT_TIMESTAMP),
    ('d1000000-0000-4000-8000-000000000002', 'Tata Usaha', 'TU', '/SEKRETARIAT/TU',
     CURRENT_TIMESTAMP, CURRENT_TIMESTAMP);

INSERT INTO user_department (id, user_id, department_id) VALUES
    ('f7000000-0000-4000-8000-000000000001', 'a1000000-0000-4000-8000-000000000001',
     'd1000000-0000-4000-8000-000000000001'),
    ('f7000000-0000-4000-8000-000000000002', 'a1000000-0000-4000-8000-000000000002',
     'd1000000-0000-4000-8000-000000000001'),
    ('f7000000-0000-4000-8000-000000000003', 'a1000000-0000-4000-8000-000000000002',
     'd1000000-0000-4000-8000-000000000002');

-- Roles and permissions

INSERT INTO permissions (id, code, description, created_at, updated_at) VALUES
    ('c1000000-0000-4000-8000-000000000001', 'user.read', 'List and search users',
     CURRENT_TIMESTAMP, CURRENT_TIMESTAMP),
    ('c1000000-0000-4000-8000-000000000002', 'rbac.manage', 'Manage roles and permissions',
     CURRENT_TIMESTAMP, CURRENT_TIMESTAMP),
    ('c1000000-0000-4000-8000-000000000003', 'master.manage', 'Manage reference data',
     CURRENT_TIMESTAMP, CURRENT_TIMESTAMP),
    ('c1000000-0000-4000-8000-000000000004', 'letter.read', 'Read incoming letters',
     CURRENT_TIMESTAMP, CURRENT_TIMESTAMP),
    ('c1000000-0000-4000-8000-000000000005', 'letter.create', 'Register incoming letters',
     CURRENT_TIMESTAMP, CURRENT_TIMESTAMP),
    ('c1000000-0000-4000-8000-000000000006', 'letter.dispose', 'Forward letters by disposition',
     CURRENT_TIMESTAMP, CURRENT_TIMESTAMP),
    ('c1000000-0000-4000-8000-000000000007', 'audit.read', 'Verify letter histories',
     CURRENT_TIMESTAMP, CURRENT_TIMESTAMP),
    ('c1000000-0000-4000-8000-000000000008', 'letter.outgoing.approve', 'Approve and number outgoing letters',
     CURRENT_TIMESTAMP, CURRENT_TIMESTAMP),
    ('c1000000-0000-4000-8000-000000000009', 'case_file.manage', 'Keep case files',
     CURRENT_TIMESTAMP, CURRENT_TIMESTAMP),
    ('c1000000-0000-4000-8000-000000000010', 'webhook.manage', 'Register webhooks of other systems',
     CURRENT_TIMESTAMP, CURRENT_TIMESTAMP),
    ('c1000000-0000-4000-8000-000000000011', 'register.export', 'Export the letter registers',
     CURRENT_TIMESTAMP, CURRENT_TIMESTAMP);

INSERT INTO roles (id, name, code, description, created_at, updated_at) VALUES
    ('b1000000-0000-4000-8000-000000000001', 'Administrator', 'admin',
     'Full access', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP),
    ('b1000000-0000-4000-8000-000000000002', 'Staff', 'staff',
     'Day-to-day letter handling', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP);

INSERT INTO role_permissions (role_id, permission_id) VALUES
    ('b1000000-0000-4000-8000-000000000001', 'c1000000-0000-4000-8000-000000000001'),
    ('b1000000-0000-4000-8000-000000000001', 'c1000000-0000-4000-8000-000000000002'),
    ('b1000000-0000-4000-8000-000000000001', 'c1000000-0000-4000-8000-000000000003'),
    ('b1000000-0000-4000-8000-000000000001', 'c1000000-0000-4000-8000-000000000004'),
    ('b1000000-0000-4000-8000-000000000001', 'c1000000-0000-4000-8000-000000000005'),
    ('b1000000-0000-4000-8000-000000000001', 'c1000000-0000-4000-8000-000000000006'),
    ('b1000000-0000-4000-8000-000000000001', 'c1000000-0000-4000-8000-000000000007'),
    ('b1000000-0000-4000-8000-000000000001', 'c1000000-0000-4000-8000-000000000008'),
    ('b1000000-0000-4000-8000-000000000001', 'c1000000-0000-4000-8000-000000000009'),
    ('b1000000-0000-4000-8000-000000000001', 'c1000000-0000-4000-8000-000000000010'),
    ('b1000000-0000-4000-8000-000000000001', 'c1000000-0000-4000-8000-000000000011'),
    ('b1000000-0000-4000-8000-000000000002', 'c1000000-0000-4000-8000-000000000004'),
    ('b1000000-0000-4000-8000-000000000002', 'c1000000-0000-4000-8000-000000000005'),
    ('b1000000-0000-4000-8000-000000000002', 'c1000000-0000-4000-8000-000000000006');

INSERT INTO user_role (id, user_id, role_id) VALUES
    ('f6000000-0000-4000-8000-000000000001', 'a1000000-0000-4000-8000-000000000001',
     'b1000000-0000-4000-8000-000000000001'),
    ('f6000000-0000-4000-8000-000000000002', 'a1000000-0000-4000-8000-000000000002',
     'b1000000-0000-4000-8000-000000000002');

-- Reference data

INSERT INTO labels (id, name, color, created_at, updated_at) VALUES
    ('f1000000-0000-4000-8000-000000000001', 'Important', '#d32f2f', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP),
    ('f1000000-0000-4000-8000-000000000002', 'Confidential', '#6a1b9a', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP),
    ('f1000000-0000-4000-8000-000000000003', 'Follow-up', '#1976d2', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP);

INSERT INTO priorities (id, name, level, created_at, updated_at) VALUES
    ('f2000000-0000-4000-8000-000000000001', 'Low', 1, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP),
    ('f2000000-0000-4000-8000-000000000002', 'Normal', 2, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP),
    ('f2000000-0000-4000-8000-000000000003', 'High', 3, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP),
    ('f2000000-0000-4000-8000-000000000004', 'Urgent', 4, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP);

INSERT INTO institutions (id, name, type, address, contact_person, phone, email,
                          created_at, updated_at) VALUES
    ('f3000000-0000-4000-8000-000000000001', 'Regional Education Office', 'government',
     'Jl. Merdeka No. 1, Jakarta', 'Budi Santoso', '+62-21-5550101', 'info@edu-office.example',
     CURRENT_TIMESTAMP, CURRENT_TIMESTAMP),
    ('f3000000-0000-4000-8000-000000000002', 'PT Nusantara Supplies', 'private',
     'Jl. Sudirman Kav. 10, Jakarta', 'Sari Wulandari', '+62-21-5550202', NULL,
     CURRENT_TIMESTAMP, CURRENT_TIMESTAMP),
    ('f3000000-0000-4000-8000-000000000003', 'City Library Foundation', 'ngo',
     NULL, NULL, NULL, NULL, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP);

INSERT INTO disposition_actions (id, code, label, description, requires_note, group_name,
                                 sort_order, is_active, created_at, updated_at) VALUES
    ('f4000000-0000-4000-8000-000000000001', 'FOLLOW_UP', 'Follow up',
     'Act on the letter and report back', false, 'action', 1, true,
     CURRENT_TIMESTAMP, CURRENT_TIMESTAMP),
    ('f4000000-0000-4000-8000-000000000002', 'REVIEW', 'Review and advise',
     'Study the letter and give advice', true, 'action', 2, true,
     CURRENT_TIMESTAMP, CURRENT_TIMESTAMP),
    ('f4000000-0000-4000-8000-000000000003', 'FOR_INFORMATION', 'For information',
     NULL, false, 'info', 3, true, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP),
    ('f4000000-0000-4000-8000-000000000004', 'ARCHIVE', 'File in archive',
     NULL, false, 'info', NULL, true, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP);

INSERT INTO disposition_routes (id, from_department_id, to_department_id, is_active,
                                allowed_actions, created_at, updated_at) VALUES
    ('f5000000-0000-4000-8000-000000000001', 'd1000000-0000-4000-8000-000000000001',
     'd1000000-0000-4000-8000-000000000002', true,
     '{"action_codes": ["FOLLOW_UP", "REVIEW", "FOR_INFORMATION", "ARCHIVE"]}'::jsonb,
     CURRENT_TIMESTAMP, CURRENT_TIMESTAMP);

-- Letter numbering and receiving departments

INSERT INTO app_settings (key, value) VALUES
    ('INCOMING_LETTER_PREFIX', '{"value": "KVRI-IN-"}'::jsonb),
    ('INCOMING_LETTER_SEQUENCE', '{"value": 0}'::jsonb),
    ('INCOMING_LETTER_RECIPIENTS', '{"department_codes": ["SEKRETARIAT", "TU"]}'::jsonb);

COMMIT;
