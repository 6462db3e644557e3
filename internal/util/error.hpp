#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace kelvora {

// The error codes of the service that answers carry (the status of each: HttpErrorMap).
inline constexpr std::string_view kCodeUnexpected = "900";
inline constexpr std::string_view kCodeInvalidRequest = "303";  // a body or parameter that cannot be read
inline constexpr std::string_view kCodeInvalidField = "310";    // a value a rule refuses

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
    kThrottled,  // too many attempts; retry_after_seconds() says how long to wait
    kConflict,   // the request does not fit the record's present state
};

class Error {
public:
    Error() = default;
    Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    static Error Internal(std::string message) { return {ErrorKind::kInternal, std::move(message)}; }
    static Error NotFound() { return {ErrorKind::kNotFound, "record not found"}; }
    static Error Database(std::string message, std::string sqlstate) {
        Error e(ErrorKind::kDatabase, std::move(message));
        e.sqlstate_ = std::move(sqlstate);
        return e;
    }
    static Error Validation(std::string message, std::string_view code) {
        Error e(ErrorKind::kValidation, std::move(message));
        e.code_ = std::string(code);
        return e;
    }
    static Error NotFound(std::string message) { return {ErrorKind::kNotFound, std::move(message)}; }
    static Error Conflict(std::string message) { return {ErrorKind::kConflict, std::move(message)}; }
    static Error Forbidden(std::string message) { return {ErrorKind::kForbidden, std::move(message)}; }
    static Error Unavailable(std::string message) { return {ErrorKind::kUnavailable, std::move(message)}; }
    static Error Cancelled(std::string message = "context canceled") {
        return {ErrorKind::kCancelled, std::move(message)};
    }
    static Error Throttled(std::string message, std::int64_t retry_after_seconds) {
        Error e(ErrorKind::kThrottled, std::move(message));
        e.retry_after_seconds_ = retry_after_seconds;
        return e;
    }

    ErrorKind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    // The server's SQLSTATE of a database error; empty for other kinds and for a broken connection.
    const std::string& sqlstate() const { return sqlstate_; }
    // The error code of a validation error (kCodeInvalidRequest, ...); empty for other kinds.
    const std::string& code() const { return code_; }
    // How long a throttled caller should wait; 0 for other kinds.
    std::int64_t retry_after_seconds() const { return retry_after_seconds_; }

    bool IsNotFound() const { return kind_ == ErrorKind::kNotFound; }
    // Unique violation: the database refused a duplicate.
    bool IsUniqueViolation() const { return kind_ == ErrorKind::kDatabase && sqlstate_ == "23505"; }
    // The database could not be reached or the connection broke (as opposed to a refused statement).
    bool IsConnectionFailure() const {
        return kind_ == ErrorKind::kUnavailable ||
               (kind_ == ErrorKind::kDatabase &&
                (sqlstate_.starts_with("08") || sqlstate_.empty() || sqlstate_ == "57P01" || sqlstate_ == "57P02" ||
                 sqlstate_ == "57P03"));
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
    std::string sqlstate_;
    std::string code_;
    std::int64_t retry_after_seconds_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
    return std::unexpected<Error>(Error::Internal(std::move(message)));
}

}  // namespace kelvora
