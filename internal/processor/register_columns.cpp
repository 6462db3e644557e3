/*
 * Defines what each register shows and in which order. A column joins a title and a width share to
 * a function that picks its cell from a row; the writers walk the span from RegisterColumns and
 * call that function for each letter, so both documents show the same columns. BookTime gives the
 * short form of a time.
 */
#include "internal/processor/register_writer.hpp"

namespace kelvora {

namespace {

// The cell only views the string, so it must not outlive the row it came from.
RegisterCell Text(const std::string& text) { return {.Text = text, .At = std::nullopt, .IsTime = false}; }
RegisterCell Text(const std::optional<std::string>& text) { return text ? Text(*text) : RegisterCell{}; }
// IsTime is set even without a time, so a writer takes its time branch and leaves the cell empty.
RegisterCell At(const std::optional<Time>& at) { return {.Text = std::nullopt, .At = at, .IsTime = true}; }

// The shares add up to 1.00, here and in kOutgoing, so widening one column means narrowing
// another.
constexpr RegisterColumn kIncoming[] = {
    {"Number", 0.09, [](const RegisterRow& r) { return Text(r.LetterNumber); }},
    {"Reference", 0.09, [](const RegisterRow& r) { return Text(r.ReferenceNumber); }},
    {"Registered", 0.08, [](const RegisterRow& r) { return At(r.CreatedAt); }},
    {"Received", 0.08, [](const RegisterRow& r) { return At(r.ReceivedDate); }},
    {"Due", 0.08, [](const RegisterRow& r) { return At(r.DueDate); }},
    {"Sender", 0.13, [](const RegisterRow& r) { return Text(r.PartyInstitution); }},
    {"Subject", 0.23, [](const RegisterRow& r) { return Text(r.Subject); }},
    {"Status", 0.06, [](const RegisterRow& r) { return Text(r.Status); }},
    {"Priority", 0.06, [](const RegisterRow& r) { return Text(r.Priority); }},
    {"Attachments", 0.10, [](const RegisterRow& r) { return Text(r.Attachments); }},
};

constexpr RegisterColumn kOutgoing[] = {
    {"Number", 0.09, [](const RegisterRow& r) { return Text(r.LetterNumber); }},
    {"Registered", 0.08, [](const RegisterRow& r) { return At(r.CreatedAt); }},
    {"Approved", 0.08, [](const RegisterRow& r) { return At(r.ApprovedAt); }},
    {"Sent", 0.08, [](const RegisterRow& r) { return At(r.SentAt); }},
    {"Recipient", 0.10, [](const RegisterRow& r) { return Text(r.PartyName); }},
    {"Recipient institution", 0.11, [](const RegisterRow& r) { return Text(r.PartyInstitution); }},
    {"Subject", 0.24, [](const RegisterRow& r) { return Text(r.Subject); }},
    {"Status", 0.06, [](const RegisterRow& r) { return Text(r.Status); }},
    {"Priority", 0.06, [](const RegisterRow& r) { return Text(r.Priority); }},
    {"Attachments", 0.10, [](const RegisterRow& r) { return Text(r.Attachments); }},
};

}  // namespace

std::span<const RegisterColumn> RegisterColumns(LetterKind kind) {
    if (kind == LetterKind::kIncoming) return kIncoming;
    return kOutgoing;
}

std::string BookTime(const Time& t) {
    std::string text = FormatRfc3339(t);  // 2026-01-15T09:30:00.5+07:00
    // Sixteen characters reach to the minutes: the example becomes "2026-01-15T09:30", then the T
    // at index 10 turns into a space. The min keeps a shorter text from being padded with null
    // characters.
    text.resize(std::min<std::size_t>(text.size(), 16));
    if (text.size() > 10) text[10] = ' ';
    return text;
}

}  // namespace kelvora
