#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/util/time.hpp"
#include "internal/util/uuid.hpp"

// Rows of table attachment_texts: one per attachment of either register, its extraction job and outcome.
namespace kelvora {

namespace attachment_text_status {
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kDone = "done";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kExternal = "external";  // the file lies outside the service's store
}  // namespace attachment_text_status

namespace attachment_text_reason {
inline constexpr std::string_view kOutsideStore = "the file lies outside the service's storage";
}  // namespace attachment_text_reason

struct AttachmentText {
    std::string LetterKind;  // "incoming" or "outgoing"
    Uuid AttachmentID{};
    Uuid LetterID{};
    std::string FileName;  // the attachment's
    std::string Status;
    std::optional<std::string> Reason;
    std::optional<std::string> Sha256;  // lower-case hex of the file's bytes
    std::optional<std::string> Content;
    std::optional<std::string> OcrLanguages;  // set when text recognition read the file
    int Attempts = 0;
    std::optional<Time> ExtractedAt;
};

// The attachment a job reads.
struct AttachmentFile {
    std::string FileURL;
    std::string FileName;
    std::string FileType;
};

}  // namespace kelvora
