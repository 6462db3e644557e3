/*
 * Abstract operations grouped by handler family, so that routes can be bound without knowing the
 * classes behind them. Each operation takes the request's HttpContext and returns nothing, so an
 * implementation has to write its failures to the context as well as its results; the caller gets
 * no value to act on. The operations are pure virtual: adding one here leaves every concrete
 * subclass abstract until it overrides it.
 */
#pragma once

#include "internal/http/http_context.hpp"

// The operations the route table (internal/router/routes.cpp) calls on each handler family. Every operation
// writes its own answer.
namespace kelvora {

class EventHandler {
public:
    // Virtual, as in every interface here, so that deleting an implementation through a pointer to
    // its interface runs the derived destructor.
    virtual ~EventHandler() = default;
    virtual void ListEvents(HttpContext& c) = 0;
    virtual void CreateTicket(HttpContext& c) = 0;
    virtual void Stream(HttpContext& c) = 0;
};

class WebhookHandler {
public:
    virtual ~WebhookHandler() = default;
    virtual void List(HttpContext& c) = 0;
    virtual void Create(HttpContext& c) = 0;
    virtual void Get(HttpContext& c) = 0;
    virtual void Update(HttpContext& c) = 0;
    virtual void Delete(HttpContext& c) = 0;
    virtual void ListAttempts(HttpContext& c) = 0;
    virtual void RetryDelivery(HttpContext& c) = 0;
};

class HealthHandler {
public:
    virtual ~HealthHandler() = default;
    // HealthHandlerImpl answers 200 without asking the database, so a database outage does not
    // show here; ReadyCheck is the operation that reports it.
    virtual void HealthCheck(HttpContext& c) = 0;
};

class ReadyHandler {
public:
    virtual ~ReadyHandler() = default;
    // ReadyHandlerImpl answers 503 while draining or when the database is down, and 200 otherwise.
    // A busy connection pool still counts as ready.
    virtual void ReadyCheck(HttpContext& c) = 0;
};

class AuthHandler {
public:
    virtual ~AuthHandler() = default;
    virtual void Login(HttpContext& c) = 0;
    virtual void RefreshToken(HttpContext& c) = 0;
    // UserHandler declares a GetProfile with the same signature. A single class deriving from both
    // interfaces would override the two with one function, so the families need separate classes
    // if their answers are to differ.
    virtual void GetProfile(HttpContext& c) = 0;
};

class UserHandler {
public:
    virtual ~UserHandler() = default;
    virtual void ListUsers(HttpContext& c) = 0;
    virtual void GetProfile(HttpContext& c) = 0;
    virtual void UpdateProfile(HttpContext& c) = 0;
    virtual void ChangePassword(HttpContext& c) = 0;
    virtual void ListTitles(HttpContext& c) = 0;
    virtual void GetActiveUsersForMention(HttpContext& c) = 0;
};

class FileHandler {
public:
    virtual ~FileHandler() = default;
    // FileHandlerImpl answers with the URL the service returned for the stored avatar. Both
    // uploads read the multipart field "file", each under its own size limit.
    virtual void UploadProfileAvatar(HttpContext& c) = 0;
    virtual void UploadDocument(HttpContext& c) = 0;
};

class RBACHandler {
public:
    virtual ~RBACHandler() = default;
    virtual void ListPermissions(HttpContext& c) = 0;
    virtual void CreatePermission(HttpContext& c) = 0;
    virtual void UpdatePermission(HttpContext& c) = 0;
    virtual void DeletePermission(HttpContext& c) = 0;
    virtual void ListRoles(HttpContext& c) = 0;
    virtual void CreateRole(HttpContext& c) = 0;
    virtual void UpdateRole(HttpContext& c) = 0;
    virtual void DeleteRole(HttpContext& c) = 0;
};

class MasterHandler {
public:
    virtual ~MasterHandler() = default;
    virtual void ListLabels(HttpContext& c) = 0;
    virtual void CreateLabel(HttpContext& c) = 0;
    virtual void UpdateLabel(HttpContext& c) = 0;
    virtual void DeleteLabel(HttpContext& c) = 0;
    virtual void ListPriorities(HttpContext& c) = 0;
    virtual void CreatePriority(HttpContext& c) = 0;
    virtual void UpdatePriority(HttpContext& c) = 0;
    virtual void DeletePriority(HttpContext& c) = 0;
    virtual void ListInstitutions(HttpContext& c) = 0;
    virtual void CreateInstitution(HttpContext& c) = 0;
    virtual void UpdateInstitution(HttpContext& c) = 0;
    virtual void DeleteInstitution(HttpContext& c) = 0;
    virtual void ListDispositionActions(HttpContext& c) = 0;
    virtual void CreateDispositionAction(HttpContext& c) = 0;
    virtual void UpdateDispositionAction(HttpContext& c) = 0;
    virtual void DeleteDispositionAction(HttpContext& c) = 0;
};

class LetterHandler {
public:
    virtual ~LetterHandler() = default;
    // LetterHandlerImpl answers 201 here and for CreateDispositions and CreateDiscussion; its
    // reads and updates go through the Ok answer instead.
    virtual void CreateIncomingLetter(HttpContext& c) = 0;
    virtual void GetIncomingLetter(HttpContext& c) = 0;
    // Takes page and limit as well as an optional cursor. The presence of the cursor parameter,
    // even with an empty value, is what marks the request as a cursor listing.
    virtual void ListIncomingLetters(HttpContext& c) = 0;
    virtual void UpdateIncomingLetter(HttpContext& c) = 0;
    virtual void DeleteIncomingLetter(HttpContext& c) = 0;
    virtual void VerifyIncomingLetter(HttpContext& c) = 0;
    // The letter is named by the body, not by the path, and the sending department is taken from
    // the caller rather than from the request.
    virtual void CreateDispositions(HttpContext& c) = 0;
    virtual void GetEnhancedDispositionsByLetter(HttpContext& c) = 0;
    virtual void CreateDiscussion(HttpContext& c) = 0;
    // Needs two path ids, the letter's and the discussion's, and both are handed to the service.
    virtual void UpdateDiscussion(HttpContext& c) = 0;
};

// The caller's inbox, the receipts and the department's disposition inbox.
class LetterInboxHandler {
public:
    virtual ~LetterInboxHandler() = default;
    // LetterInboxHandlerImpl lists the state "open" when the request names none, whereas
    // ListDispositionInbox falls back to "all".
    virtual void ListInbox(HttpContext& c) = 0;
    virtual void InboxSummary(HttpContext& c) = 0;
    // MarkRead, MarkCompleted and Reopen are one receipt change with a different action each. They
    // take the receipt's target from the path id and read no body.
    virtual void MarkRead(HttpContext& c) = 0;
    virtual void MarkCompleted(HttpContext& c) = 0;
    virtual void Reopen(HttpContext& c) = 0;
    virtual void ListDispositionInbox(HttpContext& c) = 0;
    // Identified by the path's disposition_id, unlike the receipt operations above, which use id.
    virtual void MarkDispositionRead(HttpContext& c) = 0;
};

// The registers taken out as a spreadsheet or a printed book.
class RegisterExportHandler {
public:
    virtual ~RegisterExportHandler() = default;
    virtual void ExportIncoming(HttpContext& c) = 0;
    virtual void ExportOutgoing(HttpContext& c) = 0;
};

// The outgoing register, and the replies an incoming letter has had.
class LetterOutgoingHandler {
public:
    virtual ~LetterOutgoingHandler() = default;
    virtual void Create(HttpContext& c) = 0;
    virtual void List(HttpContext& c) = 0;
    virtual void Get(HttpContext& c) = 0;
    virtual void Update(HttpContext& c) = 0;
    virtual void Delete(HttpContext& c) = 0;
    // Approve needs only the path id, while Send and Cancel also require a request body.
    virtual void Approve(HttpContext& c) = 0;
    virtual void Send(HttpContext& c) = 0;
    virtual void Cancel(HttpContext& c) = 0;
    virtual void Activity(HttpContext& c) = 0;
    // The one operation of this family that concerns the incoming side: it gives the replies an
    // incoming letter has had.
    virtual void IncomingReplies(HttpContext& c) = 0;
};

// Case files and the files holding a letter of either register.
class CaseFileHandler {
public:
    virtual ~CaseFileHandler() = default;
    virtual void Create(HttpContext& c) = 0;
    virtual void List(HttpContext& c) = 0;
    virtual void Get(HttpContext& c) = 0;
    virtual void Update(HttpContext& c) = 0;
    virtual void Close(HttpContext& c) = 0;
    // Has the same signature as LetterInboxHandler::Reopen but belongs to another family; a class
    // deriving from both would have to serve both with one override.
    virtual void Reopen(HttpContext& c) = 0;
    virtual void AddLetter(HttpContext& c) = 0;
    virtual void RemoveLetter(HttpContext& c) = 0;
    virtual void Letters(HttpContext& c) = 0;
    virtual void OfIncomingLetter(HttpContext& c) = 0;
    virtual void OfOutgoingLetter(HttpContext& c) = 0;
};

// Full-text search over both registers.
class SearchHandler {
public:
    virtual ~SearchHandler() = default;
    virtual void Search(HttpContext& c) = 0;
    virtual void Similar(HttpContext& c) = 0;
    virtual void SimilarToDraft(HttpContext& c) = 0;
    virtual void IncomingAttachmentText(HttpContext& c) = 0;
};

class DispositionRouteHandler {
public:
    virtual ~DispositionRouteHandler() = default;
    virtual void Create(HttpContext& c) = 0;
    virtual void Get(HttpContext& c) = 0;
    virtual void Update(HttpContext& c) = 0;
    virtual void ListByFromDept(HttpContext& c) = 0;
    virtual void SetActive(HttpContext& c) = 0;
};

class VoteEventHandler {
public:
    virtual ~VoteEventHandler() = default;
    virtual void CreateVoteEvent(HttpContext& c) = 0;
    virtual void ListVoteEvents(HttpContext& c) = 0;
    virtual void GetActiveEvents(HttpContext& c) = 0;
    virtual void GetVoteEvent(HttpContext& c) = 0;
    virtual void UpdateVoteEvent(HttpContext& c) = 0;
    virtual void DeleteVoteEvent(HttpContext& c) = 0;
    virtual void GetVoteResults(HttpContext& c) = 0;
    virtual void CheckVoteStatus(HttpContext& c) = 0;
    virtual void CreateCandidate(HttpContext& c) = 0;
    virtual void SubmitVote(HttpContext& c) = 0;
};

}  // namespace kelvora
