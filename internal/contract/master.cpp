/*
 * Decodes create and update requests for the reference data and writes the matching responses. The
 * create and update decoders read the same keys, and the member types alone decide whether an
 * absent key can be told from an empty value. A new field therefore has to be added to both
 * decoders and to the response. The ids are already text here, so they are written without
 * UuidText.
 */
#include "internal/contract/master.hpp"

namespace kelvora {

namespace {

// Wraps a list as an object with one member, so LabelResponse items under "labels" give {"labels":
// [...]}. T needs whatever ToJsonArray asks of its elements.
template <class T>
json::value ListJson(std::string_view key, const std::vector<T>& items) {
    json::object o;
    o.emplace(key, ToJsonArray(items));
    return o;
}

}  // namespace

void CreateLabelRequest::Decode(JsonFields& f) { f.Str("name", Name).Str("color", Color); }
void UpdateLabelRequest::Decode(JsonFields& f) { f.Str("name", Name).Str("color", Color); }

json::value LabelResponse::ToJson() const {
    json::object o;
    o.reserve(5);
    o.emplace("id", ID);
    o.emplace("name", Name);
    EmplaceIfSet(o, "color", Color);
    o.emplace("created_at", TimeJson(CreatedAt));
    o.emplace("updated_at", TimeJson(UpdatedAt));
    return o;
}

json::value ListLabelsResponse::ToJson() const { return ListJson("labels", Labels); }

void CreatePriorityRequest::Decode(JsonFields& f) { f.Str("name", Name).Int("level", Level); }
void UpdatePriorityRequest::Decode(JsonFields& f) { f.Str("name", Name).Int("level", Level); }

// The same object is nested as "priority" in a letter, so a key added here appears there as well.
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

void CreateInstitutionRequest::Decode(JsonFields& f) {
    f.Str("name", Name)
        .Str("type", Type)
        .Str("address", Address)
        .Str("contact_person", ContactPerson)
        .Str("phone", Phone)
        .Str("email", Email);
}

void UpdateInstitutionRequest::Decode(JsonFields& f) {
    f.Str("name", Name)
        .Str("type", Type)
        .Str("address", Address)
        .Str("contact_person", ContactPerson)
        .Str("phone", Phone)
        .Str("email", Email);
}

// Writes 5 to 9 keys, as the four contact details are conditional. Letters nest this object as
// "sender_institution".
json::value InstitutionResponse::ToJson() const {
    json::object o;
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

// The two flags stay unset when their keys are absent; no default is filled in here, so the code
// that uses the request must do it.
void CreateDispositionActionRequest::Decode(JsonFields& f) {
    f.Str("code", Code)
        .Str("label", Label)
        .Str("description", Description)
        .Bool("requires_note", RequiresNote)
        .Str("group_name", GroupName)
        .Int("sort_order", SortOrder)
        .Bool("is_active", IsActive);
}

void UpdateDispositionActionRequest::Decode(JsonFields& f) {
    f.Str("code", Code)
        .Str("label", Label)
        .Str("description", Description)
        .Bool("requires_note", RequiresNote)
        .Str("group_name", GroupName)
        .Int("sort_order", SortOrder)
        .Bool("is_active", IsActive);
}

// Writes 7 to 10 keys, and is also nested as "action" in a disposition's selected actions.
json::value DispositionActionResponse::ToJson() const {
    json::object o;
    o.reserve(10);
    o.emplace("id", ID);
    o.emplace("code", Code);
    o.emplace("label", Label);
    EmplaceIfSet(o, "description", Description);
    o.emplace("requires_note", RequiresNote);
    EmplaceIfSet(o, "group_name", GroupName);
    // Tests for presence and not for the value, so a sort order of 0 is still written.
    if (SortOrder) o.emplace("sort_order", *SortOrder);
    o.emplace("is_active", IsActive);
    o.emplace("created_at", TimeJson(CreatedAt));
    o.emplace("updated_at", TimeJson(UpdatedAt));
    return o;
}

json::value ListDispositionActionsResponse::ToJson() const { return ListJson("actions", Actions); }

}  // namespace kelvora
