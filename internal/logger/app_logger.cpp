/*
 * Builds log lines as text or JSON and writes them to standard output, with a separate plain log
 * on standard error for start-up messages. Write and WriteViews share one path: the level check,
 * renaming of clashing fields, formatting into a per-thread buffer, then Output, which hands the
 * line to a test sink, the thread's batch or fd 1. Level and format are process-wide atomics that
 * Configure sets; the sink is guarded by the output mutex. A thread that has called BatchLines
 * must call FlushLines, or its last lines stay in memory.
 */
#include "internal/logger/app_logger.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "internal/appcontext/context_info.hpp"
#include "internal/util/ascii.hpp"

namespace kelvora::logger {
namespace {

// Level and format are two separate relaxed atomics, so a line written while Configure runs may
// combine the new level with the old format.
std::atomic<int> g_level{static_cast<int>(Level::kInfo)};
std::atomic<int> g_format{static_cast<int>(Format::kText)};

// Serialises lines on fd 1 (a partial write is finished before another line starts) and guards g_sink.
std::mutex g_out_mu;
Sink g_sink;
// Separate from g_out_mu, so a process log line does not wait behind a blocked write to standard
// output.
std::mutex g_err_mu;

// Lines longer than this do not keep their buffer alive in the thread.
constexpr std::size_t kKeepBufferBytes = 64 * 1024;

// Repeats because write may take only part of the data. An error other than EINTR drops the rest.
// Callers hold the mutex of the descriptor, which keeps the pieces of one line together.
void WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere left to report it
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// localtime_r fills the caller's tm, so threads share no result buffer. False means the moment has
// no representable calendar date; both callers handle that case.
bool LocalTime(std::time_t when, std::tm& tm) { return ::localtime_r(&when, &tm) != nullptr; }

// RFC 3339 with seconds and the zone offset ("Z" at offset 0).
std::string FormatRfc3339Seconds(std::time_t when) {
    std::tm tm{};
    // A fixed, well-formed time keeps the line parseable when the conversion fails.
    if (!LocalTime(when, tm)) return "0001-01-01T00:00:00Z";
    // tm_year counts from 1900 and tm_mon from 0, hence the two additions: 124 and 0 print as
    // 2024-01.
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    const long offset = tm.tm_gmtoff;
    if (offset == 0) {
        out += 'Z';
    } else {
        // The sign is taken off first, since dividing a negative offset would put a minus in both
        // parts. An offset of -12600 gives 12600 / 3600 = 3 and 210 % 60 = 30, so "-03:30".
        const long abs = offset < 0 ? -offset : offset;
        fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", offset < 0 ? '-' : '+', abs / 3600, (abs / 60) % 60);
    }
    return out;
}

// localtime_r takes a lock inside libc; lines of the same second share one conversion per thread.
std::string_view CachedRfc3339(std::time_t when) {
    // The returned view points into this thread's string and holds until the thread asks for
    // another second. The emptiness test covers a first call with the time -1, which would
    // otherwise match the initial cached_at.
    thread_local std::time_t cached_at = static_cast<std::time_t>(-1);
    thread_local std::string cached;
    if (when != cached_at || cached.empty()) {
        cached = FormatRfc3339Seconds(when);
        cached_at = when;
    }
    return cached;
}

// Marks the bytes a quoted string may copy unchanged. Control characters and bytes from 0x80 up
// stay false, which sends them to the escape and UTF-8 branches of AppendQuoted.
constexpr std::array<bool, 256> MakePlainTable(bool html) {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x80; ++c) t[static_cast<std::size_t>(c)] = true;
    t['"'] = false;
    t['\\'] = false;
    if (html) t['<'] = t['>'] = t['&'] = false;
    return t;
}
constexpr std::array<bool, 256> kJsonPlain = MakePlainTable(true);
constexpr std::array<bool, 256> kTextPlain = MakePlainTable(false);

// Bytes a text value may hold without quotes. Space, '=' and '"' are left out so that name=value
// pairs can be told apart; ':' is out too, so the time of a text line is written in quotes.
constexpr std::array<bool, 256> MakeBareTable() {
    std::array<bool, 256> t{};
    for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = true;
    for (int c = 'a'; c <= 'z'; ++c) t[static_cast<std::size_t>(c)] = true;
    for (int c = 'A'; c <= 'Z'; ++c) t[static_cast<std::size_t>(c)] = true;
    for (char c : std::string_view("-._/@^+")) t[static_cast<unsigned char>(c)] = true;
    return t;
}
constexpr std::array<bool, 256> kTextBare = MakeBareTable();

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not one.
std::size_t Utf8Length(std::string_view s, std::size_t i) {
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    // The bound is tested before the byte is read, so a sequence cut off by the end of the string
    // counts as invalid.
    auto cont = [&](std::size_t k) { return k < s.size() && (at(k) & 0xC0) == 0x80; };
    const unsigned char c = at(i);
    // 0xC0 and 0xC1 are excluded because they could only begin overlong forms; 0x80 to 0xBF are
    // continuation bytes and cannot begin a sequence.
    if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(i + 1) || !cont(i + 2)) return 0;
        const unsigned char c1 = at(i + 1);
        if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
        if (c == 0xED && c1 > 0x9F) return 0;  // surrogate
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
        const unsigned char c1 = at(i + 1);
        if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
        if (c == 0xF4 && c1 > 0x8F) return 0;  // above U+10FFFF
        return 4;
    }
    return 0;
}

// A JSON string literal; invalid UTF-8 becomes U+FFFD so every line stays valid JSON. Writes through a raw
// pointer into room reserved for the worst case (6 bytes per input byte): this runs for every value of every line.
void AppendQuoted(std::string& out, std::string_view s, bool html) {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto& plain = html ? kJsonPlain : kTextPlain;
    const std::size_t old_size = out.size();
    // The callback sees the old text at base, writes after it and returns the final length, so the
    // unused reserve is cut off again. s must not view into out, because growing the string can
    // move its storage.
    out.resize_and_overwrite(old_size + s.size() * 6 + 2, [&](char* base, std::size_t) {
        char* w = base + old_size;
        auto put = [&w](std::string_view text) {
            std::memcpy(w, text.data(), text.size());
            w += text.size();
        };
        *w++ = '"';
        std::size_t i = 0;
        while (i < s.size()) {
            const std::size_t start = i;
            while (i < s.size() && plain[static_cast<unsigned char>(s[i])]) ++i;
            // A whole run of plain bytes is copied at once; the run may be empty when two escapes
            // follow each other.
            put(s.substr(start, i - start));
            if (i >= s.size()) break;
            const auto c = static_cast<unsigned char>(s[i]);
            if (c >= 0x80) {
                if (const std::size_t len = Utf8Length(s, i)) {
                    put(s.substr(i, len));
                    i += len;
                } else {
                    // Skips one byte only, so decoding resumes at the next one. The bytes E2 82 41
                    // give two replacements and then "A", and the valid letter is not lost.
                    put("\\ufffd");
                    ++i;
                }
                continue;
            }
            switch (c) {
                case '"':
                    put("\\\"");
                    break;
                case '\\':
                    put("\\\\");
                    break;
                case '\n':
                    put("\\n");
                    break;
                case '\r':
                    put("\\r");
                    break;
                case '\t':
                    put("\\t");
                    break;
                case '\b':
                    put("\\b");
                    break;
                case '\f':
                    put("\\f");
                    break;
                default:
                    put("\\u00");
                    *w++ = kHex[c >> 4];
                    *w++ = kHex[c & 0xF];
            }
            ++i;
        }
        *w++ = '"';
        return static_cast<std::size_t>(w - base);
    });
}

void AppendTextValue(std::string& out, std::string_view s) {
    // all_of is true for an empty range, so emptiness needs its own test; an empty value then
    // shows as "" instead of nothing.
    const bool bare =
        !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return kTextBare[static_cast<unsigned char>(c)]; });
    if (bare) {
        out.append(s);
    } else {
        AppendQuoted(out, s, false);
    }
}

// Fields may not take the names of the line's own members.
std::string_view MemberName(std::string_view name) {
    // The match is exact, so "Level" passes unchanged. Without the prefix a JSON object would hold
    // the same key twice.
    if (name == "level") return "fields.level";
    if (name == "msg") return "fields.msg";
    if (name == "time") return "fields.time";
    return name;
}

// Insertion sort: lines have a dozen members, often nearly in order, and std::stable_sort allocates.
void SortByName(std::vector<LineField>& members) {
    for (std::size_t i = 1; i < members.size(); ++i) {
        LineField item = members[i];
        std::size_t j = i;
        // The strict comparison keeps members of equal name in the order they were added;
        // duplicates are not removed.
        while (j > 0 && item.name < members[j - 1].name) {
            members[j] = members[j - 1];
            --j;
        }
        members[j] = item;
    }
}

// `members` holds the line's fields with names already mapped; it is reordered.
void AppendMembers(std::string& out, Format format, Level level, std::string_view msg, std::vector<LineField>& members,
                   std::string_view time_text) {
    if (format == Format::kJson) {
        // The line's own members are sorted in among the fields here, while a text line puts them
        // first. Order is by byte, so capitals come first: "Method", "level", "msg", "time".
        members.push_back({"level", LevelName(level)});
        members.push_back({"msg", msg});
        members.push_back({"time", time_text});
        SortByName(members);
        out.push_back('{');
        bool first = true;
        for (const LineField& m : members) {
            if (!first) out.push_back(',');
            first = false;
            AppendQuoted(out, m.name, true);
            out.push_back(':');
            if (m.value) {
                AppendQuoted(out, *m.value, true);
            } else {
                out.append("null");
            }
        }
        out.append("}\n");
        return;
    }

    SortByName(members);
    out.append("time=");
    AppendTextValue(out, time_text);
    out.append(" level=");
    out.append(LevelName(level));
    out.append(" msg=");
    AppendTextValue(out, msg);
    for (const LineField& m : members) {
        out.push_back(' ');
        // Names are written as they are, without quoting, so a name holding a space or '=' would
        // make the text line ambiguous.
        out.append(m.name);
        out.push_back('=');
        // '<' is not a bare character, so a missing value appears as "<nil>" with the quotes.
        AppendTextValue(out, m.value ? *m.value : std::string_view("<nil>"));
    }
    out.push_back('\n');
}

// Set while a test sink is installed, so the common path takes no lock.
std::atomic<bool> g_has_sink{false};

// Stays set for the rest of the thread's life once BatchLines has run. Both variables belong to
// one thread, so filling a batch takes no lock.
thread_local bool t_batching = false;
thread_local std::string t_batch;

// A write of at most PIPE_BUF bytes reaches a pipe whole, and Linux serialises writes to one open file,
// so ordinary lines and batches need no lock; longer ones, and the rest of a partial write, are finished
// under it before another starts.
void WriteOut(std::string_view data) {
    if (data.size() <= PIPE_BUF) {
        const ssize_t n = ::write(STDOUT_FILENO, data.data(), data.size());
        if (n == static_cast<ssize_t>(data.size())) return;
        // After a short write only the remainder goes on to the locked path. After a failed one
        // nothing was taken, so the whole text is tried again there.
        if (n > 0) data.remove_prefix(static_cast<std::size_t>(n));
    }
    std::lock_guard lock(g_out_mu);
    WriteAll(STDOUT_FILENO, data);
}

// Empties the batch even if the write failed, so lines are lost rather than repeated. clear keeps
// the reserved storage for the next batch.
void WriteBatch() {
    if (t_batch.empty()) return;
    WriteOut(t_batch);
    t_batch.clear();
}

void Output(std::string_view line) {
    if (g_has_sink.load(std::memory_order_acquire)) {
        // The sink is checked again under the lock, as it may have been removed since the flag was
        // read. It runs with g_out_mu held, so a sink must not log or call SetOutputForTesting.
        std::lock_guard lock(g_out_mu);
        if (g_sink) {
            g_sink(line);
            return;
        }
    }
    if (t_batching && line.size() <= PIPE_BUF) {
        // With a PIPE_BUF of 4096, a batch of 4000 bytes and a line of 200 would make 4200, so the
        // batch is written first and the line starts a new one.
        if (t_batch.size() + line.size() > PIPE_BUF) WriteBatch();
        t_batch.append(line);
        return;
    }
    WriteBatch();  // lines keep their order
    WriteOut(line);
}

}  // namespace

std::string ProcessLogLine(std::string_view message, std::time_t when) {
    std::tm tm{};
    std::string line;
    // 21 is the 20 characters of "YYYY/MM/DD HH:MM:SS " plus the newline. If the local time cannot
    // be had, the message goes out without the prefix.
    line.reserve(message.size() + 21);
    if (LocalTime(when, tm)) {
        fmt::format_to(std::back_inserter(line), "{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    }
    line.append(message);
    // A message that already ends in a newline gets no second one. The emptiness test guards
    // back(), which needs at least one character.
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    return line;
}

void ProcessLog(std::string_view message) {
    const std::string line = ProcessLogLine(message, std::time(nullptr));
    std::lock_guard lock(g_err_mu);
    WriteAll(STDERR_FILENO, line);
}

std::optional<Level> ParseLevel(std::string_view name) {
    const std::string lower = AsciiLowerCopy(name);
    if (lower == "panic") return Level::kPanic;
    if (lower == "fatal") return Level::kFatal;
    if (lower == "error") return Level::kError;
    // LevelName prints "warning", so accepting that spelling too lets a printed name be parsed
    // back.
    if (lower == "warn" || lower == "warning") return Level::kWarn;
    if (lower == "info") return Level::kInfo;
    if (lower == "debug") return Level::kDebug;
    if (lower == "trace") return Level::kTrace;
    return std::nullopt;
}

std::string_view LevelName(Level level) {
    switch (level) {
        case Level::kPanic:
            return "panic";
        case Level::kFatal:
            return "fatal";
        case Level::kError:
            return "error";
        case Level::kWarn:
            return "warning";
        case Level::kInfo:
            return "info";
        case Level::kDebug:
            return "debug";
        case Level::kTrace:
            return "trace";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return "unknown";
}

Format ParseFormat(std::string_view name) { return name == "json" ? Format::kJson : Format::kText; }

Status Configure(std::string_view level, std::string_view format) {
    const auto parsed = ParseLevel(level);
    // Checked before anything is stored, so a bad level leaves both settings as they were. The
    // value is quoted in the message so that control characters in it cannot split the line.
    if (!parsed) {
        std::string quoted;
        AppendQuoted(quoted, level, false);
        return Fail(
            fmt::format("invalid log level {}: want panic, fatal, error, warn, warning, info, debug or trace", quoted));
    }
    g_level.store(static_cast<int>(*parsed), std::memory_order_relaxed);
    g_format.store(static_cast<int>(ParseFormat(format)), std::memory_order_relaxed);
    // Constructs the shared logger now instead of at its first use; the returned reference is not
    // needed.
    NonContext();
    return {};
}

void Setup(std::string_view level, std::string_view format) {
    if (auto configured = Configure(level, format); !configured) {
        ProcessLog(configured.error().message());
        std::exit(1);
    }
}

Level CurrentLevel() { return static_cast<Level>(g_level.load(std::memory_order_relaxed)); }
Format CurrentFormat() { return static_cast<Format>(g_format.load(std::memory_order_relaxed)); }
// Numbers grow as severity falls: at kInfo (4) a kWarn line (3) is written and a kDebug line (5)
// is not.
bool Enabled(Level level) { return static_cast<int>(level) <= g_level.load(std::memory_order_relaxed); }

// Output keeps the batch within PIPE_BUF, so this one reservation avoids later growth. The thread
// has to flush before it ends, because destroying the buffer writes nothing.
void BatchLines() {
    t_batching = true;
    t_batch.reserve(PIPE_BUF);
}

void FlushLines() { WriteBatch(); }

void SetOutputForTesting(Sink sink) {
    std::lock_guard lock(g_out_mu);
    g_sink = std::move(sink);
    // Set after the sink is in place; an empty function turns the flag off, and Output goes back
    // to fd 1.
    g_has_sink.store(static_cast<bool>(g_sink), std::memory_order_release);
}

void AppendLine(std::string& out, Format format, Level level, std::string_view msg, std::span<const LineField> fields,
                std::time_t when) {
    std::vector<LineField> members;
    // Room for the three members the JSON format adds, so AppendMembers need not reallocate.
    members.reserve(fields.size() + 3);
    for (const LineField& f : fields) members.push_back({MemberName(f.name), f.value});
    // The temporary time string lives until the call returns, so passing it as a view is valid.
    AppendMembers(out, format, level, msg, members, FormatRfc3339Seconds(when));
}

namespace {

// One path for owned and viewed values; the per-thread buffers are reused from line to line.
template <class FieldRange>
void WriteLine(Level level, std::string_view msg, const FieldRange& fields, const LineField* extra) {
    if (!Enabled(level)) return;
    // Holds views into the caller's fields. They dangle after the call, so the clear must come
    // before the vector is used again.
    thread_local std::vector<LineField> members;
    members.clear();
    for (const auto& [name, value] : fields) members.push_back({MemberName(name), value});
    if (extra != nullptr) members.push_back({MemberName(extra->name), extra->value});

    thread_local std::string line;
    line.clear();
    AppendMembers(line, CurrentFormat(), level, msg, members, CachedRfc3339(std::time(nullptr)));
    Output(line);
    // clear alone would keep the capacity, so one huge line would pin its memory to the thread;
    // the swap frees it.
    if (line.capacity() > kKeepBufferBytes) std::string().swap(line);
}

}  // namespace

void Write(Level level, std::string_view msg, const Fields& fields, const LineField* extra) {
    WriteLine(level, msg, fields, extra);
}

void WriteViews(Level level, std::string_view msg, FieldViews fields, const LineField* extra) {
    WriteLine(level, msg, fields, extra);
}

std::string FormatMapValues(std::vector<std::pair<std::string_view, std::string_view>> entries) {
    // Stable, so equal keys keep the order they were given in. No entries at all give "map[]".
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out = "map[";
    bool first = true;
    for (const auto& [key, value] : entries) {
        if (!first) out.push_back(' ');
        first = false;
        out.append(key);
        out.push_back(':');
        out.append(value);
    }
    out.push_back(']');
    return out;
}

Entry Entry::WithField(std::string_view name, std::string value) const {
    Entry copy = *this;
    for (auto& field : copy.fields_) {
        // Replaces the value in place, so the field keeps its position and the original entry is
        // untouched. A new name is stored as a view, so its text must outlive the entry.
        if (field.first == name) {
            field.second = std::move(value);
            return copy;
        }
    }
    copy.fields_.emplace_back(name, std::move(value));
    return copy;
}

Entry FromContext(const Context&) { return Entry(); }

ContextLogger NewContextLogger(const Context& ctx, std::string_view method) {
    Fields fields = LogFields(ctx);
    fields.emplace_back("Method", std::string(method));
    return ContextLogger(std::move(fields));
}

const ContextLogger& NonContext() {
    // A function-local static is built once, even when several threads make the first call
    // together.
    static const ContextLogger non_context;
    return non_context;
}

}  // namespace kelvora::logger
