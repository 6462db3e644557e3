#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace kelvora {

// What a handler needs to pick a status; the message is what callers see.
enum class ErrorKind {
    kInternal,
    kNotFound,    // single-row read found nothing: "record not found"
    kDatabase,    // statement or connection failure; sqlstate() tells which
    kValidation,  // request content refused by a rule; code() is the HttpErrorMap code
    kUnauthorized,
    kForbidden,
    kUnavailable,  // a dependency (database, storage) cannot be reached
    kCancelled,    // the caller went away or a time limit ran out
    kTooLarge,
    kThrottled,  // too many attempts; code() holds the seconds to wait
    kConflict,   // the request does not fit the record's present state
};

class Error {
public:
    Error() = default;
    Error(ErrorKind kind, std::string message, std::string detail = {})
        : kind_(kind), message_(std::move(message)), detail_(std::move(detail)) {}

    static Error Internal(std::string message) { return {ErrorKind::kInternal, std::move(message)}; }
    static Error NotFound() { return {ErrorKind::kNotFound, "record not found"}; }
    static Error Database(std::string message, std::string sqlstate) {
        return {ErrorKind::kDatabase, std::move(message), std::move(sqlstate)};
    }
    static Error Validation(std::string message, std::string code) {
        return {ErrorKind::kValidation, std::move(message), std::move(code)};
    }
    static Error Unavailable(std::string message) { return {ErrorKind::kUnavailable, std::move(message)}; }
    static Error NotFound(std::string message) { return {ErrorKind::kNotFound, std::move(message)}; }
    static Error Conflict(std::string message) { return {ErrorKind::kConflict, std::move(message)}; }
    static Error Forbidden(std::string message) { return {ErrorKind::kForbidden, std::move(message)}; }
    static Error Cancelled(std::string message = "context canceled") {
        return {ErrorKind::kCancelled, std::move(message)};
    }

    ErrorKind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    // SQLSTATE for database errors, the error code for validation errors.
    const std::string& sqlstate() const { return detail_; }
    const std::string& code() const { return detail_; }

    bool IsNotFound() const { return kind_ == ErrorKind::kNotFound; }
    // Unique violation: the database refused a duplicate.
    bool IsUniqueViolation() const { return kind_ == ErrorKind::kDatabase && detail_ == "23505"; }
    // The database could not be reached or the connection broke (as opposed to a refused statement).
    bool IsConnectionFailure() const {
        return kind_ == ErrorKind::kUnavailable ||
               (kind_ == ErrorKind::kDatabase && (detail_.starts_with("08") || detail_.empty() || detail_ == "57P01" ||
                                                  detail_ == "57P02" || detail_ == "57P03"));
    }

    // "outer: inner", keeping what the inner error is.
    Error Wrap(std::string_view outer) const {
        Error e = *this;
        e.message_ = std::string(outer) + ": " + message_;
        return e;
    }

private:
    ErrorKind kind_ = ErrorKind::kInternal;
    std::string message_;
    std::string detail_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
    return std::unexpected<Error>(Error::Internal(std::move(message)));
}

}  // namespace kelvora
