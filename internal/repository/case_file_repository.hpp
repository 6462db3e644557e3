#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/db/db.hpp"
#include "internal/entities/letter_outgoing.hpp"
#include "internal/repository/record.hpp"
#include "internal/util/error.hpp"
#include "internal/util/uuid.hpp"

namespace kelvora {

struct CaseFileListFilter {
    std::optional<std::string> Status;  // none: every status
    std::optional<std::string> Query;   // matched as ILIKE against code and title
    std::int64_t Limit = 10;
    std::int64_t Offset = 0;
};

struct CaseFilePage {
    std::vector<CaseFile> Files;
    std::int64_t Total = 0;
};

// Tables case_files and case_file_letters. Letters count and are listed only while they are live.
class CaseFileRepository {
public:
    virtual ~CaseFileRepository() = default;

    virtual Status Create(const Context& ctx, CaseFile& file) const = 0;
    // "record not found" when no file has the id.
    virtual Result<CaseFile> Get(const Context& ctx, const Uuid& id) const = 0;
    // The same, with the row locked until the transaction ends: changes of one file's letters and its
    // closing take turns, so a letter is never added to a file that has just been closed.
    virtual Result<CaseFile> GetForUpdate(const Context& ctx, const Uuid& id) const = 0;
    // Writes exactly these columns (and updated_at); returns the updated_at written.
    virtual Result<Time> UpdateColumns(const Context& ctx, const Uuid& id, const record::Assignments& values) const = 0;
    // The count of matching files, then the page, newest first.
    virtual Result<CaseFilePage> List(const Context& ctx, const CaseFileListFilter& filter) const = 0;
    // The live letters of each file that holds any.
    virtual Result<std::vector<std::pair<Uuid, std::int64_t>>> LetterCounts(const Context& ctx,
                                                                            const std::vector<Uuid>& ids) const = 0;
    // False when the file already holds the letter.
    virtual Result<bool> AddLetter(const Context& ctx, CaseFileLetter& link) const = 0;
    // False when the file does not hold the letter.
    virtual Result<bool> RemoveLetter(const Context& ctx, const Uuid& case_file_id, LetterKind kind,
                                      const Uuid& letter_id) const = 0;
    // The file's live letters of both registers, by the letter's date.
    virtual Result<std::vector<CaseFileEntry>> Letters(const Context& ctx, const Uuid& case_file_id) const = 0;
    // The files holding the letter, newest first.
    virtual Result<std::vector<CaseFile>> HoldingLetter(const Context& ctx, LetterKind kind,
                                                        const Uuid& letter_id) const = 0;
};

class CaseFileRepositoryImpl final : public CaseFileRepository {
public:
    explicit CaseFileRepositoryImpl(DbExecutor db) : db_(db) {}

    Status Create(const Context& ctx, CaseFile& file) const override;
    Result<CaseFile> Get(const Context& ctx, const Uuid& id) const override;
    Result<CaseFile> GetForUpdate(const Context& ctx, const Uuid& id) const override;
    Result<Time> UpdateColumns(const Context& ctx, const Uuid& id, const record::Assignments& values) const override;
    Result<CaseFilePage> List(const Context& ctx, const CaseFileListFilter& filter) const override;
    Result<std::vector<std::pair<Uuid, std::int64_t>>> LetterCounts(const Context& ctx,
                                                                    const std::vector<Uuid>& ids) const override;
    Result<bool> AddLetter(const Context& ctx, CaseFileLetter& link) const override;
    Result<bool> RemoveLetter(const Context& ctx, const Uuid& case_file_id, LetterKind kind,
                              const Uuid& letter_id) const override;
    Result<std::vector<CaseFileEntry>> Letters(const Context& ctx, const Uuid& case_file_id) const override;
    Result<std::vector<CaseFile>> HoldingLetter(const Context& ctx, LetterKind kind,
                                                const Uuid& letter_id) const override;

private:
    DbExecutor db_;
};

}  // namespace kelvora
