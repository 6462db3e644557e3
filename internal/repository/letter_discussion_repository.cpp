/*
 * Reads and writes letter discussions through the generic helpers in record, each call passing the
 * executor and a table description. The listing is built in three steps: the discussions of a
 * letter, then their authors, then the authors' profiles, each attached to the records loaded
 * before. A failed step returns its error instead of a partly filled list.
 */
#include "internal/repository/letter_discussion_repository.hpp"

#include "internal/repository/record.hpp"
#include "internal/repository/tables.hpp"
#include "internal/repository/user_profile_relation.hpp"

namespace kelvora {

namespace {

constexpr std::string_view kWhereId = "id = $1";
constexpr std::string_view kWhereLetter = "letter_id = $1";
constexpr std::string_view kOrderCreated = "created_at ASC";

}  // namespace

Status LetterDiscussionRepositoryImpl::Create(const Context& ctx, LetterDiscussion& discussion) const {
    return record::Insert(db_, ctx, tables::Discussions(), discussion);
}

Result<LetterDiscussion> LetterDiscussionRepositoryImpl::Get(const Context& ctx, const Uuid& id) const {
    return record::First(db_, ctx, tables::Discussions(), kWhereId, {Param(id)});
}

// Only the columns named in the call below are sent, so a changed UserID, for example, stays in
// the record without reaching the table.
Status LetterDiscussionRepositoryImpl::Update(const Context& ctx, LetterDiscussion& discussion) const {
    if (!discussion.EditedAt) discussion.EditedAt = Now();
    auto written = record::UpdateColumns(db_, ctx, tables::Discussions(), discussion.ID,
                                         {{"message", Param(discussion.Message)},
                                          {"mentions", Param(discussion.Mentions)},
                                          {"edited_at", Param(discussion.EditedAt)}});
    if (!written) return Fail(written.error());
    // Reached only after a successful write, so a failed one leaves the old UpdatedAt in the
    // record.
    discussion.UpdatedAt = *written;
    return {};
}

Result<std::vector<LetterDiscussion>> LetterDiscussionRepositoryImpl::ListByLetter(const Context& ctx,
                                                                                   const Uuid& letter_id) const {
    auto found = record::Find(db_, ctx, tables::Discussions(),
                              {.where = kWhereLetter, .params = {Param(letter_id)}, .order_by = kOrderCreated});
    if (!found) return Fail(found.error());
    std::vector<LetterDiscussion> discussions = std::move(*found);

    // Matches UserID of the discussion with ID of the user. A discussion whose author has no row
    // keeps an empty User and stays in the list.
    if (auto s = record::LoadRelation(
            db_, ctx, tables::Users(), "id", discussions, [](const LetterDiscussion& d) { return d.UserID; },
            [](const User& u) { return u.ID; },
            [](LetterDiscussion& d, std::vector<User> rows) {
                if (!rows.empty()) d.User = std::move(rows.front());
            });
        !s) {
        return Fail(s.error());
    }
    // The profiles of all authors in one statement.
    std::vector<User*> users;
    for (auto& d : discussions) {
        // The pointers reach into discussions, so that vector must not grow or be reordered before
        // the profiles are set. Two discussions by one author give two entries, because each holds
        // its own User.
        if (d.User) users.push_back(&*d.User);
    }
    if (auto s = record::LoadRelation(
            db_, ctx, tables::UserProfiles(), "user_id", users, [](User* u) { return u->ID; },
            [](const UserProfile& p) { return p.UserID; },
            [](User* u, std::vector<UserProfile> rows) {
                if (!rows.empty()) u->Profile = std::move(rows.front());
            });
        !s) {
        return Fail(s.error());
    }
    return discussions;
}

Result<std::vector<User>> LetterDiscussionRepositoryImpl::GetUsersByIDs(const Context& ctx,
                                                                        const std::vector<Uuid>& ids) const {
    if (ids.empty()) return std::vector<User>{};
    auto users = record::FindByKeys(db_, ctx, tables::Users(), "id", ids);
    if (!users) return Fail(users.error());
    if (auto s = LoadUserProfiles(db_, ctx, *users); !s) return Fail(s.error());
    // The vector is moved out of the Result, which would otherwise be copied with its profiles.
    return std::move(*users);
}

}  // namespace kelvora
