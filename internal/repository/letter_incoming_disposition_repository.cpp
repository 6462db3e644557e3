/*
 * Stores dispositions and reads them back with their related records. ListByLetter fetches the
 * rows of a letter and hands them to LoadRelations, which fills the relations level by level:
 * first the rows that belong to the dispositions, then the rows those refer to. The levels are
 * connected by raw pointers into the vectors being filled, so a parent list must be complete
 * before pointers to its elements are collected. The first failure ends the loading.
 */
#include "internal/repository/letter_incoming_disposition_repository.hpp"

#include "internal/repository/record.hpp"
#include "internal/repository/tables.hpp"

namespace kelvora {

namespace {

constexpr std::string_view kWhereLetter = "letter_id = $1";
constexpr std::string_view kOrderCreated = "created_at ASC";

// Attaches the first row of a belongs-to relation.
template <class Owner, class Row>
auto AttachFirst(std::optional<Row> Owner::*member) {
    // The member pointer is captured by value, so the returned callback stays valid after
    // AttachFirst has ended. With no rows the member keeps its earlier value, and rows after the
    // first are dropped.
    return [member](Owner* owner, std::vector<Row> rows) {
        if (!rows.empty()) owner->*member = std::move(rows.front());
    };
}

}  // namespace

Status LetterIncomingDispositionRepositoryImpl::Create(const Context& ctx,
                                                       LetterIncomingDisposition& disposition) const {
    return record::Insert(db_, ctx, tables::Dispositions(), disposition);
}

Result<std::vector<LetterIncomingDisposition>> LetterIncomingDispositionRepositoryImpl::ListByLetter(
    const Context& ctx, const Uuid& letter_id) const {
    auto found = record::Find(db_, ctx, tables::Dispositions(),
                              {.where = kWhereLetter, .params = {Param(letter_id)}, .order_by = kOrderCreated});
    if (!found) return Fail(found.error());
    std::vector<LetterIncomingDisposition> dispositions = std::move(*found);
    // The dispositions are returned only with their relations loaded; if one relation fails, the
    // whole listing fails.
    if (auto s = LoadRelations(ctx, dispositions); !s) return Fail(s.error());
    return dispositions;
}

Status LetterIncomingDispositionRepositoryImpl::LoadRelations(
    const Context& ctx, std::vector<LetterIncomingDisposition>& dispositions) const {
    // These pointers aim into the caller's vector and are used by every step below, so the vector
    // must not grow, shrink or be reassigned until the function returns.
    std::vector<LetterIncomingDisposition*> owners;
    owners.reserve(dispositions.size());
    for (auto& d : dispositions) owners.push_back(&d);

    // Department
    if (auto s = record::LoadRelation(
            db_, ctx, tables::Departments(), "id", owners, [](LetterIncomingDisposition* d) { return d->DepartmentID; },
            [](const Department& r) { return r.ID; }, AttachFirst(&LetterIncomingDisposition::Department));
        !s) {
        // Returning here leaves the caller's dispositions partly filled: relations loaded before
        // the failure stay attached.
        return Fail(s.error());
    }

    // Departments, then their Department
    if (auto s = record::LoadRelation(
            db_, ctx, tables::DispositionDepartments(), "letter_incoming_disposition_id", owners,
            [](LetterIncomingDisposition* d) { return d->ID; },
            [](const LetterIncomingDispositionDepartment& r) { return r.LetterIncomingDispositionID; },
            [](LetterIncomingDisposition* d, std::vector<LetterIncomingDispositionDepartment> rows) {
                // The whole list is replaced rather than appended to, so rows from an earlier load
                // are not kept beside the new ones.
                d->Departments = std::move(rows);
            });
        !s) {
        return Fail(s.error());
    }
    // Flattens the link rows of all dispositions, so their departments are loaded together.
    // Dispositions with 2, 0 and 1 links give three targets. This has to follow the step above,
    // because assigning d->Departments afterwards would leave these pointers dangling.
    std::vector<LetterIncomingDispositionDepartment*> targets;
    for (auto* d : owners) {
        for (auto& t : d->Departments) targets.push_back(&t);
    }
    if (auto s = record::LoadRelation(
            db_, ctx, tables::Departments(), "id", targets,
            [](LetterIncomingDispositionDepartment* t) { return t->DepartmentID; },
            [](const Department& r) { return r.ID; }, AttachFirst(&LetterIncomingDispositionDepartment::Department));
        !s) {
        return Fail(s.error());
    }

    // ActionSelections, then their Action
    if (auto s = record::LoadRelation(
            db_, ctx, tables::ActionSelections(), "disposition_id", owners,
            [](LetterIncomingDisposition* d) { return d->ID; },
            [](const LetterDispositionActionSelection& r) { return r.DispositionID; },
            [](LetterIncomingDisposition* d, std::vector<LetterDispositionActionSelection> rows) {
                d->ActionSelections = std::move(rows);
            });
        !s) {
        return Fail(s.error());
    }
    // The same flattening for the selections, again only after their lists are in place; the
    // callbacks then write each Action directly into the selection held by its disposition.
    std::vector<LetterDispositionActionSelection*> selections;
    for (auto* d : owners) {
        for (auto& a : d->ActionSelections) selections.push_back(&a);
    }
    if (auto s = record::LoadRelation(
            db_, ctx, tables::DispositionActions(), "id", selections,
            [](LetterDispositionActionSelection* a) { return a->ActionID; },
            [](const DispositionAction& r) { return r.ID; }, AttachFirst(&LetterDispositionActionSelection::Action));
        !s) {
        return Fail(s.error());
    }

    // DispositionNotes, then their User
    if (auto s = record::LoadRelation(
            db_, ctx, tables::DispositionNotes(), "disposition_id", owners,
            [](LetterIncomingDisposition* d) { return d->ID; },
            [](const DispositionNote& r) { return r.DispositionID; },
            [](LetterIncomingDisposition* d, std::vector<DispositionNote> rows) {
                d->DispositionNotes = std::move(rows);
            });
        !s) {
        return Fail(s.error());
    }
    // Notes are gathered across all dispositions too, so the users are looked up for the combined
    // list instead of once per disposition.
    std::vector<DispositionNote*> notes;
    for (auto* d : owners) {
        for (auto& n : d->DispositionNotes) notes.push_back(&n);
    }
    if (auto s = record::LoadRelation(
            db_, ctx, tables::Users(), "id", notes, [](DispositionNote* n) { return n->UserID; },
            [](const User& r) { return r.ID; }, AttachFirst(&DispositionNote::User));
        !s) {
        return Fail(s.error());
    }
    return {};
}

}  // namespace kelvora
