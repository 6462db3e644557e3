/*
 * Runs the job that turns a stored attachment into text, and answers reads of that text. Run
 * resolves the job key to a file, finds the file's object in the store, downloads, hashes and
 * extracts it, and returns a JobOutcome. Lasting results, good or bad, go through Record, while
 * passing troubles ask for another try. Nothing is written here: the outcome carries the result
 * back to the caller.
 */
#include "internal/service/attachment_text_service.hpp"

#include "internal/transformer/search_transformer.hpp"
#include "internal/util/digest.hpp"
#include "internal/util/url.hpp"

namespace kelvora {

Result<AttachmentTextResponse> AttachmentTextServiceImpl::IncomingText(const Context& ctx, const Uuid& letter_id,
                                                                       const Uuid& attachment_id) const {
    auto text = texts_.Get(ctx, "incoming", letter_id, attachment_id);
    if (!text) return Fail(text.error());
    return AttachmentTextToContract(*text);
}

Result<std::int64_t> AttachmentTextServiceImpl::Reextract(const Context& ctx, ReextractScope scope) const {
    return texts_.Requeue(ctx, scope, settings_.ocr_languages, clock_());
}

// Shared by each ending that leaves a result, failures included: the job counts as done, so the
// queue is not asked to try the same file again.
JobOutcome AttachmentTextServiceImpl::Record(AttachmentTextOutcome outcome) const {
    outcome.ExtractedAt = clock_();
    return JobOutcome::DoneWith(std::move(outcome));
}

JobOutcome AttachmentTextServiceImpl::Run(const Context& ctx, const Job& job) const {
    auto key = ParseAttachmentTextKey(job.Key);
    // The same key would fail to parse on another try too, so this is a failure and not a retry.
    if (!key) return JobOutcome::Failed(key.error().message());
    const auto& [kind, id] = *key;
    auto file = texts_.File(ctx, kind, id);
    // The attachment went with its letter; its row goes too.
    if (!file && file.error().IsNotFound()) return JobOutcome::Done();
    if (!file) return JobOutcome::Retry(file.error().message());

    // Only the service's own store is read: a URL elsewhere is never fetched.
    auto object = ObjectKeyUnder(file->FileURL, settings_.host_url, settings_.bucket);
    if (!object) {
        return Record({.Status = attachment_text_status::kExternal,
                       .Reason = std::string(attachment_text_reason::kOutsideStore),
                       .Sha256 = std::nullopt,
                       .Content = std::nullopt,
                       .OcrLanguages = std::nullopt});
    }
    // Checked after the URL, so an attachment outside the store is settled even with no storage
    // configured.
    if (source_ == nullptr) return JobOutcome::Retry("storage is not configured");
    auto bytes = source_->Download(ctx, settings_.bucket, *object, settings_.max_file_bytes);
    if (!bytes) {
        const Error& e = bytes.error();
        // Cancellation is tested first: an interrupted download says nothing about the file and
        // must not be recorded as its result.
        if (e.kind() == ErrorKind::kCancelled || ctx.Cancelled()) return JobOutcome::Abandoned();
        if (e.kind() == ErrorKind::kTooLarge || e.IsNotFound()) {
            return Record({.Status = attachment_text_status::kFailed,
                           .Reason = e.IsNotFound() ? "the file is not in the storage" : "file too large",
                           .Sha256 = std::nullopt,
                           .Content = std::nullopt,
                           .OcrLanguages = std::nullopt});
        }
        return JobOutcome::Retry(e.message());
    }
    // Hashed before extraction so that a file whose text cannot be extracted still has its digest
    // recorded.
    const std::string sha256 = Sha256Hex(*bytes);
    auto extracted = extractor_.Extract(ctx, *bytes, file->FileType, file->FileName);
    if (!extracted) {
        if (extracted.error().kind() == ErrorKind::kCancelled) return JobOutcome::Abandoned();
        return JobOutcome::Retry(extracted.error().message());
    }
    // An error above means the extractor could not do its work; ok being false is its verdict on
    // this file, kept with the reason.
    if (!extracted->ok) {
        return Record({.Status = attachment_text_status::kFailed,
                       .Reason = extracted->reason,
                       .Sha256 = sha256,
                       .Content = std::nullopt,
                       .OcrLanguages = std::nullopt});
    }
    return Record(
        {.Status = attachment_text_status::kDone,
         .Reason = std::nullopt,
         .Sha256 = sha256,
         .Content = std::move(extracted->text),
         .OcrLanguages = extracted->recognised ? std::optional<std::string>(settings_.ocr_languages) : std::nullopt});
}

}  // namespace kelvora
