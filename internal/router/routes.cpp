#include "internal/router/routes.hpp"

#include "internal/service/file_service.hpp"

namespace kelvora {

namespace {

using enum Execution;

// An upload's body: the file's own limit plus room for the form around it; the handler answers a file
// over its limit.
constexpr std::size_t kFormOverhead = 1u << 20;

// Every route a fiber of its socket thread runs unless its line says otherwise: the chains wait only on
// the database or a password check. Fixed segments and parameters may share a place (a fixed segment is
// tried first), so the inbox's paths sit beside the letter routes' parameters without shadowing them.
constexpr RouteSpec kRoutes[] = {
    // Outside the API, unauthenticated. /health never waits; the reference page and the two files it loads.
    {"GET", "/health", kOpen, On<&HealthHandler::HealthCheck>, kInline},
    {"GET", "/docs", kOpen, On<&ApiDocsHandler::Page>},
    {"GET", "/docs/openapi.yaml", kOpen, On<&ApiDocsHandler::Document>},
    {"GET", "/docs/redoc.standalone.js", kOpen, On<&ApiDocsHandler::Viewer>},
    {"GET", "/ready", kOpen, On<&ReadyHandler::ReadyCheck>},

    // Sign-in and tokens: the handlers read the token themselves.
    {"POST", "/api/v1/auth/login", kOpen, On<&AuthHandler::Login>},
    {"POST", "/api/v1/auth/refresh", kOpen, On<&AuthHandler::RefreshToken>},
    {"GET", "/api/v1/auth/profile", kOpen, On<&AuthHandler::GetProfile>},

    {"GET", "/api/v1/users", Needs("user.read"), On<&UserHandler::ListUsers>},
    {"GET", "/api/v1/users/profile", kSignedIn, On<&UserHandler::GetProfile>},
    {"PUT", "/api/v1/users/profile", kSignedIn, On<&UserHandler::UpdateProfile>},
    {"PUT", "/api/v1/users/:id/password", kSignedIn, On<&UserHandler::ChangePassword>},
    {"GET", "/api/v1/users/titles", kSignedIn, On<&UserHandler::ListTitles>},
    {"GET", "/api/v1/users/mention", kSignedIn, On<&UserHandler::GetActiveUsersForMention>},

    // The object store's client blocks its thread, so uploads run on the worker pool.
    {"POST", "/api/v1/users/profile/avatar", kSignedIn, On<&FileHandler::UploadProfileAvatar>, kWorker,
     kAvatarLimit + kFormOverhead},
    {"POST", "/api/v1/files/documents", kSignedIn, On<&FileHandler::UploadDocument>, kWorker,
     kDocumentLimit + kFormOverhead},

    // Changing roles and permissions is itself a permission, or anyone could grant themselves any.
    {"GET", "/api/v1/rbac/permissions", kSignedIn, On<&RBACHandler::ListPermissions>},
    {"POST", "/api/v1/rbac/permissions", Needs("rbac.manage"), On<&RBACHandler::CreatePermission>},
    {"PUT", "/api/v1/rbac/permissions/:id", Needs("rbac.manage"), On<&RBACHandler::UpdatePermission>},
    {"DELETE", "/api/v1/rbac/permissions/:id", Needs("rbac.manage"), On<&RBACHandler::DeletePermission>},
    {"GET", "/api/v1/rbac/roles", kSignedIn, On<&RBACHandler::ListRoles>},
    {"POST", "/api/v1/rbac/roles", Needs("rbac.manage"), On<&RBACHandler::CreateRole>},
    {"PUT", "/api/v1/rbac/roles/:id", Needs("rbac.manage"), On<&RBACHandler::UpdateRole>},
    {"DELETE", "/api/v1/rbac/roles/:id", Needs("rbac.manage"), On<&RBACHandler::DeleteRole>},

    {"GET", "/api/v1/master/labels", kSignedIn, On<&MasterHandler::ListLabels>},
    {"POST", "/api/v1/master/labels", kSignedIn, On<&MasterHandler::CreateLabel>},
    {"PUT", "/api/v1/master/labels/:id", kSignedIn, On<&MasterHandler::UpdateLabel>},
    {"DELETE", "/api/v1/master/labels/:id", kSignedIn, On<&MasterHandler::DeleteLabel>},
    {"GET", "/api/v1/master/priorities", kSignedIn, On<&MasterHandler::ListPriorities>},
    {"POST", "/api/v1/master/priorities", kSignedIn, On<&MasterHandler::CreatePriority>},
    {"PUT", "/api/v1/master/priorities/:id", kSignedIn, On<&MasterHandler::UpdatePriority>},
    {"DELETE", "/api/v1/master/priorities/:id", kSignedIn, On<&MasterHandler::DeletePriority>},
    {"GET", "/api/v1/master/institutions", kSignedIn, On<&MasterHandler::ListInstitutions>},
    {"POST", "/api/v1/master/institutions", kSignedIn, On<&MasterHandler::CreateInstitution>},
    {"PUT", "/api/v1/master/institutions/:id", kSignedIn, On<&MasterHandler::UpdateInstitution>},
    {"DELETE", "/api/v1/master/institutions/:id", kSignedIn, On<&MasterHandler::DeleteInstitution>},
    {"GET", "/api/v1/master/disposition-actions", kSignedIn, On<&MasterHandler::ListDispositionActions>},
    {"POST", "/api/v1/master/disposition-actions", kSignedIn, On<&MasterHandler::CreateDispositionAction>},
    {"PUT", "/api/v1/master/disposition-actions/:id", kSignedIn, On<&MasterHandler::UpdateDispositionAction>},
    {"DELETE", "/api/v1/master/disposition-actions/:id", kSignedIn, On<&MasterHandler::DeleteDispositionAction>},

    // Registration holds the numbering lock across its statements: on a worker each reply wakes the
    // thread that waits for it, while a fiber would also wait for its socket thread's other work.
    {"POST", "/api/v1/letters/incoming", kSignedIn, On<&LetterHandler::CreateIncomingLetter>, kWorker},
    {"GET", "/api/v1/letters/incoming/:id", kSignedIn, On<&LetterHandler::GetIncomingLetter>},
    {"GET", "/api/v1/letters/incoming", kSignedIn, On<&LetterHandler::ListIncomingLetters>},
    {"PUT", "/api/v1/letters/incoming/:id", kSignedIn, On<&LetterHandler::UpdateIncomingLetter>},
    {"DELETE", "/api/v1/letters/incoming/:id", kSignedIn, On<&LetterHandler::DeleteIncomingLetter>},
    {"GET", "/api/v1/letters/incoming/:id/verify", Needs("audit.read"), On<&LetterHandler::VerifyIncomingLetter>},
    {"POST", "/api/v1/letters/dispositions/:letter_id", kSignedIn, On<&LetterHandler::CreateDispositions>},
    {"GET", "/api/v1/letters/dispositions/:letter_id", kSignedIn, On<&LetterHandler::GetEnhancedDispositionsByLetter>},
    {"POST", "/api/v1/letters/discussions/:letter_id", kSignedIn, On<&LetterHandler::CreateDiscussion>},
    {"PUT", "/api/v1/letters/discussions/:letter_id/:discussion_id", kSignedIn, On<&LetterHandler::UpdateDiscussion>},

    {"GET", "/api/v1/letters/inbox", kSignedIn, On<&LetterInboxHandler::ListInbox>},
    {"GET", "/api/v1/letters/inbox/summary", kSignedIn, On<&LetterInboxHandler::InboxSummary>},
    {"POST", "/api/v1/letters/incoming/:id/read", kSignedIn, On<&LetterInboxHandler::MarkRead>},
    {"POST", "/api/v1/letters/incoming/:id/complete", kSignedIn, On<&LetterInboxHandler::MarkCompleted>},
    {"POST", "/api/v1/letters/incoming/:id/reopen", kSignedIn, On<&LetterInboxHandler::Reopen>},
    {"GET", "/api/v1/letters/disposition-inbox", kSignedIn, On<&LetterInboxHandler::ListDispositionInbox>},
    {"POST", "/api/v1/letters/disposition-inbox/:disposition_id/read", kSignedIn,
     On<&LetterInboxHandler::MarkDispositionRead>},

    // The registers taken out whole, streamed while they are made. Printing a book keeps a thread busy
    // between its reads, so both run on the worker pool.
    {"GET", "/api/v1/letters/incoming/export", Needs("register.export"), On<&RegisterExportHandler::ExportIncoming>,
     kWorker},
    {"GET", "/api/v1/letters/outgoing/export", Needs("register.export"), On<&RegisterExportHandler::ExportOutgoing>,
     kWorker},

    // The outgoing register. Approval holds the numbering lock across its statements, as registration does.
    {"POST", "/api/v1/letters/outgoing", kSignedIn, On<&LetterOutgoingHandler::Create>},
    {"GET", "/api/v1/letters/outgoing", kSignedIn, On<&LetterOutgoingHandler::List>},
    {"GET", "/api/v1/letters/outgoing/:id", kSignedIn, On<&LetterOutgoingHandler::Get>},
    {"PUT", "/api/v1/letters/outgoing/:id", kSignedIn, On<&LetterOutgoingHandler::Update>},
    {"DELETE", "/api/v1/letters/outgoing/:id", kSignedIn, On<&LetterOutgoingHandler::Delete>},
    {"POST", "/api/v1/letters/outgoing/:id/approve", Needs("letter.outgoing.approve"),
     On<&LetterOutgoingHandler::Approve>, kWorker},
    {"POST", "/api/v1/letters/outgoing/:id/send", kSignedIn, On<&LetterOutgoingHandler::Send>},
    {"POST", "/api/v1/letters/outgoing/:id/cancel", kSignedIn, On<&LetterOutgoingHandler::Cancel>},
    {"GET", "/api/v1/letters/outgoing/:id/activity", kSignedIn, On<&LetterOutgoingHandler::Activity>},
    {"GET", "/api/v1/letters/incoming/:id/replies", kSignedIn, On<&LetterOutgoingHandler::IncomingReplies>},

    // Case files; keeping them is a permission, reading them is not.
    {"POST", "/api/v1/case-files", Needs("case_file.manage"), On<&CaseFileHandler::Create>},
    {"GET", "/api/v1/case-files", kSignedIn, On<&CaseFileHandler::List>},
    {"GET", "/api/v1/case-files/:id", kSignedIn, On<&CaseFileHandler::Get>},
    {"PUT", "/api/v1/case-files/:id", Needs("case_file.manage"), On<&CaseFileHandler::Update>},
    {"POST", "/api/v1/case-files/:id/close", Needs("case_file.manage"), On<&CaseFileHandler::Close>},
    {"POST", "/api/v1/case-files/:id/reopen", Needs("case_file.manage"), On<&CaseFileHandler::Reopen>},
    {"POST", "/api/v1/case-files/:id/letters", Needs("case_file.manage"), On<&CaseFileHandler::AddLetter>},
    {"DELETE", "/api/v1/case-files/:id/letters/:kind/:letter_id", Needs("case_file.manage"),
     On<&CaseFileHandler::RemoveLetter>},
    {"GET", "/api/v1/case-files/:id/letters", kSignedIn, On<&CaseFileHandler::Letters>},
    {"GET", "/api/v1/letters/incoming/:id/case-files", kSignedIn, On<&CaseFileHandler::OfIncomingLetter>},
    {"GET", "/api/v1/letters/outgoing/:id/case-files", kSignedIn, On<&CaseFileHandler::OfOutgoingLetter>},

    // Full-text search over both registers.
    {"GET", "/api/v1/search", kSignedIn, On<&SearchHandler::Search>},
    // Probable duplicates of a letter, or of a registration before it is sent (nothing is stored).
    {"GET", "/api/v1/letters/incoming/:id/similar", kSignedIn, On<&SearchHandler::Similar>},
    {"POST", "/api/v1/letters/incoming/similar", kSignedIn, On<&SearchHandler::SimilarToDraft>},
    // What the extraction job of an attachment found.
    {"GET", "/api/v1/letters/incoming/:id/attachments/:attachment_id/text", kSignedIn,
     On<&SearchHandler::IncomingAttachmentText>},
    {"GET", "/api/v1/events", kSignedIn, On<&EventHandler::ListEvents>},
    {"POST", "/api/v1/events/ticket", kSignedIn, On<&EventHandler::CreateTicket>},
    // Signs the caller in itself: a browser's EventSource sends a ticket in the query, not a bearer token.
    // The stream outlives the chain; its fiber ends once the stream is handed to the feed.
    {"GET", "/api/v1/events/stream", kOpen, On<&EventHandler::Stream>},

    // Another system's webhook receives every event of its types: registering one is a permission.
    {"GET", "/api/v1/webhooks", Needs("webhook.manage"), On<&WebhookHandler::List>},
    {"POST", "/api/v1/webhooks", Needs("webhook.manage"), On<&WebhookHandler::Create>},
    {"GET", "/api/v1/webhooks/:id", Needs("webhook.manage"), On<&WebhookHandler::Get>},
    {"PUT", "/api/v1/webhooks/:id", Needs("webhook.manage"), On<&WebhookHandler::Update>},
    {"DELETE", "/api/v1/webhooks/:id", Needs("webhook.manage"), On<&WebhookHandler::Delete>},
    {"GET", "/api/v1/webhooks/:id/deliveries", Needs("webhook.manage"), On<&WebhookHandler::ListAttempts>},
    {"POST", "/api/v1/webhooks/:id/deliveries/:event_id/retry", Needs("webhook.manage"),
     On<&WebhookHandler::RetryDelivery>},

    {"POST", "/api/v1/disposition-routes", kSignedIn, On<&DispositionRouteHandler::Create>},
    {"GET", "/api/v1/disposition-routes/:id", kSignedIn, On<&DispositionRouteHandler::Get>},
    {"PUT", "/api/v1/disposition-routes/:id", kSignedIn, On<&DispositionRouteHandler::Update>},
    {"GET", "/api/v1/disposition-routes/department", kSignedIn, On<&DispositionRouteHandler::ListByFromDept>},
    {"PUT", "/api/v1/disposition-routes/:id/active", kSignedIn, On<&DispositionRouteHandler::SetActive>},

    {"POST", "/api/v1/vote-events", kSignedIn, On<&VoteEventHandler::CreateVoteEvent>},
    {"GET", "/api/v1/vote-events", kSignedIn, On<&VoteEventHandler::ListVoteEvents>},
    {"GET", "/api/v1/vote-events/active", kSignedIn, On<&VoteEventHandler::GetActiveEvents>},
    {"GET", "/api/v1/vote-events/:id", kSignedIn, On<&VoteEventHandler::GetVoteEvent>},
    {"PUT", "/api/v1/vote-events/:id", kSignedIn, On<&VoteEventHandler::UpdateVoteEvent>},
    {"DELETE", "/api/v1/vote-events/:id", kSignedIn, On<&VoteEventHandler::DeleteVoteEvent>},
    {"GET", "/api/v1/vote-events/:id/results", kSignedIn, On<&VoteEventHandler::GetVoteResults>},
    {"GET", "/api/v1/vote-events/:id/vote-status", kSignedIn, On<&VoteEventHandler::CheckVoteStatus>},
    {"POST", "/api/v1/candidates", kSignedIn, On<&VoteEventHandler::CreateCandidate>},
    {"POST", "/api/v1/votes", kSignedIn, On<&VoteEventHandler::SubmitVote>},
};

}  // namespace

std::span<const RouteSpec> AppRoutes() { return kRoutes; }

bool OutsideApiDocument(const RouteSpec& route) { return route.handler.object == On<&ApiDocsHandler::Page>.object; }

RouteTable MatchTable(std::span<const RouteSpec> routes) {
    RouteTable table;
    for (const RouteSpec& spec : routes) {
        table.Add(
            RouteTable::Route{.method = std::string(spec.method), .pattern = std::string(spec.path), .spec = &spec});
    }
    return table;
}

}  // namespace kelvora
