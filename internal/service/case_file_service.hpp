/*
 * Separates the code that calls case file operations from the processor that carries them out.
 * Callers depend on the abstract class, so another implementation can stand in for the real one,
 * and the final class maps each call to the processor method of the same name. A new operation
 * therefore needs a declaration in both classes and a forwarding body.
 */
#pragma once

#include "internal/processor/case_file_processor.hpp"

namespace kelvora {

// The case files' operations the handler calls; each is forwarded unchanged to the processor.
class CaseFileService {
public:
    // Virtual so that an implementation can be destroyed through a pointer to this interface.
    virtual ~CaseFileService() = default;

    // Failures come back in the Result, here and below, so callers must test it before reading the
    // value.
    virtual Result<CaseFileResponse> Create(const Context& ctx, const CreateCaseFileRequest& request) const = 0;
    virtual Result<CaseFileResponse> Get(const Context& ctx, const Uuid& id) const = 0;
    virtual Result<ListCaseFilesResponse> List(const Context& ctx, const ListCaseFilesRequest& request) const = 0;
    virtual Result<CaseFileResponse> Update(const Context& ctx, const Uuid& id,
                                            const UpdateCaseFileRequest& request) const = 0;
    virtual Result<CaseFileResponse> SetOpen(const Context& ctx, const Uuid& id, bool open) const = 0;
    virtual Result<CaseFileLetterResponse> AddLetter(const Context& ctx, const Uuid& id,
                                                     const AddCaseFileLetterRequest& request) const = 0;
    // Returns a bare Status, as a removal has no value to hand back. The letter is named by kind
    // and id together.
    virtual Status RemoveLetter(const Context& ctx, const Uuid& id, std::string_view kind,
                                const Uuid& letter_id) const = 0;
    virtual Result<ListCaseFileLettersResponse> Letters(const Context& ctx, const Uuid& id) const = 0;
    // The reverse of Letters: starts from a letter and finds the case files.
    virtual Result<CaseFilesOfLetterResponse> OfLetter(const Context& ctx, LetterKind kind,
                                                       const Uuid& letter_id) const = 0;
};

class CaseFileServiceImpl final : public CaseFileService {
public:
    // Explicit, so a processor is not silently converted into a service.
    explicit CaseFileServiceImpl(const CaseFileProcessor& processor) : processor_(processor) {}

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
    // Held by reference and not owned: the processor must outlive this object.
    const CaseFileProcessor& processor_;
};

}  // namespace kelvora
