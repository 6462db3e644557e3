/*
 * Maps the API records of incoming letters, dispositions and discussions from and to JSON. On the
 * way in, Decode reads flat keys through a JsonFields chain, and ObjectList handles lists of
 * objects by running the element type's own Decode on a nested JsonFields. On the way out, the
 * ToJson methods call those of the records they hold. Optional values mostly vanish from the
 * output when unset, while lists are mostly written even when empty, so a change to either habit
 * alters what clients see.
 */
#include "internal/contract/letter.hpp"

namespace kelvora {

namespace {

// A list of objects: each element decoded into T (a null element gives an empty T). A value that is
// not a list, or an element that is not an object, fails the decoding.
template <class T>
void ObjectList(JsonFields& f, std::string_view key, std::string_view type, std::vector<T>& out) {
    const json::value* v = f.Find(key);
    // When Find gives nothing, out keeps what it held and no failure is recorded, which makes the
    // list optional.
    if (v == nullptr) return;
    if (!v->is_array()) {
        f.Fail(key, type);
        return;
    }
    // Filled apart from out, so a failure midway leaves out untouched: if the third of three
    // elements is bad, the first two are not handed over.
    std::vector<T> list;
    list.reserve(v->as_array().size());
    for (const auto& element : v->as_array()) {
        T item{};
        if (element.is_object()) {
            // The nested reader has its own failure state, so f learns of a bad element only
            // through the Fail call below.
            JsonFields nested(element.as_object());
            item.Decode(nested);
            if (!nested.ok()) {
                // The error names the list as a whole, not the element or the inner key: a bad
                // file_name is reported under "attachments".
                f.Fail(key, type);
                return;
            }
        } else if (!element.is_null()) {
            // Null alone may stand in for an object, and it keeps its place in the list: [{},
            // null] gives two items, while [{}, 3] fails.
            f.Fail(key, type);
            return;
        }
        list.push_back(std::move(item));
    }
    out = std::move(list);
}

}  // namespace

// ---- Incoming letters ----

void CreateIncomingLetterAttachment::Decode(JsonFields& f) {
    f.Str("file_url", FileURL).Str("file_name", FileName).Str("file_type", FileType);
}

void DecodeAttachments(JsonFields& f, std::vector<CreateIncomingLetterAttachment>& out) {
    // The type text is only passed on to Fail; the element type itself is deduced from out.
    ObjectList(f, "attachments", "[]contract.CreateIncomingLetterAttachment", out);
}

void CreateIncomingLetterRequest::Decode(JsonFields& f) {
    f.Str("reference_number", ReferenceNumber)
        .Str("subject", Subject)
        .Str("description", Description)
        .Id("priority_id", PriorityID)
        .Id("sender_institution_id", SenderInstitutionID)
        .TimeField("received_date", ReceivedDate)
        .TimeField("due_date", DueDate);
    // A separate step because ObjectList is a free function, not a link of the JsonFields chain.
    DecodeAttachments(f, Attachments);
}

// Takes status, which a create request does not read, and leaves attachments alone.
void UpdateIncomingLetterRequest::Decode(JsonFields& f) {
    f.Str("reference_number", ReferenceNumber)
        .Str("subject", Subject)
        .Str("description", Description)
        .Id("priority_id", PriorityID)
        .Id("sender_institution_id", SenderInstitutionID)
        .TimeField("received_date", ReceivedDate)
        .TimeField("due_date", DueDate)
        .Str("status", Status);
}

json::value IncomingLetterAttachmentResponse::ToJson() const {
    json::object o;
    o.reserve(5);
    o.emplace("id", UuidText(ID));
    o.emplace("file_url", FileURL);
    o.emplace("file_name", FileName);
    o.emplace("file_type", FileType);
    o.emplace("uploaded_at", TimeJson(UploadedAt));
    return o;
}

json::value IncomingLetterResponse::ToJson() const {
    json::object o;
    // Fourteen keys when everything is set; the five optional ones can drop out, leaving nine.
    o.reserve(14);
    o.emplace("id", UuidText(ID));
    o.emplace("letter_number", LetterNumber);
    EmplaceIfSet(o, "reference_number", ReferenceNumber);
    o.emplace("subject", Subject);
    EmplaceIfSet(o, "description", Description);
    // The nested record is reached through the optional, so the test has to come before the arrow.
    if (Priority) o.emplace("priority", Priority->ToJson());
    if (SenderInstitution) o.emplace("sender_institution", SenderInstitution->ToJson());
    o.emplace("received_date", TimeJson(ReceivedDate));
    EmplaceIfSet(o, "due_date", DueDate);
    o.emplace("status", Status);
    o.emplace("created_by", UuidText(CreatedBy));
    o.emplace("created_at", TimeJson(CreatedAt));
    o.emplace("updated_at", TimeJson(UpdatedAt));
    o.emplace("attachments", ToJsonArray(Attachments));
    return o;
}

json::value ListIncomingLettersResponse::ToJson() const {
    json::object o;
    o.emplace("letters", ToJsonArray(Letters));
    o.emplace("pagination", Pagination.ToJson());
    return o;
}

// ---- Dispositions ----

void CreateDispositionActionSelection::Decode(JsonFields& f) { f.Id("action_id", ActionID).Str("note", Note); }

void CreateLetterDispositionRequest::Decode(JsonFields& f) {
    f.Id("from_department", FromDepartment)
        .Id("letter_id", LetterID)
        .IdList("to_department_ids", ToDepartmentIDs)
        .Str("notes", Notes);
    // Each selection is decoded by CreateDispositionActionSelection::Decode; a null element
    // becomes a selection with the nil action id and no note.
    ObjectList(f, "selected_actions", "[]contract.CreateDispositionActionSelection", SelectedActions);
}

json::value LetterVerificationResponse::ToJson() const {
    json::object o;
    o.reserve(4);
    o.emplace("valid", Valid);
    o.emplace("rows", Rows);
    // Built by hand because the problems are plain strings without a ToJson; when there are none,
    // the key holds an empty list.
    json::array problems;
    problems.reserve(Problems.size());
    for (const auto& p : Problems) problems.emplace_back(p);
    o.emplace("problems", std::move(problems));
    // Written as null when no seal covers the letter, rather than left out like the optional keys
    // of the other records here.
    o.emplace("sealed_through", SealedThrough ? TimeJson(*SealedThrough) : json::value(nullptr));
    return o;
}

json::value DispositionResponse::ToJson() const {
    json::object o;
    o.reserve(8);
    o.emplace("id", UuidText(ID));
    o.emplace("letter_id", UuidText(LetterID));
    o.emplace("department_id", UuidText(DepartmentID));
    EmplaceIfSet(o, "notes", Notes);
    EmplaceIfSet(o, "read_at", ReadAt);
    o.emplace("created_by", UuidText(CreatedBy));
    o.emplace("created_at", TimeJson(CreatedAt));
    o.emplace("updated_at", TimeJson(UpdatedAt));
    return o;
}

json::value ListDispositionsResponse::ToJson() const {
    return json::object{{"dispositions", ToJsonArray(Dispositions)}};
}

json::value DispositionDepartmentResponse::ToJson() const {
    json::object o;
    o.reserve(4);
    o.emplace("id", UuidText(ID));
    o.emplace("department_id", UuidText(DepartmentID));
    o.emplace("created_at", TimeJson(CreatedAt));
    // The department_id above is written regardless, so a client can still tell which department
    // was meant when its record was not found.
    if (Department) o.emplace("department", Department->ToJson());
    return o;
}

json::value DispositionActionSelectionResponse::ToJson() const {
    json::object o;
    o.reserve(6);
    o.emplace("id", UuidText(ID));
    o.emplace("action_id", UuidText(ActionID));
    if (Action) o.emplace("action", Action->ToJson());
    EmplaceIfSet(o, "note", Note);
    o.emplace("created_by", UuidText(CreatedBy));
    o.emplace("created_at", TimeJson(CreatedAt));
    return o;
}

json::value DispositionNoteResponse::ToJson() const {
    json::object o;
    o.reserve(5);
    o.emplace("id", UuidText(ID));
    EmplaceIfSet(o, "user_id", UserID);
    o.emplace("note", Note);
    o.emplace("created_at", TimeJson(CreatedAt));
    if (User) o.emplace("user", User->ToJson());
    return o;
}

json::value EnhancedDispositionResponse::ToJson() const {
    // Twelve keys at most, nine when department_id, notes and read_at are all unset.
    json::object o;
    o.reserve(12);
    o.emplace("id", UuidText(ID));
    o.emplace("letter_id", UuidText(LetterID));
    EmplaceIfSet(o, "department_id", DepartmentID);
    EmplaceIfSet(o, "notes", Notes);
    EmplaceIfSet(o, "read_at", ReadAt);
    o.emplace("created_by", UuidText(CreatedBy));
    o.emplace("created_at", TimeJson(CreatedAt));
    o.emplace("updated_at", TimeJson(UpdatedAt));
    // Written without a test, unlike the optional Department of DispositionDepartmentResponse:
    // this one is a plain member and has a value even when nothing was found.
    o.emplace("department", Department.ToJson());
    o.emplace("departments", ToJsonArray(Departments));
    o.emplace("actions", ToJsonArray(Actions));
    o.emplace("disposition_notes", ToJsonArray(DispositionNotes));
    return o;
}

// ---- Discussions ----

void CreateLetterDiscussionRequest::Decode(JsonFields& f) {
    f.Id("parent_id", ParentID).Str("message", Message).Map("mentions", Mentions);
}

void UpdateLetterDiscussionRequest::Decode(JsonFields& f) { f.Str("message", Message).Map("mentions", Mentions); }

json::value LetterDiscussionResponse::ToJson() const {
    json::object o;
    // Eleven keys at most. A top-level message that was never edited, with no mentions and no user
    // loaded, has six.
    o.reserve(11);
    o.emplace("id", UuidText(ID));
    o.emplace("letter_id", UuidText(LetterID));
    EmplaceIfSet(o, "parent_id", ParentID);
    o.emplace("user_id", UuidText(UserID));
    o.emplace("message", Message);
    // An absent map and an empty one look the same to the client; the presence test guards the
    // dereference after it.
    if (Mentions && !Mentions->empty()) o.emplace("mentions", *Mentions);
    o.emplace("created_at", TimeJson(CreatedAt));
    o.emplace("updated_at", TimeJson(UpdatedAt));
    EmplaceIfSet(o, "edited_at", EditedAt);
    if (User) o.emplace("user", User->ToJson());
    if (!MentionedUsers.empty()) o.emplace("mentioned_users", ToJsonArray(MentionedUsers));
    return o;
}

json::value ListEnhancedDispositionsResponse::ToJson() const {
    json::object o;
    o.emplace("dispositions", ToJsonArray(Dispositions));
    // Discussions sit beside the dispositions as one flat list; a reply is tied to its parent only
    // by parent_id, not by nesting.
    o.emplace("discussions", ToJsonArray(Discussions));
    return o;
}

}  // namespace kelvora
