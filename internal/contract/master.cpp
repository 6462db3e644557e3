/*
 * Reads create and update bodies and writes responses for four families of master data: labels,
 * priorities, institutions and disposition actions. The two Decode methods of a family hand
 * themselves to one shared template, so both accept the same keys. The type of the member each key
 * is tied to then carries the difference between required and optional. Responses are written one
 * record at a time, and ListJson wraps a list of them under its family's key.
 */
#include "internal/contract/master.hpp"

namespace kelvora {

namespace {

// Wraps a list in an object with a single key, leaving room for further keys beside the list
// without changing its place.
template <class T>
json::value ListJson(std::string_view key, const std::vector<T>& items) {
    json::object o;
    o.emplace(key, ToJsonArray(items));
    return o;
}

// The members of each family's bodies, one list for its create and its update request: the create's
// required members are plain, the update's all optional.
template <class Request>
void DecodeLabel(JsonFields& f, Request& r) {
    f.Str("name", r.Name).Str("color", r.Color);
}
// Request must have members called Name and Level; as the template reaches them by name, renaming
// one in just one of the two requests stops the build.
template <class Request>
void DecodePriority(JsonFields& f, Request& r) {
    f.Str("name", r.Name).Int("level", r.Level);
}
template <class Request>
void DecodeInstitution(JsonFields& f, Request& r) {
    f.Str("name", r.Name)
        .Str("type", r.Type)
        .Str("address", r.Address)
        .Str("contact_person", r.ContactPerson)
        .Str("phone", r.Phone)
        .Str("email", r.Email);
}
// For an update, "is_active": false has to stay distinct from a body without the key, which is why
// the update's members are optional even for the booleans.
template <class Request>
void DecodeDispositionAction(JsonFields& f, Request& r) {
    f.Str("code", r.Code)
        .Str("label", r.Label)
        .Str("description", r.Description)
        .Bool("requires_note", r.RequiresNote)
        .Str("group_name", r.GroupName)
        .Int("sort_order", r.SortOrder)
        .Bool("is_active", r.IsActive);
}

}  // namespace

// Request is deduced from *this, so each record gets its own instance of the template with its own
// member types.
void CreateLabelRequest::Decode(JsonFields& f) { DecodeLabel(f, *this); }
void UpdateLabelRequest::Decode(JsonFields& f) { DecodeLabel(f, *this); }

json::value LabelResponse::ToJson() const {
    json::object o;
    o.reserve(5);
    // ID goes in as it stands, without the UuidText call the letter records use, so its type must
    // be one that json::value takes directly.
    o.emplace("id", ID);
    o.emplace("name", Name);
    EmplaceIfSet(o, "color", Color);
    o.emplace("created_at", TimeJson(CreatedAt));
    o.emplace("updated_at", TimeJson(UpdatedAt));
    return o;
}

json::value ListLabelsResponse::ToJson() const { return ListJson("labels", Labels); }

void CreatePriorityRequest::Decode(JsonFields& f) { DecodePriority(f, *this); }
void UpdatePriorityRequest::Decode(JsonFields& f) { DecodePriority(f, *this); }

json::value PriorityResponse::ToJson() const {
    json::object o;
    o.reserve(5);
    o.emplace("id", ID);
    o.emplace("name", Name);
    o.emplace("level", Level);
    o.emplace("created_at", TimeJson(CreatedAt));
    o.emplace("updated_at", TimeJson(UpdatedAt));
    return o;
}

json::value ListPrioritiesResponse::ToJson() const { return ListJson("priorities", Priorities); }

void CreateInstitutionRequest::Decode(JsonFields& f) { DecodeInstitution(f, *this); }
void UpdateInstitutionRequest::Decode(JsonFields& f) { DecodeInstitution(f, *this); }

json::value InstitutionResponse::ToJson() const {
    json::object o;
    // Nine keys at most; an institution with no address, contact person, phone or email is written
    // with five.
    o.reserve(9);
    o.emplace("id", ID);
    o.emplace("name", Name);
    o.emplace("type", Type);
    EmplaceIfSet(o, "address", Address);
    EmplaceIfSet(o, "contact_person", ContactPerson);
    EmplaceIfSet(o, "phone", Phone);
    EmplaceIfSet(o, "email", Email);
    o.emplace("created_at", TimeJson(CreatedAt));
    o.emplace("updated_at", TimeJson(UpdatedAt));
    return o;
}

json::value ListInstitutionsResponse::ToJson() const { return ListJson("institutions", Institutions); }

void CreateDispositionActionRequest::Decode(JsonFields& f) { DecodeDispositionAction(f, *this); }
void UpdateDispositionActionRequest::Decode(JsonFields& f) { DecodeDispositionAction(f, *this); }

json::value DispositionActionResponse::ToJson() const {
    json::object o;
    o.reserve(10);
    o.emplace("id", ID);
    o.emplace("code", Code);
    o.emplace("label", Label);
    EmplaceIfSet(o, "description", Description);
    o.emplace("requires_note", RequiresNote);
    EmplaceIfSet(o, "group_name", GroupName);
    // Tests whether a sort order is present, not whether it is nonzero: an order of 0 is written
    // as 0, and the key is dropped just when there is none.
    if (SortOrder) o.emplace("sort_order", *SortOrder);
    o.emplace("is_active", IsActive);
    o.emplace("created_at", TimeJson(CreatedAt));
    o.emplace("updated_at", TimeJson(UpdatedAt));
    return o;
}

// The key is "actions", shorter than the record's name; clients read the list under it.
json::value ListDispositionActionsResponse::ToJson() const { return ListJson("actions", Actions); }

}  // namespace kelvora
