// The letter routes of the real route table: the inbox's fixed segments and the receipt routes under
// /incoming/:id each reach their own handler, and the older letter routes still reach theirs.
#include <gtest/gtest.h>

#include <optional>

#include "internal/router/routes.hpp"

using namespace kelvora;

// Only the matching is tested: handlers are compared by reference and none is called, so no
// database or request is needed.
TEST(LetterRoutes, EachPathReachesItsHandler) {
    const RouteTable table = MatchTable(AppRoutes());
    const std::string id = "5f0c3e1a-9b2d-4c7e-8a1f-0d2e3c4b5a69";
    // The last three rows expect no match: an unknown action under a letter, and two known paths
    // with the wrong method. Find reports both cases in the same way, as an empty result. Rows
    // that leave param empty skip the parameter check.
    struct Case {
        std::string method, path;
        std::optional<HandlerRef> want;  // nullopt: no route
        std::string param{}, value{};
    } cases[] = {
        {"GET", "/api/v1/letters/inbox", On<&LetterInboxHandler::ListInbox>},
        {"GET", "/api/v1/letters/inbox/summary", On<&LetterInboxHandler::InboxSummary>},
        {"GET", "/api/v1/letters/incoming", On<&LetterHandler::ListIncomingLetters>},
        {"GET", "/api/v1/letters/incoming/" + id, On<&LetterHandler::GetIncomingLetter>, "id", id},
        {"POST", "/api/v1/letters/incoming/" + id + "/read", On<&LetterInboxHandler::MarkRead>, "id", id},
        {"POST", "/api/v1/letters/incoming/" + id + "/complete", On<&LetterInboxHandler::MarkCompleted>, "id", id},
        {"POST", "/api/v1/letters/incoming/" + id + "/reopen", On<&LetterInboxHandler::Reopen>, "id", id},
        {"GET", "/api/v1/letters/disposition-inbox", On<&LetterInboxHandler::ListDispositionInbox>},
        {"POST", "/api/v1/letters/disposition-inbox/" + id + "/read", On<&LetterInboxHandler::MarkDispositionRead>,
         "disposition_id", id},
        {"GET", "/api/v1/letters/dispositions/" + id, On<&LetterHandler::GetEnhancedDispositionsByLetter>, "letter_id",
         id},
        {"POST", "/api/v1/letters/incoming/" + id + "/archive", std::nullopt},
        {"GET", "/api/v1/letters/incoming/" + id + "/read", std::nullopt},
        {"POST", "/api/v1/letters/inbox", std::nullopt},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.method + " " + tc.path);
        auto match = table.Find(tc.method, tc.path);
        // Must stop the test on a mismatch, because the lines below dereference both optionals.
        // Rows that rightly found nothing leave the loop body on the next line.
        ASSERT_EQ(match.has_value(), tc.want.has_value());
        if (!match) continue;
        ASSERT_NE(match->route->spec, nullptr);
        EXPECT_TRUE(match->route->spec->handler == *tc.want) << "reaches " << match->route->pattern;
        // The rows of this table that match share one guard, so it is not a column. Routes that
        // need a permission are covered in the outgoing and case file test.
        EXPECT_EQ(match->route->spec->guard, kSignedIn);
        if (!tc.param.empty()) {
            // Name and value are both compared, as the routes capture the id under three different
            // names: id, disposition_id and letter_id.
            ASSERT_EQ(match->params.size(), 1u);
            EXPECT_EQ(match->params[0], std::make_pair(tc.param, tc.value));
        }
    }
}

// Every entry of the table: a path the matcher takes, a handler, and a guard on everything under /api/v1
// but sign-in, the token routes and the event stream, whose handlers read the token (or the stream's
// ticket) themselves.
TEST(RouteTable, EveryEntryIsWellFormed) {
    const RouteTable table = MatchTable(AppRoutes());  // throws on a duplicate or conflicting path
    for (const RouteSpec& route : AppRoutes()) {
        SCOPED_TRACE(std::string(route.method) + " " + std::string(route.path));
        EXPECT_NE(route.handler.object, nullptr);
        EXPECT_NE(route.handler.call, nullptr);
        // The auth exemption is a prefix and the stream exemption an exact path. So /api/v1/auth/x
        // counts as open, /api/v1/events/stream too, but /api/v1/events/stream/x would have to be
        // guarded. Paths outside /api/v1/ count as open as well.
        const bool guarded_path = route.path.starts_with("/api/v1/") && !route.path.starts_with("/api/v1/auth/") &&
                                  route.path != "/api/v1/events/stream";
        // Checked in both directions: a new route under /api/v1/ without sign-in fails here, and
        // so does an exempt route that asks for it. A new open route there needs its exemption
        // added above.
        EXPECT_EQ(route.guard.signed_in, guarded_path);
        if (!guarded_path) {
            // Stricter than the line before: an open route must equal kOpen as a whole, so it
            // cannot carry a permission without requiring sign-in.
            EXPECT_EQ(route.guard, kOpen);
        }
    }
    // No entry may be dropped while the match table is built.
    EXPECT_EQ(table.Routes().size(), AppRoutes().size());
}

// The outgoing register's and the case files' routes: each path reaches its handler with its guard, and
// approval, which holds the numbering lock, runs on the worker pool as registration does.
TEST(LetterRoutes, OutgoingAndCaseFileRoutesReachTheirHandlers) {
    const RouteTable table = MatchTable(AppRoutes());
    const std::string id = "5f0c3e1a-9b2d-4c7e-8a1f-0d2e3c4b5a69";
    // A guard from Needs must also have signed_in set, since the well-formedness test requires
    // that of the guarded paths under /api/v1/.
    const Guard approver = Needs("letter.outgoing.approve");
    const Guard keeper = Needs("case_file.manage");
    struct Case {
        std::string method, path;
        HandlerRef want;
        Guard guard;
        // Defaults to the fiber, so only the approve row has to name an execution. A route moved
        // to the worker pool must say so in its row or the comparison below fails.
        Execution execution = Execution::kFiber;
    } cases[] = {
        {"POST", "/api/v1/letters/outgoing", On<&LetterOutgoingHandler::Create>, kSignedIn},
        {"GET", "/api/v1/letters/outgoing/" + id, On<&LetterOutgoingHandler::Get>, kSignedIn},
        {"POST", "/api/v1/letters/outgoing/" + id + "/approve", On<&LetterOutgoingHandler::Approve>, approver,
         Execution::kWorker},
        {"POST", "/api/v1/letters/outgoing/" + id + "/send", On<&LetterOutgoingHandler::Send>, kSignedIn},
        {"POST", "/api/v1/letters/outgoing/" + id + "/cancel", On<&LetterOutgoingHandler::Cancel>, kSignedIn},
        {"GET", "/api/v1/letters/outgoing/" + id + "/activity", On<&LetterOutgoingHandler::Activity>, kSignedIn},
        {"GET", "/api/v1/letters/incoming/" + id + "/replies", On<&LetterOutgoingHandler::IncomingReplies>, kSignedIn},
        {"GET", "/api/v1/letters/incoming/" + id + "/case-files", On<&CaseFileHandler::OfIncomingLetter>, kSignedIn},
        {"GET", "/api/v1/letters/outgoing/" + id + "/case-files", On<&CaseFileHandler::OfOutgoingLetter>, kSignedIn},
        {"GET", "/api/v1/case-files", On<&CaseFileHandler::List>, kSignedIn},
        {"POST", "/api/v1/case-files", On<&CaseFileHandler::Create>, keeper},
        {"PUT", "/api/v1/case-files/" + id, On<&CaseFileHandler::Update>, keeper},
        {"POST", "/api/v1/case-files/" + id + "/close", On<&CaseFileHandler::Close>, keeper},
        {"POST", "/api/v1/case-files/" + id + "/letters", On<&CaseFileHandler::AddLetter>, keeper},
        {"GET", "/api/v1/case-files/" + id + "/letters", On<&CaseFileHandler::Letters>, kSignedIn},
        {"DELETE", "/api/v1/case-files/" + id + "/letters/incoming/" + id, On<&CaseFileHandler::RemoveLetter>, keeper},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.method + " " + tc.path);
        auto match = table.Find(tc.method, tc.path);
        // Unlike the first table, this one has no rows without a route, so a missing match is a
        // failure outright. Captured parameters are not compared here.
        ASSERT_TRUE(match.has_value());
        EXPECT_TRUE(match->route->spec->handler == tc.want) << "reaches " << match->route->pattern;
        EXPECT_EQ(match->route->spec->guard, tc.guard);
        EXPECT_EQ(match->route->spec->execution, tc.execution);
    }
}
