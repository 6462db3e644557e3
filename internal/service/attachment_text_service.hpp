#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "internal/client/s3_file_client.hpp"
#include "internal/client/text_extractor.hpp"
#include "internal/contract/search.hpp"
#include "internal/jobs/job_queue.hpp"
#include "internal/repository/attachment_text_repository.hpp"

namespace kelvora {

// The text of attachments: the extraction job of each stored attachment, and what it found.
class AttachmentTextService {
public:
    virtual ~AttachmentTextService() = default;

    // An incoming letter's attachment: the job's state and the text; not found unless the letter is live
    // and holds the attachment.
    virtual Result<AttachmentTextResponse> IncomingText(const Context& ctx, const Uuid& letter_id,
                                                        const Uuid& attachment_id) const = 0;
    // Queues the chosen attachments again; the count queued.
    virtual Result<std::int64_t> Reextract(const Context& ctx, ReextractScope scope) const = 0;
};

class AttachmentTextServiceImpl final : public AttachmentTextService {
public:
    struct Settings {
        std::string host_url;  // public URLs of the service's own store begin with it
        std::string bucket;    // the attachments' bucket
        std::string ocr_languages;
        std::size_t max_file_bytes = 50u << 20;
    };

    // source may be null (no storage configured): jobs are then tried again later.
    AttachmentTextServiceImpl(const AttachmentTextRepository& texts, const FileSource* source,
                              const TextExtractor& extractor, Settings settings, std::function<Time()> clock = &Now)
        : texts_(texts),
          source_(source),
          extractor_(extractor),
          settings_(std::move(settings)),
          clock_(std::move(clock)) {}

    Result<AttachmentTextResponse> IncomingText(const Context& ctx, const Uuid& letter_id,
                                                const Uuid& attachment_id) const override;
    Result<std::int64_t> Reextract(const Context& ctx, ReextractScope scope) const override;

    // One job of the queue: reads the file, extracts its text and records the outcome.
    JobOutcome Run(const Context& ctx, const Job& job) const;

private:
    JobOutcome Record(AttachmentTextOutcome outcome) const;

    const AttachmentTextRepository& texts_;
    const FileSource* source_;
    const TextExtractor& extractor_;
    Settings settings_;
    std::function<Time()> clock_;
};

}  // namespace kelvora
