// The letter routes of the real route table: the inbox's fixed segments and the receipt routes under
// /incoming/:id each reach their own handler, and the older letter routes still reach theirs.
#include <gtest/gtest.h>

#include "internal/router/router.hpp"

using namespace kelvora;

namespace {

// The handlers have no way to reach the test's local list, so they record through this pointer. It
// must be set before a chain runs, since Called does not check it.
std::vector<std::string>* g_calls = nullptr;
void Called(const char* name) { g_calls->push_back(name); }

// Lets every request through. Its handlers return without calling Next, and the route's handler is
// still expected to run. The permission list is ignored, so this test says nothing about which
// permissions a route asks for.
struct OpenGuard : AuthMiddleware {
    HttpContext::Handler RequireAuth() override {
        return [](HttpContext&) {};
    }
    HttpContext::Handler RequirePermissions(std::vector<std::string>) override {
        return [](HttpContext&) {};
    }
};
// Each override only records a name. No name is used twice across this type and Inbox, so the
// recorded name alone identifies the handler.
struct Letters : LetterHandler {
    void CreateIncomingLetter(HttpContext&) override { Called("create"); }
    void GetIncomingLetter(HttpContext&) override { Called("get"); }
    void ListIncomingLetters(HttpContext&) override { Called("list"); }
    void UpdateIncomingLetter(HttpContext&) override { Called("update"); }
    void DeleteIncomingLetter(HttpContext&) override { Called("delete"); }
    void CreateDispositions(HttpContext&) override { Called("create-dispositions"); }
    void GetEnhancedDispositionsByLetter(HttpContext&) override { Called("dispositions"); }
    void CreateDiscussion(HttpContext&) override { Called("create-discussion"); }
    void UpdateDiscussion(HttpContext&) override { Called("update-discussion"); }
};
struct Inbox : LetterInboxHandler {
    void ListInbox(HttpContext&) override { Called("inbox"); }
    void InboxSummary(HttpContext&) override { Called("summary"); }
    void MarkRead(HttpContext&) override { Called("read"); }
    void MarkCompleted(HttpContext&) override { Called("complete"); }
    void Reopen(HttpContext&) override { Called("reopen"); }
    void ListDispositionInbox(HttpContext&) override { Called("disposition-inbox"); }
    void MarkDispositionRead(HttpContext&) override { Called("disposition-read"); }
};

}  // namespace

TEST(LetterRoutes, EachPathReachesItsHandler) {
    std::vector<std::string> calls;
    g_calls = &calls;
    OpenGuard guard;
    Letters letters;
    Inbox inbox;
    RouterHandlers handlers;
    // Only these three are set. The objects are declared before the dispatcher and so outlive it.
    handlers.auth_middleware = &guard;
    handlers.letter = &letters;
    handlers.letter_inbox = &inbox;
    const auto dispatcher = Router(handlers).Init();

    const std::string id = "5f0c3e1a-9b2d-4c7e-8a1f-0d2e3c4b5a69";
    // An empty want means that no handler may be recorded, as for the unknown action and the two
    // wrong methods at the end. An empty param skips the parameter check.
    struct Case {
        std::string method, path, want, param{}, value{};
    } cases[] = {
        {"GET", "/api/v1/letters/inbox", "inbox"},
        {"GET", "/api/v1/letters/inbox/summary", "summary"},
        {"GET", "/api/v1/letters/incoming", "list"},
        {"GET", "/api/v1/letters/incoming/" + id, "get", "id", id},
        {"POST", "/api/v1/letters/incoming/" + id + "/read", "read", "id", id},
        {"POST", "/api/v1/letters/incoming/" + id + "/complete", "complete", "id", id},
        {"POST", "/api/v1/letters/incoming/" + id + "/reopen", "reopen", "id", id},
        {"GET", "/api/v1/letters/disposition-inbox", "disposition-inbox"},
        {"POST", "/api/v1/letters/disposition-inbox/" + id + "/read", "disposition-read", "disposition_id", id},
        {"GET", "/api/v1/letters/dispositions/" + id, "dispositions", "letter_id", id},
        {"POST", "/api/v1/letters/incoming/" + id + "/archive", ""},
        {"GET", "/api/v1/letters/incoming/" + id + "/read", ""},
        {"POST", "/api/v1/letters/inbox", ""},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.method + " " + tc.path);
        // The list is shared by all rows, so a name left from the previous row could be taken for
        // this one's.
        calls.clear();
        RoutePlan plan = dispatcher->Resolve(tc.method, tc.path);
        // A redirect would reach no handler and could pass for a refused path.
        ASSERT_FALSE(plan.redirect_path);
        HttpContext c(HttpRequest{.method = tc.method, .path = tc.path, .raw_path = tc.path}, Context());
        // Parameters and chain both come from the plan and must be in the context before Next
        // starts the chain.
        c.SetParams(plan.params);
        c.SetChain(plan.chain);
        c.Next();
        // Compares the last recorded name, or "" when nothing was recorded.
        EXPECT_EQ(calls.empty() ? "" : calls.back(), tc.want);
        if (!tc.param.empty()) {
            EXPECT_EQ(c.Param(tc.param), tc.value);
        }
    }
    // The list it points to is about to go out of scope.
    g_calls = nullptr;
}
