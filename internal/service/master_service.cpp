/*
 * Lists, creates, updates and deletes labels, priorities, institutions and disposition actions,
 * each kind through its own repository. The four sections follow one pattern: a list is converted
 * whole, a create fills a record and answers from it, an update goes through ChangeAndReadBack,
 * and a delete passes the repository's Status on. The converters take vectors, so One bridges them
 * to single answers. Errors leave as the repository gave them, and conversion runs only after the
 * repository calls have succeeded.
 */
#include "internal/service/master_service.hpp"

#include "internal/transformer/master_transformer.hpp"

namespace kelvora {

namespace {

// The answer record of one stored record.
template <class Record, class Convert>
auto One(const Record& record, Convert convert) {
    // The record is copied into a vector of one to fit the converter; convert must return at least
    // one element, or front() has nothing to refer to. The vector it returns lives until the end
    // of this statement, and auto returns a value, so the element is moved out before the vector
    // goes.
    return std::move(convert(std::vector<Record>{record}).front());
}

// A change writes the carried columns and answers the row as read back: an unknown id fails the
// read with "record not found".
template <class Repo, class Changes, class Convert>
auto ChangeAndReadBack(const Repo& repo, const Context& ctx, const Uuid& id, const Changes& changes, Convert convert)
    -> Result<decltype(One(*repo.Get(ctx, id), convert))> {
    // The write comes first so that the read sees its result. The answer then shows the whole row,
    // including columns the request left out.
    if (auto s = repo.Update(ctx, id, changes); !s) return Fail(s.error());
    auto stored = repo.Get(ctx, id);
    if (!stored) return Fail(stored.error());
    return One(*stored, convert);
}

}  // namespace

// ---- Labels ----

Result<ListLabelsResponse> MasterServiceImpl::ListLabels(const Context& ctx) const {
    auto rows = labels_.List(ctx);
    if (!rows) return Fail(rows.error());
    return ListLabelsResponse{LabelsToContract(*rows)};
}

Result<LabelResponse> MasterServiceImpl::CreateLabel(const Context& ctx, const CreateLabelRequest& req) const {
    Label record;
    record.Name = req.Name;
    record.Color = req.Color;
    if (auto s = labels_.Create(ctx, record); !s) return Fail(s.error());
    // Converts the very object passed to Create, with no read back as an update has, so the answer
    // shows what that object holds after the call.
    return One(record, LabelsToContract);
}

Result<LabelResponse> MasterServiceImpl::UpdateLabel(const Context& ctx, const Uuid& id,
                                                     const UpdateLabelRequest& req) const {
    // Designated initializers must follow the order in which LabelChanges declares its members, so
    // the order here is not free.
    return ChangeAndReadBack(labels_, ctx, id, LabelChanges{.Name = req.Name, .Color = req.Color}, LabelsToContract);
}

Status MasterServiceImpl::DeleteLabel(const Context& ctx, const Uuid& id) const { return labels_.Delete(ctx, id); }

// ---- Priorities ----

Result<ListPrioritiesResponse> MasterServiceImpl::ListPriorities(const Context& ctx) const {
    auto rows = priorities_.List(ctx);
    if (!rows) return Fail(rows.error());
    return ListPrioritiesResponse{PrioritiesToContract(*rows)};
}

Result<PriorityResponse> MasterServiceImpl::CreatePriority(const Context& ctx, const CreatePriorityRequest& req) const {
    Priority record;
    record.Name = req.Name;
    record.Level = req.Level;
    if (auto s = priorities_.Create(ctx, record); !s) return Fail(s.error());
    return One(record, PrioritiesToContract);
}

Result<PriorityResponse> MasterServiceImpl::UpdatePriority(const Context& ctx, const Uuid& id,
                                                           const UpdatePriorityRequest& req) const {
    return ChangeAndReadBack(priorities_, ctx, id, PriorityChanges{.Name = req.Name, .Level = req.Level},
                             PrioritiesToContract);
}

// No read comes first, so what an unknown id gives is up to the repository.
Status MasterServiceImpl::DeletePriority(const Context& ctx, const Uuid& id) const {
    return priorities_.Delete(ctx, id);
}

// ---- Institutions ----

Result<ListInstitutionsResponse> MasterServiceImpl::ListInstitutions(const Context& ctx) const {
    auto rows = institutions_.List(ctx);
    if (!rows) return Fail(rows.error());
    return ListInstitutionsResponse{InstitutionsToContract(*rows)};
}

Result<InstitutionResponse> MasterServiceImpl::CreateInstitution(const Context& ctx,
                                                                 const CreateInstitutionRequest& req) const {
    // Columns not set below keep the values a new Institution starts with.
    Institution record;
    record.Name = req.Name;
    record.Type = req.Type;
    record.Address = req.Address;
    record.ContactPerson = req.ContactPerson;
    record.Phone = req.Phone;
    record.Email = req.Email;
    if (auto s = institutions_.Create(ctx, record); !s) return Fail(s.error());
    return One(record, InstitutionsToContract);
}

Result<InstitutionResponse> MasterServiceImpl::UpdateInstitution(const Context& ctx, const Uuid& id,
                                                                 const UpdateInstitutionRequest& req) const {
    // Fields are passed as the request has them, without testing which are present: leaving out
    // the absent ones is the repository's part.
    InstitutionChanges changes{.Name = req.Name,
                               .Type = req.Type,
                               .Address = req.Address,
                               .ContactPerson = req.ContactPerson,
                               .Phone = req.Phone,
                               .Email = req.Email};
    return ChangeAndReadBack(institutions_, ctx, id, changes, InstitutionsToContract);
}

Status MasterServiceImpl::DeleteInstitution(const Context& ctx, const Uuid& id) const {
    return institutions_.Delete(ctx, id);
}

// ---- Disposition actions ----

Result<ListDispositionActionsResponse> MasterServiceImpl::ListDispositionActions(const Context& ctx) const {
    auto rows = actions_.List(ctx);
    if (!rows) return Fail(rows.error());
    return ListDispositionActionsResponse{DispositionActionsToContract(*rows)};
}

Result<DispositionActionResponse> MasterServiceImpl::CreateDispositionAction(
    const Context& ctx, const CreateDispositionActionRequest& req) const {
    DispositionAction record;
    record.Code = req.Code;
    record.Label = req.Label;
    record.Description = req.Description;
    // When left out, RequiresNote becomes false here and IsActive below becomes true; an explicit
    // value wins, so IsActive sent as false stays false.
    record.RequiresNote = req.RequiresNote.value_or(false);
    record.GroupName = req.GroupName;
    record.SortOrder = req.SortOrder;
    record.IsActive = req.IsActive.value_or(true);
    if (auto s = actions_.Create(ctx, record); !s) return Fail(s.error());
    return One(record, DispositionActionsToContract);
}

Result<DispositionActionResponse> MasterServiceImpl::UpdateDispositionAction(
    const Context& ctx, const Uuid& id, const UpdateDispositionActionRequest& req) const {
    // The defaults of a create are not used here: an update that leaves out IsActive must not
    // switch an inactive action back on.
    DispositionActionChanges changes{.Code = req.Code,
                                     .Label = req.Label,
                                     .Description = req.Description,
                                     .RequiresNote = req.RequiresNote,
                                     .GroupName = req.GroupName,
                                     .SortOrder = req.SortOrder,
                                     .IsActive = req.IsActive};
    return ChangeAndReadBack(actions_, ctx, id, changes, DispositionActionsToContract);
}

Status MasterServiceImpl::DeleteDispositionAction(const Context& ctx, const Uuid& id) const {
    return actions_.Delete(ctx, id);
}

}  // namespace kelvora
