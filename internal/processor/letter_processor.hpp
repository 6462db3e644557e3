/*
 * Declares the letter workflows as an abstract interface, together with the implementation and the
 * set of collaborators it is built from. Callers can depend on LetterProcessor alone, while
 * LetterProcessorImpl reaches the database, the activity log and the events through
 * LetterProcessorDeps. The methods are const and take the request's Context, from which the
 * writing ones also learn who the caller is. Failures come back as a Result or Status instead of a
 * value, so callers have to check before using one.
 */
#pragma once

#include "internal/appcontext/context.hpp"
#include "internal/contract/letter.hpp"
#include "internal/db/db.hpp"
#include "internal/db/transaction.hpp"
#include "internal/processor/activity_log_processor.hpp"
#include "internal/processor/event_publisher.hpp"
#include "internal/repository/app_setting_repository.hpp"
#include "internal/repository/department_repository.hpp"
#include "internal/repository/disposition_action_repository.hpp"
#include "internal/repository/disposition_note_repository.hpp"
#include "internal/repository/institution_repository.hpp"
#include "internal/repository/letter_chain_repository.hpp"
#include "internal/repository/letter_discussion_repository.hpp"
#include "internal/repository/letter_disposition_action_selection_repository.hpp"
#include "internal/repository/letter_incoming_attachment_repository.hpp"
#include "internal/repository/letter_incoming_disposition_department_repository.hpp"
#include "internal/repository/letter_incoming_disposition_repository.hpp"
#include "internal/repository/letter_incoming_recipient_repository.hpp"
#include "internal/repository/letter_incoming_repository.hpp"
#include "internal/repository/letter_page_repository.hpp"
#include "internal/repository/priority_repository.hpp"
#include "internal/repository/user_department_repository.hpp"
#include "internal/util/error.hpp"
#include "internal/util/uuid.hpp"

namespace kelvora {

// The letter workflows: registration, reading, update and removal, dispositions and discussions.
class LetterProcessor {
public:
    // Virtual so that an implementation can be destroyed through a pointer to this interface.
    virtual ~LetterProcessor() = default;

    // Gives the letter the next number and creates a recipient row for each active member of the
    // configured departments. It needs a caller in the context, who becomes the letter's creator.
    virtual Result<IncomingLetterResponse> CreateIncomingLetter(const Context& ctx,
                                                                const CreateIncomingLetterRequest& request) const = 0;
    virtual Result<IncomingLetterResponse> GetIncomingLetterByID(const Context& ctx, const Uuid& id) const = 0;
    // Pages by offset or by cursor, as the request's ByCursor says. The page and limit are
    // normalized first, so the pagination returned can differ from the one asked for.
    virtual Result<ListIncomingLettersResponse> ListIncomingLetters(
        const Context& ctx, const ListIncomingLettersRequest& request) const = 0;
    // Applies the request to a live letter and returns the resulting state. A status change gets
    // its own log row; other updates are recorded in the chain alone.
    virtual Result<IncomingLetterResponse> UpdateIncomingLetter(const Context& ctx, const Uuid& id,
                                                                const UpdateIncomingLetterRequest& request) const = 0;
    // Writes a log row with the caller as its actor, so it fails without one. Recipients are told
    // only when the letter was still live.
    virtual Status SoftDeleteIncomingLetter(const Context& ctx, const Uuid& id) const = 0;
    // The letter's history against its chain and the seals that cover it, as one snapshot read.
    virtual Result<LetterVerificationResponse> VerifyIncomingLetter(const Context& ctx, const Uuid& id) const = 0;

    // Creates one disposition with a target row for each receiving department, so the list
    // returned has a single entry.
    virtual Result<ListDispositionsResponse> CreateDispositions(
        const Context& ctx, const CreateLetterDispositionRequest& request) const = 0;
    // Returns the letter's dispositions together with its discussions; if either cannot be read,
    // the whole call fails.
    virtual Result<ListEnhancedDispositionsResponse> GetEnhancedDispositionsByLetter(const Context& ctx,
                                                                                     const Uuid& letter_id) const = 0;

    // Stores the message under the caller's name and tells the users it mentions, in one
    // transaction.
    virtual Result<LetterDiscussionResponse> CreateDiscussion(const Context& ctx, const Uuid& letter_id,
                                                              const CreateLetterDiscussionRequest& request) const = 0;
    // Fails as forbidden for anyone but the author. Mentions left out of the request stay as they
    // were, and only users added by the edit are told.
    virtual Result<LetterDiscussionResponse> UpdateDiscussion(const Context& ctx, const Uuid& letter_id,
                                                              const Uuid& discussion_id,
                                                              const UpdateLetterDiscussionRequest& request) const = 0;
};

// What LetterProcessorImpl works with; all of it lives as long as the process.
struct LetterProcessorDeps {
    // Offers both Get and GetLive; changes to a letter go through GetLive, which reports a removed
    // one as not found.
    const LetterIncomingRepository& letters;
    const LetterIncomingAttachmentRepository& attachments;
    const LetterIncomingDispositionRepository& dispositions;
    const LetterIncomingDispositionDepartmentRepository& disposition_departments;
    const LetterDispositionActionSelectionRepository& action_selections;
    const DispositionNoteRepository& disposition_notes;
    const LetterDiscussionRepository& discussions;
    // Holds the number's prefix, the counter and the recipient departments. The counter must be
    // read with GetForUpdate inside the transaction that raises it, or two registrations could get
    // the same number.
    const AppSettingRepository& settings;
    const LetterIncomingRecipientRepository& recipients;
    const DepartmentRepository& departments;
    const UserDepartmentRepository& user_departments;
    const PriorityRepository& priorities;
    const InstitutionRepository& institutions;
    const DispositionActionRepository& disposition_actions;
    // Used for list pages, where the attachments, priorities and institutions of many letters are
    // read together instead of letter by letter.
    const LetterPageRepository& references;
    // Read by the verification only; the processor itself writes to the chains through activity.
    const LetterChainRepository& chains;
    // Runs the writing methods, and also the verification, which needs its reads to share one
    // snapshot.
    const TxManager& tx;
    // Writes log rows and keeps the letters' chains in step, so a change to a letter has to pass
    // through it even when no log row is wanted.
    const ActivityLogProcessor& activity;
    const EventPublisher& events;  // the change's event, its transaction's last statement
};

// Holds nothing but its dependencies, so no data is carried from one call to the next. What must
// be shared between overlapping calls, such as the letter counter, lives in the database.
class LetterProcessorImpl : public LetterProcessor {
public:
    // Copies the struct, which copies references and not the objects behind them. The struct
    // itself may be a temporary, but the repositories and services must outlive this object.
    explicit LetterProcessorImpl(LetterProcessorDeps deps) : deps_(deps) {}

    Result<IncomingLetterResponse> CreateIncomingLetter(const Context& ctx,
                                                        const CreateIncomingLetterRequest& request) const override;
    Result<IncomingLetterResponse> GetIncomingLetterByID(const Context& ctx, const Uuid& id) const override;
    Result<ListIncomingLettersResponse> ListIncomingLetters(const Context& ctx,
                                                            const ListIncomingLettersRequest& request) const override;
    Result<IncomingLetterResponse> UpdateIncomingLetter(const Context& ctx, const Uuid& id,
                                                        const UpdateIncomingLetterRequest& request) const override;
    Status SoftDeleteIncomingLetter(const Context& ctx, const Uuid& id) const override;
    Result<LetterVerificationResponse> VerifyIncomingLetter(const Context& ctx, const Uuid& id) const override;

    Result<ListDispositionsResponse> CreateDispositions(const Context& ctx,
                                                        const CreateLetterDispositionRequest& request) const override;
    Result<ListEnhancedDispositionsResponse> GetEnhancedDispositionsByLetter(const Context& ctx,
                                                                             const Uuid& letter_id) const override;

    Result<LetterDiscussionResponse> CreateDiscussion(const Context& ctx, const Uuid& letter_id,
                                                      const CreateLetterDiscussionRequest& request) const override;
    Result<LetterDiscussionResponse> UpdateDiscussion(const Context& ctx, const Uuid& letter_id,
                                                      const Uuid& discussion_id,
                                                      const UpdateLetterDiscussionRequest& request) const override;

private:
    // The letter response assembly: attachments, priority and institution; failed reads leave them out.
    IncomingLetterResponse AssembleLetter(const Context& ctx, const LetterIncoming& letter) const;
    // The letter number's prefix from the settings.
    Result<std::string> LetterPrefix(const Context& ctx) const;
    // The departments whose members receive every new letter, in the order of the configured codes.
    Result<std::vector<Uuid>> RecipientDepartments(const Context& ctx) const;
    // The discussion listing of one letter, with authors and mentioned users.
    Result<std::vector<LetterDiscussionResponse>> DiscussionListing(const Context& ctx, const Uuid& letter_id) const;
    // One log row with the caller as its actor.
    Status LogEvent(const Context& ctx, ActivityEvent event) const;

    // "discussion.mention" to the given users; nothing when there are none.
    Status PublishMention(const Context& ctx, const LetterDiscussion& discussion, std::vector<Uuid> mentioned) const;

    // Its reference members cannot be bound again after construction, so neither this struct nor
    // the class can be assigned to.
    LetterProcessorDeps deps_;
};

}  // namespace kelvora
