#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/entities/department.hpp"
#include "internal/entities/letter.hpp"
#include "internal/entities/master.hpp"
#include "internal/entities/user.hpp"
#include "internal/repository/record.hpp"

// The record descriptors of the letter tables, and of the rows the letter reads load as relations
// (departments, users and profiles, disposition actions, priorities, institutions).
namespace kelvora::letter_tables {

const record::Table<LetterIncoming>& Letters();
const record::Table<LetterIncomingAttachment>& Attachments();
const record::Table<LetterIncomingRecipient>& Recipients();
const record::Table<LetterIncomingActivityLog>& ActivityLogs();
const record::Table<LetterIncomingDisposition>& Dispositions();
const record::Table<LetterIncomingDispositionDepartment>& DispositionDepartments();
const record::Table<LetterDispositionActionSelection>& ActionSelections();
const record::Table<DispositionNote>& DispositionNotes();
const record::Table<LetterDiscussion>& Discussions();
const record::Table<AppSetting>& AppSettings();
const record::Table<Department>& Departments();
// Users without the password hash: the letter reads never need it.
const record::Table<User>& Users();
const record::Table<UserProfile>& UserProfiles();
const record::Table<DispositionAction>& DispositionActions();
const record::Table<Priority>& Priorities();
const record::Table<Institution>& Institutions();

// A PostgreSQL array literal whose elements may be NULL, for bulk inserts through unnest().
ParamValue NullableArray(const std::vector<std::optional<std::string>>& items);

// Loads the profiles of the users (one statement), attaching each user's row.
Status LoadProfiles(Db& db, const Context& ctx, std::vector<User>& users);

}  // namespace kelvora::letter_tables
