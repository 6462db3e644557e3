/*
 * Carries voting data across the service's edge: Decode methods fill requests from JSON fields,
 * the ToContract functions copy stored entities into response structs, and those structs render
 * themselves as JSON or as one-line text. An event is converted together with its candidates, and
 * whether voting is open is settled at that moment, so later rendering needs no clock. Vote counts
 * are not part of the conversion and have to be filled in afterwards. The JSON and text forms are
 * written separately, so a new field has to be added to both.
 */
#include "internal/contract/vote.hpp"

#include <fmt/format.h>

namespace kelvora {

void CreateVoteEventRequest::Decode(JsonFields& f) {
    // is_active is not read here; the update request below takes it.
    f.Str("title", Title)
        .Str("description", Description)
        .TimeField("start_date", StartDate)
        .TimeField("end_date", EndDate);
}

void UpdateVoteEventRequest::Decode(JsonFields& f) {
    f.Str("title", Title)
        .Str("description", Description)
        .TimeField("start_date", StartDate)
        .TimeField("end_date", EndDate)
        .Bool("is_active", IsActive);
}

void CreateCandidateRequest::Decode(JsonFields& f) {
    f.Id("vote_event_id", VoteEventID).Str("name", Name).Str("image_url", ImageURL).Str("description", Description);
}

void SubmitVoteRequest::Decode(JsonFields& f) { f.Id("vote_event_id", VoteEventID).Id("candidate_id", CandidateID); }

namespace {

// The part shared by both candidate renderings. vote_count is left to the callers because they
// treat zero differently; the reserved eighth slot is for it.
json::object CandidateFields(const CandidateResponse& c) {
    json::object o;
    o.reserve(8);
    o.emplace("id", UuidText(c.ID));
    o.emplace("vote_event_id", UuidText(c.VoteEventID));
    o.emplace("name", c.Name);
    o.emplace("image_url", c.ImageURL);
    o.emplace("description", c.Description);
    o.emplace("created_at", TimeJson(c.CreatedAt));
    o.emplace("updated_at", TimeJson(c.UpdatedAt));
    return o;
}

// Log rendering of records: {Name:value Name:value}, as a %+v of the record reads.
std::string Fmt(const Time& t) { return FormatRfc3339(t); }
std::string Fmt(const Uuid& id) { return UuidText(id); }
std::string Fmt(bool b) { return b ? "true" : "false"; }

}  // namespace

json::value CandidateResponse::ToJson() const {
    json::object o = CandidateFields(*this);
    // A count of 3 gives "vote_count":3 and a count of 0 gives no key, so a reader cannot tell
    // zero votes from a count that was never filled in.
    if (VoteCount != 0) o.emplace("vote_count", VoteCount);
    return o;
}

std::string CandidateResponse::String() const {
    // Doubled braces print as single ones. Arguments match placeholders by position, so swapping
    // two texts such as Name and ImageURL still compiles but mislabels them. Unlike the JSON, a
    // zero VoteCount is printed.
    return fmt::format(
        "{{ID:{} VoteEventID:{} Name:{} ImageURL:{} Description:{} CreatedAt:{} UpdatedAt:{} VoteCount:{}}}", Fmt(ID),
        Fmt(VoteEventID), Name, ImageURL, Description, Fmt(CreatedAt), Fmt(UpdatedAt), VoteCount);
}

json::value VoteEventResponse::ToJson() const {
    json::object o;
    o.reserve(10);
    o.emplace("id", UuidText(ID));
    o.emplace("title", Title);
    o.emplace("description", Description);
    o.emplace("start_date", TimeJson(StartDate));
    o.emplace("end_date", TimeJson(EndDate));
    o.emplace("is_active", IsActive);
    o.emplace("is_voting_open", IsVotingOpen);
    o.emplace("created_at", TimeJson(CreatedAt));
    o.emplace("updated_at", TimeJson(UpdatedAt));
    if (!Candidates.empty()) o.emplace("candidates", ToJsonArray(Candidates));
    return o;
}

std::string VoteEventResponse::String() const {
    // The list is rendered first and passed in as one argument: [] when empty, [{...} {...}] for
    // two candidates.
    std::string candidates = "[";
    for (std::size_t i = 0; i < Candidates.size(); ++i) {
        if (i > 0) candidates += ' ';
        candidates += Candidates[i].String();
    }
    candidates += ']';
    return fmt::format(
        "{{ID:{} Title:{} Description:{} StartDate:{} EndDate:{} IsActive:{} IsVotingOpen:{} CreatedAt:{} "
        "UpdatedAt:{} Candidates:{}}}",
        Fmt(ID), Title, Description, Fmt(StartDate), Fmt(EndDate), Fmt(IsActive), Fmt(IsVotingOpen), Fmt(CreatedAt),
        Fmt(UpdatedAt), candidates);
}

namespace {
// Shared by the paged and the active listing, so an empty result reads the same in both.
json::value EventList(const std::vector<VoteEventResponse>& events) {
    if (events.empty()) return nullptr;
    return ToJsonArray(events);
}
}  // namespace

json::value ListVoteEventsResponse::ToJson() const {
    json::object o;
    o.emplace("vote_events", EventList(VoteEvents));
    o.emplace("pagination", Pagination.ToJson());
    return o;
}

json::value ActiveEventsJson(const std::vector<VoteEventResponse>& events) {
    json::object o;
    o.emplace("events", EventList(events));
    // Counted from the list itself, so it is 0 exactly when events is null. The cast turns the
    // unsigned size into the signed type the other counts use.
    o.emplace("count", static_cast<std::int64_t>(events.size()));
    return o;
}

json::value VoteResponse::ToJson() const {
    json::object o;
    o.reserve(5);
    o.emplace("id", UuidText(ID));
    o.emplace("vote_event_id", UuidText(VoteEventID));
    o.emplace("candidate_id", UuidText(CandidateID));
    o.emplace("user_id", UuidText(UserID));
    o.emplace("created_at", TimeJson(CreatedAt));
    return o;
}

std::string VoteResponse::String() const {
    return fmt::format("{{ID:{} VoteEventID:{} CandidateID:{} UserID:{} CreatedAt:{}}}", Fmt(ID), Fmt(VoteEventID),
                       Fmt(CandidateID), Fmt(UserID), Fmt(CreatedAt));
}

json::value CandidateWithVotesResponse::ToJson() const {
    json::object o = CandidateFields(Candidate);
    // Written even when zero, so a candidate without votes still shows "vote_count":0 in the
    // results.
    o.emplace("vote_count", Candidate.VoteCount);
    return o;
}

json::value VoteResultsResponse::ToJson() const {
    json::object o;
    o.emplace("vote_event_id", UuidText(VoteEventID));
    if (Candidates.empty()) {
        o.emplace("candidates", nullptr);
    } else {
        o.emplace("candidates", ToJsonArray(Candidates));
    }
    // Taken as stored, not summed from the candidates' counts; the caller has to keep them
    // consistent.
    o.emplace("total_votes", TotalVotes);
    return o;
}

json::value CheckVoteStatusResponse::ToJson() const { return json::object{{"has_voted", HasVoted}}; }

CandidateResponse CandidateToContract(const Candidate& c) {
    // Values are matched to members by position, so this order must follow the declaration of
    // CandidateResponse. The final 0 is VoteCount: a converted candidate shows no vote_count in
    // its plain JSON until a caller sets one.
    return CandidateResponse{c.ID, c.VoteEventID, c.Name, c.ImageURL, c.Description, c.CreatedAt, c.UpdatedAt, 0};
}

VoteEventResponse VoteEventToContract(const VoteEvent& e, const Time& now) {
    // IsVotingOpen is evaluated once against the caller's now and stored as a plain bool; a
    // response kept for later does not update it. The trailing braces start Candidates empty for
    // the loop below, which keeps the entity's order.
    VoteEventResponse r{e.ID,        e.Title,    e.Description,        e.StartDate,
                        e.EndDate,   e.IsActive, IsVotingOpen(e, now), e.CreatedAt,
                        e.UpdatedAt, {}};
    r.Candidates.reserve(e.Candidates.size());
    for (const auto& c : e.Candidates) r.Candidates.push_back(CandidateToContract(c));
    return r;
}

// Lets a caller pass a possibly null pointer: null becomes an empty optional, anything else goes
// to the reference overload.
std::optional<VoteEventResponse> VoteEventToContract(const VoteEvent* e, const Time& now) {
    if (e == nullptr) return std::nullopt;
    return VoteEventToContract(*e, now);
}

VoteResponse VoteToContract(const Vote& v) {
    // Four ids of the same type stand in a row, so the compiler would not notice two of them
    // swapped; keep the order of VoteResponse's members.
    return VoteResponse{v.ID, v.VoteEventID, v.CandidateID, v.UserID, v.CreatedAt};
}

}  // namespace kelvora
