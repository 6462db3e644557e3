/*
 * Declares the request and response records that the reference data endpoints exchange as JSON.
 * Create requests hold required values as plain members, while update requests make every member
 * optional so that an absent key differs from a given value. Responses carry ids as text and start
 * their times at the zero time until filled in. Each list response wraps its items so that they go
 * out under a named key.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/util/json.hpp"
#include "internal/util/time.hpp"

// API records of the reference data: labels, priorities, institutions, disposition actions.
namespace kelvora {

// ---- Labels ----

struct CreateLabelRequest {
    // Plain text, so a missing name and an empty one both end up as the empty text and must be
    // rejected, if at all, after decoding.
    std::string Name;
    std::optional<std::string> Color;
    void Decode(JsonFields& f);
};

// Both members start unset, so an empty body decodes to a request that asks for no change.
struct UpdateLabelRequest {
    std::optional<std::string> Name;
    std::optional<std::string> Color;
    void Decode(JsonFields& f);
};

struct LabelResponse {
    std::string ID;
    std::string Name;
    std::optional<std::string> Color;  // omitted when null
    Time CreatedAt = kZeroTime;
    Time UpdatedAt = kZeroTime;
    json::value ToJson() const;
};

struct ListLabelsResponse {
    std::vector<LabelResponse> Labels;
    json::value ToJson() const;
};

// ---- Priorities ----

struct CreatePriorityRequest {
    std::string Name;
    // Starts at 0, so a body without "level" looks the same as one that sends 0.
    std::int64_t Level = 0;
    void Decode(JsonFields& f);
};

struct UpdatePriorityRequest {
    std::optional<std::string> Name;
    // Optional, unlike in the create request, so that a change to level 0 can be told from no
    // change.
    std::optional<std::int64_t> Level;
    void Decode(JsonFields& f);
};

struct PriorityResponse {
    std::string ID;
    std::string Name;
    std::int64_t Level = 0;
    Time CreatedAt = kZeroTime;
    Time UpdatedAt = kZeroTime;
    json::value ToJson() const;
};

struct ListPrioritiesResponse {
    std::vector<PriorityResponse> Priorities;
    json::value ToJson() const;
};

// ---- Institutions ----

struct CreateInstitutionRequest {
    std::string Name;
    // Name and type are the plain members here; the contact details below can be absent.
    std::string Type;
    std::optional<std::string> Address;
    std::optional<std::string> ContactPerson;
    std::optional<std::string> Phone;
    std::optional<std::string> Email;
    void Decode(JsonFields& f);
};

struct UpdateInstitutionRequest {
    std::optional<std::string> Name;
    std::optional<std::string> Type;
    std::optional<std::string> Address;
    std::optional<std::string> ContactPerson;
    std::optional<std::string> Phone;
    std::optional<std::string> Email;
    void Decode(JsonFields& f);
};

// Has the same contact details as the requests, so a new one has to be added to all three records.
struct InstitutionResponse {
    std::string ID;
    std::string Name;
    std::string Type;
    std::optional<std::string> Address;  // the optional members are omitted when null
    std::optional<std::string> ContactPerson;
    std::optional<std::string> Phone;
    std::optional<std::string> Email;
    Time CreatedAt = kZeroTime;
    Time UpdatedAt = kZeroTime;
    json::value ToJson() const;
};

struct ListInstitutionsResponse {
    std::vector<InstitutionResponse> Institutions;
    json::value ToJson() const;
};

// ---- Disposition actions ----

struct CreateDispositionActionRequest {
    std::string Code;
    std::string Label;
    std::optional<std::string> Description;
    std::optional<bool> RequiresNote;  // false when left out
    std::optional<std::string> GroupName;
    // An absent order stays distinct from an explicit 0, and the response keeps the same
    // difference.
    std::optional<std::int64_t> SortOrder;
    std::optional<bool> IsActive;  // true when left out
    void Decode(JsonFields& f);
};

// Here an unset flag means that the body did not give one, so the defaults noted for creation must
// not be applied to an update.
struct UpdateDispositionActionRequest {
    std::optional<std::string> Code;
    std::optional<std::string> Label;
    std::optional<std::string> Description;
    std::optional<bool> RequiresNote;
    std::optional<std::string> GroupName;
    std::optional<std::int64_t> SortOrder;
    std::optional<bool> IsActive;
    void Decode(JsonFields& f);
};

struct DispositionActionResponse {
    std::string ID;
    std::string Code;
    std::string Label;
    std::optional<std::string> Description;  // omitted when null
    bool RequiresNote = false;
    std::optional<std::string> GroupName;   // omitted when null
    std::optional<std::int64_t> SortOrder;  // omitted when null
    // Starts as true, so code that fills the record must set it for an inactive action.
    bool IsActive = true;
    Time CreatedAt = kZeroTime;
    Time UpdatedAt = kZeroTime;
    json::value ToJson() const;
};

struct ListDispositionActionsResponse {
    std::vector<DispositionActionResponse> Actions;
    json::value ToJson() const;
};

}  // namespace kelvora
