/*
 * Reads the bodies that create, change, send or cancel an outgoing letter, and writes letters,
 * replies and activity rows as JSON. Each Decode ties body keys to the members of its own record
 * through the JsonFields it is handed, and judges no values itself. Each ToJson builds a fresh
 * object from a const record, asking nested records for theirs. An absent value either drops its
 * key or becomes null, and that choice, made key by key, is part of what clients see.
 */
#include "internal/contract/letter_outgoing.hpp"

namespace kelvora {

namespace {
json::value UuidOrNull(const std::optional<Uuid>& id) { return id ? UuidJson(*id) : json::value(nullptr); }
}  // namespace

// Subject is a plain string while the other single values are optional, so after decoding an
// absent description can still be told from an empty one.
void CreateOutgoingLetterRequest::Decode(JsonFields& f) {
    f.Str("subject", Subject)
        .Str("description", Description)
        .Id("recipient_institution_id", RecipientInstitutionID)
        .Str("recipient_name", RecipientName)
        .Str("recipient_address", RecipientAddress)
        .Id("priority_id", PriorityID)
        .Any("in_reply_to", InReplyTo);
    // Attachments are read here but not by the update's Decode, so a key added to the shared chain
    // above belongs in both methods, an attachment key in this one.
    DecodeAttachments(f, Attachments);
}

// Subject is optional here, unlike in the create request, so that a body without it can leave the
// stored subject alone.
void UpdateOutgoingLetterRequest::Decode(JsonFields& f) {
    f.Str("subject", Subject)
        .Str("description", Description)
        .Id("recipient_institution_id", RecipientInstitutionID)
        .Str("recipient_name", RecipientName)
        .Str("recipient_address", RecipientAddress)
        .Id("priority_id", PriorityID)
        .Any("in_reply_to", InReplyTo);
}

void SendOutgoingLetterRequest::Decode(JsonFields& f) { f.TimeField("sent_at", SentAt).Str("sent_via", SentVia); }

void CancelOutgoingLetterRequest::Decode(JsonFields& f) { f.Str("reason", Reason); }

json::value RepliedLetterResponse::ToJson() const {
    json::object o;
    o.reserve(3);
    o.emplace("id", UuidText(ID));
    o.emplace("letter_number", LetterNumber);
    o.emplace("subject", Subject);
    return o;
}

json::value OutgoingLetterResponse::ToJson() const {
    json::object o;
    // Room for the 20 keys a full letter has; with the 11 optional ones unset, 9 remain.
    o.reserve(20);
    o.emplace("id", UuidText(ID));
    o.emplace("letter_number", JsonOrNull(LetterNumber));
    o.emplace("subject", Subject);
    EmplaceIfSet(o, "description", Description);
    if (RecipientInstitution) o.emplace("recipient_institution", RecipientInstitution->ToJson());
    EmplaceIfSet(o, "recipient_name", RecipientName);
    EmplaceIfSet(o, "recipient_address", RecipientAddress);
    if (Priority) o.emplace("priority", Priority->ToJson());
    EmplaceIfSet(o, "department_id", DepartmentID);
    o.emplace("status", Status);
    o.emplace("created_by", UuidText(CreatedBy));
    EmplaceIfSet(o, "approved_by", ApprovedBy);
    EmplaceIfSet(o, "approved_at", ApprovedAt);
    EmplaceIfSet(o, "sent_at", SentAt);
    EmplaceIfSet(o, "sent_via", SentVia);
    EmplaceIfSet(o, "cancel_reason", CancelReason);
    o.emplace("created_at", TimeJson(CreatedAt));
    o.emplace("updated_at", TimeJson(UpdatedAt));
    o.emplace("attachments", ToJsonArray(Attachments));
    o.emplace("in_reply_to", ToJsonArray(InReplyTo));
    return o;
}

json::value ListOutgoingLettersResponse::ToJson() const {
    json::object o;
    o.emplace("letters", ToJsonArray(Letters));
    o.emplace("pagination", Pagination.ToJson());
    return o;
}

json::value ReplyLetterResponse::ToJson() const {
    json::object o;
    o.reserve(5);
    o.emplace("id", UuidText(ID));
    o.emplace("letter_number", JsonOrNull(LetterNumber));
    o.emplace("subject", Subject);
    o.emplace("status", Status);
    // A reply not yet sent keeps this key with null, whereas OutgoingLetterResponse drops sent_at,
    // so the two shapes are not interchangeable.
    o.emplace("sent_at", TimeJson(SentAt));
    return o;
}

json::value ListRepliesResponse::ToJson() const { return json::object{{"replies", ToJsonArray(Replies)}}; }

// Every row carries the same ten keys, set or not, so a reader can tell "no actor" by null without
// testing for the key.
json::value ActivityLogResponse::ToJson() const {
    json::object o;
    o.reserve(10);
    o.emplace("id", UuidText(ID));
    o.emplace("action_type", ActionType);
    o.emplace("actor_user_id", UuidOrNull(ActorUserID));
    o.emplace("actor_department_id", UuidOrNull(ActorDepartmentID));
    o.emplace("target_type", JsonOrNull(TargetType));
    o.emplace("target_id", UuidOrNull(TargetID));
    o.emplace("from_status", JsonOrNull(FromStatus));
    o.emplace("to_status", JsonOrNull(ToStatus));
    // The one absent value here that does not become null. Both branches are spelled as
    // json::value because the conditional needs one common type.
    o.emplace("context", Context ? json::value(*Context) : json::value(json::object{}));
    o.emplace("occurred_at", TimeJson(OccurredAt));
    return o;
}

json::value ListActivityResponse::ToJson() const { return json::object{{"activity", ToJsonArray(Activity)}}; }

}  // namespace kelvora
