#pragma once

#include "internal/entities/department.hpp"
#include "internal/entities/disposition_route.hpp"
#include "internal/entities/letter.hpp"
#include "internal/entities/letter_outgoing.hpp"
#include "internal/entities/master.hpp"
#include "internal/entities/rbac.hpp"
#include "internal/entities/register_export.hpp"
#include "internal/entities/user.hpp"
#include "internal/entities/vote.hpp"
#include "internal/repository/record.hpp"

// The record descriptors of the schema's tables, one per table, shared by every repository.
namespace kelvora::tables {

// Letters and what hangs off them.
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

// The outgoing register and the case files.
const record::Table<LetterOutgoing>& OutgoingLetters();
const record::Table<LetterOutgoingAttachment>& OutgoingAttachments();
const record::Table<LetterOutgoingActivityLog>& OutgoingActivityLogs();
const record::Table<RegisterActivityLog>& RegisterActivityLogs();  // actions on a whole register
const record::Table<LetterReply>& Replies();
const record::Table<CaseFile>& CaseFiles();
const record::Table<CaseFileLetter>& CaseFileLetters();

// Organisation and master data.
const record::Table<Department>& Departments();
const record::Table<DispositionRoute>& DispositionRoutes();
const record::Table<DispositionAction>& DispositionActions();
const record::Table<Priority>& Priorities();
const record::Table<Institution>& Institutions();
const record::Table<Label>& Labels();

// Identity and access.
const record::Table<User>& Users();
const record::Table<UserProfile>& UserProfiles();
const record::Table<Title>& Titles();
const record::Table<Role>& Roles();
const record::Table<Permission>& Permissions();
const record::Table<RolePermission>& RolePermissions();

// Voting.
const record::Table<VoteEvent>& VoteEvents();
const record::Table<Candidate>& Candidates();
const record::Table<Vote>& Votes();

// Every descriptor above, in this order: the statement list and the schema check walk it.
const std::vector<const record::TableInfo*>& All();

}  // namespace kelvora::tables
