/*
 * Describes the database tables as typed objects: each table function builds one record::Table
 * that pairs a table name and key columns with a list tying struct members to column names. The
 * object is a function-local static, built on the first call and handed out by const reference
 * afterwards, so callers share one description per table and no start-up order between source
 * files matters. All() calls every table function and gathers the results as record::TableInfo
 * pointers, for code that works on tables without knowing their row types. Markers such as
 * record::kDbId or record::kCreatedAt set apart the columns whose values do not simply come from
 * the struct.
 */
#include "internal/repository/tables.hpp"

namespace kelvora::tables {

using record::Col;

namespace {

// Both registers keep their attachments and their activity logs in tables of the same columns. The service
// makes a log row's id: a chain row names its log row in the same statement that inserts both.
std::vector<record::Column<LetterIncomingAttachment>> AttachmentColumns() {
    // Each entry takes a member pointer as a template argument and the column name as plain text.
    // Renaming a struct member therefore stops the build here, while a mistyped or renamed column
    // compiles and only shows up against the real database, so a schema change needs a matching
    // edit of the string.
    return {
        Col<&LetterIncomingAttachment::ID>("id", record::kDbId),
        Col<&LetterIncomingAttachment::LetterID>("letter_id"),
        Col<&LetterIncomingAttachment::FileURL>("file_url"),
        Col<&LetterIncomingAttachment::FileName>("file_name"),
        Col<&LetterIncomingAttachment::FileType>("file_type"),
        Col<&LetterIncomingAttachment::UploadedBy>("uploaded_by"),
        Col<&LetterIncomingAttachment::UploadedAt>("uploaded_at", record::kUploadedAt),
    };
}

// Returned by value like the attachment list, so the incoming and the outgoing log table each own
// their columns and share no state. A column added here appears in both descriptions at once; both
// database tables must gain it together. The id carries record::kServiceId, whereas attachments
// use record::kDbId, so an insert has to arrive with the id already filled in.
std::vector<record::Column<LetterIncomingActivityLog>> ActivityLogColumns() {
    return {
        Col<&LetterIncomingActivityLog::ID>("id", record::kServiceId),
        Col<&LetterIncomingActivityLog::LetterID>("letter_id"),
        Col<&LetterIncomingActivityLog::ActionType>("action_type"),
        Col<&LetterIncomingActivityLog::ActorUserID>("actor_user_id"),
        Col<&LetterIncomingActivityLog::ActorDepartmentID>("actor_department_id"),
        Col<&LetterIncomingActivityLog::TargetType>("target_type"),
        Col<&LetterIncomingActivityLog::TargetID>("target_id"),
        Col<&LetterIncomingActivityLog::FromStatus>("from_status"),
        Col<&LetterIncomingActivityLog::ToStatus>("to_status"),
        Col<&LetterIncomingActivityLog::Context>("context"),
        Col<&LetterIncomingActivityLog::OccurredAt>("occurred_at", record::kOccurredAt),
    };
}

}  // namespace

// The register of incoming letters. Recipients, attachments, log rows, dispositions and
// discussions refer to one of its rows through their own letter_id column, while replies use
// incoming_letter_id. Only the id and the two time stamps carry a marker; the status, the dates
// and created_by are ordinary values taken from the struct.
const record::Table<LetterIncoming>& Letters() {
    // C++ runs this initialiser once even when several threads make the first call together; the
    // others wait until it is finished. If building the table throws, for instance for lack of
    // memory, the static counts as not built and the next call tries again. The braces after the
    // table name hold the key columns, which must be spelled exactly as in the column list below.
    static const record::Table<LetterIncoming> table(
        "letters_incoming", {"id"},
        {
            Col<&LetterIncoming::ID>("id", record::kDbId),
            Col<&LetterIncoming::LetterNumber>("letter_number"),
            Col<&LetterIncoming::ReferenceNumber>("reference_number"),
            Col<&LetterIncoming::Subject>("subject"),
            Col<&LetterIncoming::Description>("description"),
            Col<&LetterIncoming::PriorityID>("priority_id"),
            Col<&LetterIncoming::SenderInstitutionID>("sender_institution_id"),
            Col<&LetterIncoming::ReceivedDate>("received_date"),
            Col<&LetterIncoming::DueDate>("due_date"),
            Col<&LetterIncoming::Status>("status"),
            Col<&LetterIncoming::CreatedBy>("created_by"),
            Col<&LetterIncoming::CreatedAt>("created_at", record::kCreatedAt),
            Col<&LetterIncoming::UpdatedAt>("updated_at", record::kUpdatedAt),
        });
    // The reference stays valid until the statics are destroyed at program exit, so callers may
    // keep it or take its address, as All() does. The object is const, so after the first call
    // threads can read it without a lock of their own.
    return table;
}

// Uses the shared column list, so an edit meant only for incoming attachments cannot be made in
// AttachmentColumns(): it would change the outgoing table too. The upload time has its own marker,
// record::kUploadedAt, and the table has neither created_at nor updated_at.
const record::Table<LetterIncomingAttachment>& Attachments() {
    static const record::Table<LetterIncomingAttachment> table("letter_incoming_attachments", {"id"},
                                                               AttachmentColumns());
    return table;
}

// One row ties a letter to a recipient, with separate columns for a user and a department. The row
// has its own status, read_at and completed_at, so progress is kept per recipient and not on the
// letter: a letter with three recipients has three such rows, each with its own times. Those two
// times carry no marker and are written from the struct, unlike created_at.
const record::Table<LetterIncomingRecipient>& Recipients() {
    static const record::Table<LetterIncomingRecipient> table(
        "letter_incoming_recipients", {"id"},
        {
            Col<&LetterIncomingRecipient::ID>("id", record::kDbId),
            Col<&LetterIncomingRecipient::LetterID>("letter_id"),
            Col<&LetterIncomingRecipient::RecipientUserID>("recipient_user_id"),
            Col<&LetterIncomingRecipient::RecipientDepartmentID>("recipient_department_id"),
            Col<&LetterIncomingRecipient::Status>("status"),
            Col<&LetterIncomingRecipient::ReadAt>("read_at"),
            Col<&LetterIncomingRecipient::CompletedAt>("completed_at"),
            Col<&LetterIncomingRecipient::CreatedAt>("created_at", record::kCreatedAt),
        });
    return table;
}

// Rows here need an id made before the insert, because the shared list marks it
// record::kServiceId. That lets one statement write the log row and another row that names it,
// without first reading back an id the database made.
const record::Table<LetterIncomingActivityLog>& ActivityLogs() {
    static const record::Table<LetterIncomingActivityLog> table("letter_incoming_activity_logs", {"id"},
                                                                ActivityLogColumns());
    return table;
}

// A disposition belongs to a letter and holds one department_id directly; further departments are
// linked through DispositionDepartments(), and chosen actions through ActionSelections(). Code
// that removes or copies a disposition has to think of those two tables and of DispositionNotes(),
// which all point back to it.
const record::Table<LetterIncomingDisposition>& Dispositions() {
    static const record::Table<LetterIncomingDisposition> table(
        "letter_incoming_dispositions", {"id"},
        {
            Col<&LetterIncomingDisposition::ID>("id", record::kDbId),
            Col<&LetterIncomingDisposition::LetterID>("letter_id"),
            Col<&LetterIncomingDisposition::DepartmentID>("department_id"),
            Col<&LetterIncomingDisposition::Notes>("notes"),
            Col<&LetterIncomingDisposition::ReadAt>("read_at"),
            Col<&LetterIncomingDisposition::CreatedAt>("created_at", record::kCreatedAt),
            Col<&LetterIncomingDisposition::CreatedBy>("created_by"),
            Col<&LetterIncomingDisposition::UpdatedAt>("updated_at", record::kUpdatedAt),
        });
    return table;
}

// Link table between a disposition and a department, one row per pair: a disposition linked to
// three departments has three rows here. It still has an id of its own as the key, so the
// description does not itself rule out the same pair twice. The table name puts the plural on
// "dispositions" and not on "department", and must stay that way to match the database.
const record::Table<LetterIncomingDispositionDepartment>& DispositionDepartments() {
    static const record::Table<LetterIncomingDispositionDepartment> table(
        "letter_incoming_dispositions_department", {"id"},
        {
            Col<&LetterIncomingDispositionDepartment::ID>("id", record::kDbId),
            Col<&LetterIncomingDispositionDepartment::LetterIncomingDispositionID>("letter_incoming_disposition_id"),
            Col<&LetterIncomingDispositionDepartment::DepartmentID>("department_id"),
            Col<&LetterIncomingDispositionDepartment::CreatedAt>("created_at", record::kCreatedAt),
        });
    return table;
}

// The actions chosen for one disposition, each with an optional-looking note of its own and the
// user who chose it. Do not mix this table up with disposition_actions, described by
// DispositionActions(): that one is the list of possible actions, and action_id here names an
// entry of it.
const record::Table<LetterDispositionActionSelection>& ActionSelections() {
    static const record::Table<LetterDispositionActionSelection> table(
        "letter_disposition_actions", {"id"},
        {
            Col<&LetterDispositionActionSelection::ID>("id", record::kDbId),
            Col<&LetterDispositionActionSelection::DispositionID>("disposition_id"),
            Col<&LetterDispositionActionSelection::ActionID>("action_id"),
            Col<&LetterDispositionActionSelection::Note>("note"),
            Col<&LetterDispositionActionSelection::CreatedBy>("created_by"),
            Col<&LetterDispositionActionSelection::CreatedAt>("created_at", record::kCreatedAt),
        });
    return table;
}

// Notes written by users on a disposition, kept as separate rows next to the single notes column
// of the disposition itself. There is no updated_at column, so a change to a note would leave no
// time stamp behind.
const record::Table<DispositionNote>& DispositionNotes() {
    static const record::Table<DispositionNote> table(
        "disposition_notes", {"id"},
        {
            Col<&DispositionNote::ID>("id", record::kDbId),
            Col<&DispositionNote::DispositionID>("disposition_id"),
            Col<&DispositionNote::UserID>("user_id"),
            Col<&DispositionNote::Note>("note"),
            Col<&DispositionNote::CreatedAt>("created_at", record::kCreatedAt),
        });
    return table;
}

// Messages about a letter, threaded through parent_id, which names another row of this same table.
// The id is marked record::kServiceId, so it is known before the insert. Two times tell changes
// apart: updated_at is a marked column, while edited_at is an ordinary value that the calling code
// has to set itself.
const record::Table<LetterDiscussion>& Discussions() {
    static const record::Table<LetterDiscussion> table(
        "letter_incoming_discussions", {"id"},
        {
            Col<&LetterDiscussion::ID>("id", record::kServiceId),
            Col<&LetterDiscussion::LetterID>("letter_id"),
            Col<&LetterDiscussion::ParentID>("parent_id"),
            Col<&LetterDiscussion::UserID>("user_id"),
            Col<&LetterDiscussion::Message>("message"),
            Col<&LetterDiscussion::Mentions>("mentions"),
            Col<&LetterDiscussion::CreatedAt>("created_at", record::kCreatedAt),
            Col<&LetterDiscussion::UpdatedAt>("updated_at", record::kUpdatedAt),
            Col<&LetterDiscussion::EditedAt>("edited_at"),
        });
    return table;
}

// Settings are found by name: the text column key is the whole primary key and there is no id, so
// a name can stand for one row only. Both time stamps are marked record::kDbDefault here, not
// record::kCreatedAt and record::kUpdatedAt as in the other tables, so do not expect them to be
// handled the same way.
const record::Table<AppSetting>& AppSettings() {
    static const record::Table<AppSetting> table("app_settings", {"key"},
                                                 {
                                                     Col<&AppSetting::Key>("key"),
                                                     Col<&AppSetting::Value>("value"),
                                                     Col<&AppSetting::CreatedAt>("created_at", record::kDbDefault),
                                                     Col<&AppSetting::UpdatedAt>("updated_at", record::kDbDefault),
                                                 });
    return table;
}

// The register of outgoing letters. The receiver can be given by recipient_institution_id or by
// the free-text name and address, which have columns of their own. Approval and sending are
// recorded in approved_by, approved_at, sent_at and sent_via; these have no marker, so whoever
// changes the status must also fill them in the struct.
const record::Table<LetterOutgoing>& OutgoingLetters() {
    static const record::Table<LetterOutgoing> table(
        "letters_outgoing", {"id"},
        {
            Col<&LetterOutgoing::ID>("id", record::kDbId),
            Col<&LetterOutgoing::LetterNumber>("letter_number"),
            Col<&LetterOutgoing::Subject>("subject"),
            Col<&LetterOutgoing::Description>("description"),
            Col<&LetterOutgoing::RecipientInstitutionID>("recipient_institution_id"),
            Col<&LetterOutgoing::RecipientName>("recipient_name"),
            Col<&LetterOutgoing::RecipientAddress>("recipient_address"),
            Col<&LetterOutgoing::PriorityID>("priority_id"),
            Col<&LetterOutgoing::DepartmentID>("department_id"),
            Col<&LetterOutgoing::Status>("status"),
            Col<&LetterOutgoing::CreatedBy>("created_by"),
            Col<&LetterOutgoing::ApprovedBy>("approved_by"),
            Col<&LetterOutgoing::ApprovedAt>("approved_at"),
            Col<&LetterOutgoing::SentAt>("sent_at"),
            Col<&LetterOutgoing::SentVia>("sent_via"),
            Col<&LetterOutgoing::CancelReason>("cancel_reason"),
            Col<&LetterOutgoing::CreatedAt>("created_at", record::kCreatedAt),
            Col<&LetterOutgoing::UpdatedAt>("updated_at", record::kUpdatedAt),
        });
    return table;
}

// The columns come from a list written with LetterIncomingAttachment members, so this compiles
// only as long as a LetterOutgoingAttachment table accepts columns of that type. Giving outgoing
// attachments a field of their own means writing a separate list. Here letter_id refers to an
// outgoing letter, though the column has the same name as in the incoming table.
const record::Table<LetterOutgoingAttachment>& OutgoingAttachments() {
    static const record::Table<LetterOutgoingAttachment> table("letter_outgoing_attachments", {"id"},
                                                               AttachmentColumns());
    return table;
}

// Log rows about a register as a whole: the register column takes the place of letter_id, and
// there are no target or status columns. That is why ActivityLogColumns() cannot serve here and
// the columns are written out. The id is still made by the service, as in the two letter logs.
const record::Table<RegisterActivityLog>& RegisterActivityLogs() {
    static const record::Table<RegisterActivityLog> table(
        "register_activity_logs", {"id"},
        {
            Col<&RegisterActivityLog::ID>("id", record::kServiceId),
            Col<&RegisterActivityLog::Register>("register"),
            Col<&RegisterActivityLog::ActionType>("action_type"),
            Col<&RegisterActivityLog::ActorUserID>("actor_user_id"),
            Col<&RegisterActivityLog::Context>("context"),
            Col<&RegisterActivityLog::OccurredAt>("occurred_at", record::kOccurredAt),
        });
    return table;
}

// Same columns as the incoming log but a separate table, so letter ids of the two registers cannot
// be confused: letter 12 here is an outgoing letter, and its history does not mix with that of
// incoming letter 12.
const record::Table<LetterOutgoingActivityLog>& OutgoingActivityLogs() {
    static const record::Table<LetterOutgoingActivityLog> table("letter_outgoing_activity_logs", {"id"},
                                                                ActivityLogColumns());
    return table;
}

// Links an outgoing letter to an incoming letter it answers. The pair is the key, so outgoing
// letter 7 may answer incoming letters 3 and 4 with two rows, but the pair 7 and 3 can be stored
// once. Lookups and deletes by key must give both values; the outgoing id comes first.
const record::Table<LetterReply>& Replies() {
    static const record::Table<LetterReply> table("letter_replies", {"outgoing_letter_id", "incoming_letter_id"},
                                                  {
                                                      Col<&LetterReply::OutgoingLetterID>("outgoing_letter_id"),
                                                      Col<&LetterReply::IncomingLetterID>("incoming_letter_id"),
                                                      Col<&LetterReply::CreatedAt>("created_at", record::kCreatedAt),
                                                  });
    return table;
}

// A case file groups letters under a code and a title; its letters are not listed here but in
// CaseFileLetters(). The closing time closed_at has no marker and stands beside status, so code
// that closes or reopens a case file has to keep the two in step.
const record::Table<CaseFile>& CaseFiles() {
    static const record::Table<CaseFile> table("case_files", {"id"},
                                               {
                                                   Col<&CaseFile::ID>("id", record::kDbId),
                                                   Col<&CaseFile::Code>("code"),
                                                   Col<&CaseFile::Title>("title"),
                                                   Col<&CaseFile::Description>("description"),
                                                   Col<&CaseFile::DepartmentID>("department_id"),
                                                   Col<&CaseFile::Status>("status"),
                                                   Col<&CaseFile::CreatedBy>("created_by"),
                                                   Col<&CaseFile::CreatedAt>("created_at", record::kCreatedAt),
                                                   Col<&CaseFile::UpdatedAt>("updated_at", record::kUpdatedAt),
                                                   Col<&CaseFile::ClosedAt>("closed_at"),
                                               });
    return table;
}

// The key needs letter_kind because both registers number their letters separately: an incoming
// and an outgoing letter may both have id 12, and case file 5 can hold both as two rows. Without
// the kind they would collide. The column added_at is given the marker record::kCreatedAt, so it
// is treated as the row's creation time despite its name.
const record::Table<CaseFileLetter>& CaseFileLetters() {
    static const record::Table<CaseFileLetter> table("case_file_letters", {"case_file_id", "letter_kind", "letter_id"},
                                                     {
                                                         Col<&CaseFileLetter::CaseFileID>("case_file_id"),
                                                         Col<&CaseFileLetter::LetterKind>("letter_kind"),
                                                         Col<&CaseFileLetter::LetterID>("letter_id"),
                                                         Col<&CaseFileLetter::AddedBy>("added_by"),
                                                         Col<&CaseFileLetter::AddedAt>("added_at", record::kCreatedAt),
                                                     });
    return table;
}

const record::Table<Department>& Departments() {
    static const record::Table<Department> table("departments", {"id"},
                                                 {
                                                     Col<&Department::ID>("id", record::kDbId),
                                                     Col<&Department::Name>("name"),
                                                     Col<&Department::Code>("code"),
                                                     Col<&Department::Path>("path"),
                                                     Col<&Department::CreatedAt>("created_at", record::kCreatedAt),
                                                     Col<&Department::UpdatedAt>("updated_at", record::kUpdatedAt),
                                                 });
    return table;
}

// A route allows passing from one department to another, with the actions permitted on it. Here
// is_active is marked record::kDbDefault, unlike the plain is_active of DispositionActions(), so
// the two flags are not written in the same way; check the marker before relying on the struct's
// value when inserting.
const record::Table<DispositionRoute>& DispositionRoutes() {
    static const record::Table<DispositionRoute> table(
        "disposition_routes", {"id"},
        {
            Col<&DispositionRoute::ID>("id", record::kDbId),
            Col<&DispositionRoute::FromDepartmentID>("from_department_id"),
            Col<&DispositionRoute::ToDepartmentID>("to_department_id"),
            Col<&DispositionRoute::IsActive>("is_active", record::kDbDefault),
            Col<&DispositionRoute::AllowedActions>("allowed_actions"),
            Col<&DispositionRoute::CreatedAt>("created_at", record::kCreatedAt),
            Col<&DispositionRoute::UpdatedAt>("updated_at", record::kUpdatedAt),
        });
    return table;
}

// The list of actions a disposition can choose from. The flag requires_note is only stored here:
// the note itself sits in the selection row, so any check has to be made by the code that writes
// ActionSelections(). An inactive action keeps its row, which lets older selections go on naming
// it.
const record::Table<DispositionAction>& DispositionActions() {
    static const record::Table<DispositionAction> table(
        "disposition_actions", {"id"},
        {
            Col<&DispositionAction::ID>("id", record::kDbId),
            Col<&DispositionAction::Code>("code"),
            Col<&DispositionAction::Label>("label"),
            Col<&DispositionAction::Description>("description"),
            Col<&DispositionAction::RequiresNote>("requires_note"),
            Col<&DispositionAction::GroupName>("group_name"),
            Col<&DispositionAction::SortOrder>("sort_order"),
            Col<&DispositionAction::IsActive>("is_active"),
            Col<&DispositionAction::CreatedAt>("created_at", record::kCreatedAt),
            Col<&DispositionAction::UpdatedAt>("updated_at", record::kUpdatedAt),
        });
    return table;
}

const record::Table<Priority>& Priorities() {
    static const record::Table<Priority> table("priorities", {"id"},
                                               {
                                                   Col<&Priority::ID>("id", record::kDbId),
                                                   Col<&Priority::Name>("name"),
                                                   Col<&Priority::Level>("level"),
                                                   Col<&Priority::CreatedAt>("created_at", record::kCreatedAt),
                                                   Col<&Priority::UpdatedAt>("updated_at", record::kUpdatedAt),
                                               });
    return table;
}

const record::Table<Institution>& Institutions() {
    static const record::Table<Institution> table("institutions", {"id"},
                                                  {
                                                      Col<&Institution::ID>("id", record::kDbId),
                                                      Col<&Institution::Name>("name"),
                                                      Col<&Institution::Type>("type"),
                                                      Col<&Institution::Address>("address"),
                                                      Col<&Institution::ContactPerson>("contact_person"),
                                                      Col<&Institution::Phone>("phone"),
                                                      Col<&Institution::Email>("email"),
                                                      Col<&Institution::CreatedAt>("created_at", record::kCreatedAt),
                                                      Col<&Institution::UpdatedAt>("updated_at", record::kUpdatedAt),
                                                  });
    return table;
}

const record::Table<Label>& Labels() {
    static const record::Table<Label> table("labels", {"id"},
                                            {
                                                Col<&Label::ID>("id", record::kDbId),
                                                Col<&Label::Name>("name"),
                                                Col<&Label::Color>("color"),
                                                Col<&Label::CreatedAt>("created_at", record::kCreatedAt),
                                                Col<&Label::UpdatedAt>("updated_at", record::kUpdatedAt),
                                            });
    return table;
}

// The row includes password_hash, so reading a whole user loads the hash as well; code that passes
// users on must leave it out.
const record::Table<User>& Users() {
    // The service never inserts users; `is_active` is read as stored.
    static const record::Table<User> table("users", {"id"},
                                           {
                                               Col<&User::ID>("id", record::kServiceId),
                                               Col<&User::Name>("name"),
                                               Col<&User::Email>("email"),
                                               Col<&User::PasswordHash>("password_hash"),
                                               Col<&User::IsActive>("is_active"),
                                               Col<&User::CreatedAt>("created_at", record::kCreatedAt),
                                               Col<&User::UpdatedAt>("updated_at", record::kUpdatedAt),
                                           });
    return table;
}

// One profile per user: user_id is both the key and the link to the user, so there is no separate
// id and the column has no id marker. The time zone, locale and two preference columns are marked
// record::kDbDefault, since the database has its own starting values for them, while fields such
// as phone or bio are taken from the struct.
const record::Table<UserProfile>& UserProfiles() {
    static const record::Table<UserProfile> table(
        "user_profiles", {"user_id"},
        {
            Col<&UserProfile::UserID>("user_id"),
            Col<&UserProfile::FullName>("full_name"),
            Col<&UserProfile::DisplayName>("display_name"),
            Col<&UserProfile::Phone>("phone"),
            Col<&UserProfile::AvatarURL>("avatar_url"),
            Col<&UserProfile::JobTitle>("job_title"),
            Col<&UserProfile::EmployeeNo>("employee_no"),
            Col<&UserProfile::Bio>("bio"),
            Col<&UserProfile::Timezone>("timezone", record::kDbDefault),
            Col<&UserProfile::Locale>("locale", record::kDbDefault),
            Col<&UserProfile::Preferences>("preferences", record::kDbDefault),
            Col<&UserProfile::NotificationPrefs>("notification_prefs", record::kDbDefault),
            Col<&UserProfile::LastSeenAt>("last_seen_at"),
            Col<&UserProfile::CreatedAt>("created_at", record::kCreatedAt),
            Col<&UserProfile::UpdatedAt>("updated_at", record::kUpdatedAt),
        });
    return table;
}

const record::Table<Title>& Titles() {
    static const record::Table<Title> table("titles", {"id"},
                                            {
                                                Col<&Title::ID>("id", record::kDbId),
                                                Col<&Title::Name>("name"),
                                                Col<&Title::Code>("code"),
                                                Col<&Title::Description>("description"),
                                                Col<&Title::CreatedAt>("created_at", record::kCreatedAt),
                                                Col<&Title::UpdatedAt>("updated_at", record::kUpdatedAt),
                                            });
    return table;
}

const record::Table<Role>& Roles() {
    static const record::Table<Role> table("roles", {"id"},
                                           {
                                               Col<&Role::ID>("id", record::kDbId),
                                               Col<&Role::Name>("name"),
                                               Col<&Role::Code>("code"),
                                               Col<&Role::Description>("description"),
                                               Col<&Role::CreatedAt>("created_at", record::kCreatedAt),
                                               Col<&Role::UpdatedAt>("updated_at", record::kUpdatedAt),
                                           });
    return table;
}

const record::Table<Permission>& Permissions() {
    static const record::Table<Permission> table("permissions", {"id"},
                                                 {
                                                     Col<&Permission::ID>("id", record::kDbId),
                                                     Col<&Permission::Code>("code"),
                                                     Col<&Permission::Description>("description"),
                                                     Col<&Permission::CreatedAt>("created_at", record::kCreatedAt),
                                                     Col<&Permission::UpdatedAt>("updated_at", record::kUpdatedAt),
                                                 });
    return table;
}

// A pure link between roles and permissions: the two ids are the whole row and together the key,
// so granting the same permission to a role twice would be a duplicate key. With no other columns
// there is nothing to update; a grant is inserted or deleted.
const record::Table<RolePermission>& RolePermissions() {
    static const record::Table<RolePermission> table("role_permissions", {"role_id", "permission_id"},
                                                     {
                                                         Col<&RolePermission::RoleID>("role_id"),
                                                         Col<&RolePermission::PermissionID>("permission_id"),
                                                     });
    return table;
}

// Unlike most lookup tables above, the voting tables mark their ids record::kServiceId, so an
// event, candidate or vote needs its id before the insert. The flag is_active is stored apart from
// start_date and end_date, so a date that passes does not by itself change it.
const record::Table<VoteEvent>& VoteEvents() {
    static const record::Table<VoteEvent> table("vote_events", {"id"},
                                                {
                                                    Col<&VoteEvent::ID>("id", record::kServiceId),
                                                    Col<&VoteEvent::Title>("title"),
                                                    Col<&VoteEvent::Description>("description"),
                                                    Col<&VoteEvent::StartDate>("start_date"),
                                                    Col<&VoteEvent::EndDate>("end_date"),
                                                    Col<&VoteEvent::IsActive>("is_active"),
                                                    Col<&VoteEvent::CreatedAt>("created_at", record::kCreatedAt),
                                                    Col<&VoteEvent::UpdatedAt>("updated_at", record::kUpdatedAt),
                                                });
    return table;
}

const record::Table<Candidate>& Candidates() {
    static const record::Table<Candidate> table("candidates", {"id"},
                                                {
                                                    Col<&Candidate::ID>("id", record::kServiceId),
                                                    Col<&Candidate::VoteEventID>("vote_event_id"),
                                                    Col<&Candidate::Name>("name"),
                                                    Col<&Candidate::ImageURL>("image_url"),
                                                    Col<&Candidate::Description>("description"),
                                                    Col<&Candidate::CreatedAt>("created_at", record::kCreatedAt),
                                                    Col<&Candidate::UpdatedAt>("updated_at", record::kUpdatedAt),
                                                });
    return table;
}

// A vote stores vote_event_id as well as candidate_id, although the candidate row already names
// its event. Votes can so be counted per event without a join, but the code that inserts one has
// to make sure both refer to the same event. There is no updated_at column.
const record::Table<Vote>& Votes() {
    static const record::Table<Vote> table("votes", {"id"},
                                           {
                                               Col<&Vote::ID>("id", record::kServiceId),
                                               Col<&Vote::VoteEventID>("vote_event_id"),
                                               Col<&Vote::CandidateID>("candidate_id"),
                                               Col<&Vote::UserID>("user_id"),
                                               Col<&Vote::CreatedAt>("created_at", record::kCreatedAt),
                                           });
    return table;
}

// A new table function must also be added to this list; otherwise it works for its own callers but
// is passed over by code that goes through All(). The compiler does not notice such an omission.
const std::vector<const record::TableInfo*>& All() {
    // Taking the addresses is sound because they point to statics, not to temporaries. The first
    // call builds any table not used before, and the vector is finished after them; statics are
    // destroyed in reverse order, so it goes before the tables it points to. No table function may
    // call All() while it is being built, as that would re-enter an initialiser still running.
    static const std::vector<const record::TableInfo*> all = {
        &Letters(),
        &Attachments(),
        &Recipients(),
        &ActivityLogs(),
        &Dispositions(),
        &DispositionDepartments(),
        &ActionSelections(),
        &DispositionNotes(),
        &Discussions(),
        &AppSettings(),
        &OutgoingLetters(),
        &OutgoingAttachments(),
        &OutgoingActivityLogs(),
        &RegisterActivityLogs(),
        &Replies(),
        &CaseFiles(),
        &CaseFileLetters(),
        &Departments(),
        &DispositionRoutes(),
        &DispositionActions(),
        &Priorities(),
        &Institutions(),
        &Labels(),
        &Users(),
        &UserProfiles(),
        &Titles(),
        &Roles(),
        &Permissions(),
        &RolePermissions(),
        &VoteEvents(),
        &Candidates(),
        &Votes(),
    };
    return all;
}

}  // namespace kelvora::tables
