#pragma once

#include <fmt/format.h>

#include <ctime>
#include <functional>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/util/error.hpp"

namespace kelvora {
namespace logger {

// ---- Process log: plain lines on standard error for start-up and shutdown. ----

// Writes "YYYY/MM/DD HH:MM:SS <message>\n" (local time) to fd 2 with one write.
void ProcessLog(std::string_view message);
// The line ProcessLog writes at the given moment.
std::string ProcessLogLine(std::string_view message, std::time_t when);

// ---- Structured logger: one line per call on standard output. ----

// Lower values are more severe; a line is written when its level is at or above the configured one.
enum class Level : int { kPanic = 0, kFatal, kError, kWarn, kInfo, kDebug, kTrace };
enum class Format { kText, kJson };

// "panic" ... "trace" and "warning", without regard to case.
std::optional<Level> ParseLevel(std::string_view name);
// The lower-case name a line shows; the warn level shows "warning".
std::string_view LevelName(Level level);
// Exactly "json" selects JSON lines, anything else text lines.
Format ParseFormat(std::string_view name);

// Configures the process logger; a bad level name is an error naming the value.
Status Configure(std::string_view level, std::string_view format);
// Configure, or on a bad level: the message on the process log and exit status 1.
void Setup(std::string_view level, std::string_view format);

Level CurrentLevel();
Format CurrentFormat();
// Whether a line of this level would be written; lets callers skip building the message.
bool Enabled(Level level);

// On a thread that called BatchLines, lines wait in a buffer of at most PIPE_BUF bytes (a write that a
// pipe takes whole) until FlushLines, or until the next line would not fit: an event loop's thread
// writes a request's lines at once, before its answer, instead of one write per line. Only for threads
// that flush before every answer and whenever they go idle; lines of other threads are written at once.
void BatchLines();
void FlushLines();

// Redirects finished lines (with their '\n') away from fd 1; an empty function restores fd 1.
// Not for use while other threads are logging.
using Sink = std::function<void(std::string_view line)>;
void SetOutputForTesting(Sink sink);

// Fields of a line. Names must be text that outlives the logger (literals, constants).
using Fields = std::vector<std::pair<std::string_view, std::string>>;

// One member of a line under construction; nullopt value is written as null.
struct LineField {
    std::string_view name;
    std::optional<std::string_view> value;
};

// Appends one whole line, '\n' included. JSON: an object of the fields plus level, msg and time, members
// sorted by name, <, > and & escaped. Text: time, level, msg, then the fields sorted by name; a value is
// quoted (JSON string syntax) when empty or holding anything but letters, digits and -._/@^+.
void AppendLine(std::string& out, Format format, Level level, std::string_view msg, std::span<const LineField> fields,
                std::time_t when);

// Builds and writes one line now, if the level is enabled. `extra` adds one member after the fields.
void Write(Level level, std::string_view msg, const Fields& fields, const LineField* extra = nullptr);

// Write for fields given as views (names and values outlive the call only).
using FieldViews = std::span<const std::pair<std::string_view, std::string_view>>;
void WriteViews(Level level, std::string_view msg, FieldViews fields, const LineField* extra = nullptr);
// Named values rendered for messages: map[a:1 b:2], keys sorted, values as they are.
std::string FormatMapValues(std::vector<std::pair<std::string_view, std::string_view>> entries);

namespace detail {
template <class... Args>
std::string_view FormatTo(fmt::memory_buffer& buf, fmt::format_string<Args...> format, Args&&... args) {
    fmt::format_to(std::back_inserter(buf), format, std::forward<Args>(args)...);
    return {buf.data(), buf.size()};
}
}  // namespace detail

// A plain entry of the process logger: what handlers, guards and response writers write through.
class Entry {
public:
    Entry() = default;
    explicit Entry(Fields fields) : fields_(std::move(fields)) {}

    // A copy with the field "error" holding the error's text.
    Entry WithError(const ::kelvora::Error& err) const { return WithField("error", err.message()); }
    // A copy with the field set (replacing one of the same name).
    Entry WithField(std::string_view name, std::string value) const;

    void Log(Level level, std::string_view msg) const { Write(level, msg, fields_); }
    void Info(std::string_view msg) const { Log(Level::kInfo, msg); }
    void Warn(std::string_view msg) const { Log(Level::kWarn, msg); }
    void Error(std::string_view msg) const { Log(Level::kError, msg); }
    void Debug(std::string_view msg) const { Log(Level::kDebug, msg); }

    template <class... Args>
    void Logf(Level level, fmt::format_string<Args...> format, Args&&... args) const {
        if (!Enabled(level)) return;
        fmt::memory_buffer buf;
        Log(level, detail::FormatTo(buf, format, std::forward<Args>(args)...));
    }
    template <class... Args>
    void Infof(fmt::format_string<Args...> format, Args&&... args) const {
        Logf(Level::kInfo, format, std::forward<Args>(args)...);
    }
    template <class... Args>
    void Warnf(fmt::format_string<Args...> format, Args&&... args) const {
        Logf(Level::kWarn, format, std::forward<Args>(args)...);
    }
    template <class... Args>
    void Errorf(fmt::format_string<Args...> format, Args&&... args) const {
        Logf(Level::kError, format, std::forward<Args>(args)...);
    }

    const Fields& fields() const { return fields_; }

private:
    Fields fields_;
};

// An entry with a fixed set of fields carried into every line.
class ContextLogger {
public:
    ContextLogger() = default;
    explicit ContextLogger(Fields fields) : fields_(std::move(fields)) {}

    template <class... Args>
    void Infof(fmt::format_string<Args...> format, Args&&... args) const {
        if (!Enabled(Level::kInfo)) return;
        fmt::memory_buffer buf;
        Write(Level::kInfo, detail::FormatTo(buf, format, std::forward<Args>(args)...), fields_);
    }

    // Error level with the field "Error": the error's text, or null when err is null.
    template <class... Args>
    void Errorf(const ::kelvora::Error* err, fmt::format_string<Args...> format, Args&&... args) const {
        if (!Enabled(Level::kError)) return;
        fmt::memory_buffer buf;
        const LineField error_field{"Error", err ? std::optional<std::string_view>(err->message()) : std::nullopt};
        Write(Level::kError, detail::FormatTo(buf, format, std::forward<Args>(args)...), fields_, &error_field);
    }
    template <class... Args>
    void Errorf(const ::kelvora::Error& err, fmt::format_string<Args...> format, Args&&... args) const {
        Errorf(&err, format, std::forward<Args>(args)...);
    }

    const Fields& fields() const { return fields_; }

private:
    Fields fields_;
};

// A plain entry: no fields, whatever the context holds. The plain lines of handlers, guards and response
// writers carry only what the call adds (an error, a field); the request's context fields go on its one
// statistics line, and NewContextLogger gives them where a line needs them. The context is taken so that
// every logger is called the same way; the HTTP layer adds the overload for its request object.
Entry FromContext(const Context& ctx);

// The ten context fields of LogFields plus "Method".
ContextLogger NewContextLogger(const Context& ctx, std::string_view method);

// The logger without request context: no fields.
const ContextLogger& NonContext();

}  // namespace logger
}  // namespace kelvora
