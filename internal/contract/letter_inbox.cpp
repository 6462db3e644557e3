/*
 * Writes the inbox answers as JSON, wrapping records from the letter contract instead of listing
 * their fields again. A change to the letter or disposition output therefore shows up here too.
 * Lists go out with their pagination beside them.
 */
#include "internal/contract/letter_inbox.hpp"

namespace kelvora {

json::value ReceiptResponse::ToJson() const {
    json::object o;
    o.reserve(3);
    o.emplace("status", Status);
    // The optional goes to TimeJson as it is, since EmplaceIfSet would drop the key and a receipt
    // has to keep it.
    o.emplace("read_at", TimeJson(ReadAt));
    o.emplace("completed_at", TimeJson(CompletedAt));
    return o;
}

json::value InboxLetterResponse::ToJson() const {
    json::object o;
    o.reserve(3);
    o.emplace("letter", Letter.ToJson());
    o.emplace("receipt", Receipt.ToJson());
    o.emplace("overdue", Overdue);
    return o;
}

json::value ListInboxResponse::ToJson() const {
    json::object o;
    o.emplace("letters", ToJsonArray(Letters));
    o.emplace("pagination", Pagination.ToJson());
    return o;
}

json::value InboxSummaryResponse::ToJson() const {
    json::object o;
    o.reserve(4);
    o.emplace("unread", Unread);
    o.emplace("open", Open);
    o.emplace("overdue", Overdue);
    o.emplace("dispositions_unread", DispositionsUnread);
    return o;
}

json::value DispositionInboxLetterResponse::ToJson() const {
    json::object o;
    o.reserve(5);
    o.emplace("id", UuidText(ID));
    o.emplace("letter_number", LetterNumber);
    o.emplace("subject", Subject);
    EmplaceIfSet(o, "due_date", DueDate);
    o.emplace("status", Status);
    return o;
}

json::value DispositionInboxItemResponse::ToJson() const {
    // Disposition.ToJson returns an object, which as_object relies on; "letter" is then appended
    // as its last member.
    json::value v = Disposition.ToJson();
    v.as_object().emplace("letter", Letter.ToJson());
    return v;
}

json::value ListDispositionInboxResponse::ToJson() const {
    json::object o;
    o.emplace("dispositions", ToJsonArray(Dispositions));
    o.emplace("pagination", Pagination.ToJson());
    return o;
}

}  // namespace kelvora
