/*
 * Passes each case file operation to the processor and returns its result or error as it comes. No
 * check, default or state is added, so a rule on case files belongs in the processor, where
 * callers that bypass this class meet it too.
 */
#include "internal/service/case_file_service.hpp"

namespace kelvora {

Result<CaseFileResponse> CaseFileServiceImpl::Create(const Context& ctx, const CreateCaseFileRequest& request) const {
    return processor_.Create(ctx, request);
}

Result<CaseFileResponse> CaseFileServiceImpl::Get(const Context& ctx, const Uuid& id) const {
    return processor_.Get(ctx, id);
}

Result<ListCaseFilesResponse> CaseFileServiceImpl::List(const Context& ctx, const ListCaseFilesRequest& request) const {
    return processor_.List(ctx, request);
}

Result<CaseFileResponse> CaseFileServiceImpl::Update(const Context& ctx, const Uuid& id,
                                                     const UpdateCaseFileRequest& request) const {
    return processor_.Update(ctx, id, request);
}

Result<CaseFileResponse> CaseFileServiceImpl::SetOpen(const Context& ctx, const Uuid& id, bool open) const {
    // Closing and reopening share this call; the flag alone tells them apart.
    return processor_.SetOpen(ctx, id, open);
}

Result<CaseFileLetterResponse> CaseFileServiceImpl::AddLetter(const Context& ctx, const Uuid& id,
                                                              const AddCaseFileLetterRequest& request) const {
    return processor_.AddLetter(ctx, id, request);
}

Status CaseFileServiceImpl::RemoveLetter(const Context& ctx, const Uuid& id, std::string_view kind,
                                         const Uuid& letter_id) const {
    // The kind is still text here and goes on unparsed, so an unknown word is for the processor to
    // deal with.
    return processor_.RemoveLetter(ctx, id, kind, letter_id);
}

Result<ListCaseFileLettersResponse> CaseFileServiceImpl::Letters(const Context& ctx, const Uuid& id) const {
    return processor_.Letters(ctx, id);
}

Result<CaseFilesOfLetterResponse> CaseFileServiceImpl::OfLetter(const Context& ctx, LetterKind kind,
                                                                const Uuid& letter_id) const {
    // Unlike RemoveLetter, this takes a kind already turned into a LetterKind, so the caller does
    // the parsing.
    return processor_.OfLetter(ctx, kind, letter_id);
}

}  // namespace kelvora
