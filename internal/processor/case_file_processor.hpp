/*
 * Declares the interface through which case files are created, read, changed and filled with
 * letters, along with the refusal texts and an implementation with its dependencies. The processor
 * holds no state but references to its repositories, the transaction manager and the activity log,
 * so its methods are const. A file is open or closed: adding and removing letters needs it open,
 * while its title, description and status can change in either state.
 */
#pragma once

#include <string_view>

#include "internal/appcontext/context.hpp"
#include "internal/contract/case_file.hpp"
#include "internal/db/db.hpp"
#include "internal/db/transaction.hpp"
#include "internal/processor/activity_log_processor.hpp"
#include "internal/repository/case_file_repository.hpp"
#include "internal/repository/letter_incoming_repository.hpp"
#include "internal/repository/letter_outgoing_repository.hpp"
#include "internal/util/error.hpp"
#include "internal/util/uuid.hpp"

namespace kelvora {

// The texts of the case files' refusals.
namespace case_file_error {
inline constexpr std::string_view kNotFound = "case file not found";
inline constexpr std::string_view kCodeRequired = "code is required";
// Answered when the code has more than kCaseFileCodeMax characters; one of exactly that length
// passes.
inline constexpr std::string_view kCodeTooLong = "code is too long";
inline constexpr std::string_view kTitleRequired = "title is required";
inline constexpr std::string_view kCodeExists = "case file code already exists";
inline constexpr std::string_view kInvalidKind = "invalid kind";
// Covers a letter that is deleted as well as one that never existed, since only live letters are
// looked up.
inline constexpr std::string_view kLetterNotFound = "letter not found";
inline constexpr std::string_view kAlreadyHeld = "letter already in this case file";
inline constexpr std::string_view kNotHeld = "letter not in this case file";
// Returned as a conflict when a letter is added to or removed from a closed file; editing and
// reopening do not meet it.
inline constexpr std::string_view kClosed = "case file is closed";
}  // namespace case_file_error

// The longest code, in characters.
inline constexpr std::size_t kCaseFileCodeMax = 64;

// Case files: dossiers that hold letters of both registers. Adding and removing letters is logged on the
// letter, in the transaction of the change.
class CaseFileProcessor {
public:
    virtual ~CaseFileProcessor() = default;

    // Starts the file open, with the caller as its creator; a code in use is a conflict.
    virtual Result<CaseFileResponse> Create(const Context& ctx, const CreateCaseFileRequest& request) const = 0;
    virtual Result<CaseFileResponse> Get(const Context& ctx, const Uuid& id) const = 0;
    virtual Result<ListCaseFilesResponse> List(const Context& ctx, const ListCaseFilesRequest& request) const = 0;
    // Changes only the fields the request carries; the code is not among those written.
    virtual Result<CaseFileResponse> Update(const Context& ctx, const Uuid& id,
                                            const UpdateCaseFileRequest& request) const = 0;
    // Closes (open false) or reopens the file.
    virtual Result<CaseFileResponse> SetOpen(const Context& ctx, const Uuid& id, bool open) const = 0;
    // A conflict when the file is closed or already holds the letter. The kind must parse before
    // the transaction starts.
    virtual Result<CaseFileLetterResponse> AddLetter(const Context& ctx, const Uuid& id,
                                                     const AddCaseFileLetterRequest& request) const = 0;
    // Not found when the file does not exist or does not hold the letter; a conflict when the file
    // is closed.
    virtual Status RemoveLetter(const Context& ctx, const Uuid& id, std::string_view kind,
                                const Uuid& letter_id) const = 0;
    virtual Result<ListCaseFileLettersResponse> Letters(const Context& ctx, const Uuid& id) const = 0;
    // The reverse of Letters: the files that hold one live letter, each with its own letter count.
    virtual Result<CaseFilesOfLetterResponse> OfLetter(const Context& ctx, LetterKind kind,
                                                       const Uuid& letter_id) const = 0;
};

// Holds references, not copies, so each object named here must outlive the processor built from
// it.
struct CaseFileProcessorDeps {
    const CaseFileRepository& files;
    const LetterIncomingRepository& incoming;
    const LetterOutgoingRepository& outgoing;
    const TxManager& tx;
    const ActivityLogProcessor& activity;
};

class CaseFileProcessorImpl final : public CaseFileProcessor {
public:
    explicit CaseFileProcessorImpl(CaseFileProcessorDeps deps) : d_(deps) {}

    Result<CaseFileResponse> Create(const Context& ctx, const CreateCaseFileRequest& request) const override;
    Result<CaseFileResponse> Get(const Context& ctx, const Uuid& id) const override;
    Result<ListCaseFilesResponse> List(const Context& ctx, const ListCaseFilesRequest& request) const override;
    Result<CaseFileResponse> Update(const Context& ctx, const Uuid& id,
                                    const UpdateCaseFileRequest& request) const override;
    Result<CaseFileResponse> SetOpen(const Context& ctx, const Uuid& id, bool open) const override;
    Result<CaseFileLetterResponse> AddLetter(const Context& ctx, const Uuid& id,
                                             const AddCaseFileLetterRequest& request) const override;
    Status RemoveLetter(const Context& ctx, const Uuid& id, std::string_view kind,
                        const Uuid& letter_id) const override;
    Result<ListCaseFileLettersResponse> Letters(const Context& ctx, const Uuid& id) const override;
    Result<CaseFilesOfLetterResponse> OfLetter(const Context& ctx, LetterKind kind,
                                               const Uuid& letter_id) const override;

private:
    // The files as answers with their live letters counted.
    Result<std::vector<CaseFileResponse>> WithCounts(const Context& ctx, const std::vector<CaseFile>& files) const;
    // The live letter as a case file lists it, or "letter not found".
    Result<CaseFileEntry> LiveLetter(const Context& ctx, LetterKind kind, const Uuid& letter_id) const;
    // The file locked for a change, or "case file not found"; with `open`, a closed file is refused.
    Result<CaseFile> Lock(const Context& tx, const Uuid& id, bool open) const;
    // Records the addition or removal on the letter's side; call it inside the transaction that
    // changed the link.
    Status LogOnLetter(const Context& tx, LetterKind kind, const Uuid& letter_id, std::string_view action_type,
                       const CaseFile& file) const;

    CaseFileProcessorDeps d_;
};

}  // namespace kelvora
