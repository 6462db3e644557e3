/*
 * Converts values to the text PostgreSQL takes as parameters, reads its text results back into
 * typed values, and wraps a libpq result. A read goes from Rows::Get through Raw, which keeps NULL
 * apart from empty text, to the ReadValue overload of the wanted type. Text that does not fit the
 * type becomes an error and not a default. Rows owns its result, and the views it hands out point
 * into that memory, so they must not outlive it.
 */
#include "internal/db/codec.hpp"

#include <libpq-fe.h>

#include <charconv>
#include <limits>
#include <type_traits>

namespace kelvora {

namespace {

// The whole text must be a number in range: "12x", an empty text and an overflow all fail. After a
// failure out may still have changed ("12x" leaves 12), so callers must not use it.
bool ParseInt(std::string_view text, std::int64_t& out) {
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && p == text.data() + text.size();
}

Error ReadError(std::string_view what, std::string_view text) {
    // Quotes at most 64 bytes, so a huge value cannot flood the message.
    return Error::Internal("cannot read \"" + std::string(text.substr(0, 64)) + "\" as " + std::string(what));
}

}  // namespace

// ---- Parameters ----

ParamValue Param(const Uuid& v) { return UuidText(v); }
ParamValue Param(const Time& v) { return FormatUtc(v); }

namespace {

// Elements quoted with " and \\ escaped; an absent optional is NULL.
template <class Item>
std::string Literal(const std::vector<Item>& items) {
    std::string out = "{";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ',';
        std::string_view item;
        if constexpr (std::is_same_v<Item, std::string>) {
            item = items[i];
        } else {
            if (!items[i]) {
                // Without quotes this is SQL NULL; quoted it would be the four-letter text.
                out += "NULL";
                continue;
            }
            item = *items[i];
        }
        out += '"';
        for (char c : item) {
            // Both characters would otherwise end or alter the quoted element: a"b is written as
            // "a\"b". Commas and braces need no escape inside the quotes.
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    out += '}';
    return out;
}

}  // namespace

std::string ArrayLiteral(const std::vector<std::string>& items) { return Literal(items); }

ParamValue ArrayParam(const std::vector<std::string>& items) { return Literal(items); }
ParamValue ArrayParam(const std::vector<std::optional<std::string>>& items) { return Literal(items); }

ParamValue ArrayParam(const std::vector<Uuid>& items) {
    std::string out = "{";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ',';
        // Hex digits and hyphens mean nothing special in an array literal, so ids go in unquoted.
        out += UuidText(items[i]);
    }
    out += '}';
    return out;
}

// ---- Values ----

Status ReadValue(RawValue raw, std::string& out) {
    out = raw ? std::string(*raw) : std::string();
    return {};
}

Status ReadValue(RawValue raw, std::int64_t& out) {
    if (!raw) {
        out = 0;
        return {};
    }
    if (!ParseInt(*raw, out)) return Fail(ReadError("integer", *raw));
    return {};
}

Status ReadValue(RawValue raw, int& out) {
    std::int64_t v = 0;
    if (auto s = ReadValue(raw, v); !s) return s;
    // Read in 64 bits first, so 2147483648 parses and is then refused here where int has 32 bits.
    // A NULL was read as 0 and passes the check, so *raw holds a value below.
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
        return Fail(ReadError("integer", *raw));
    }
    out = static_cast<int>(v);
    return {};
}

Status ReadValue(RawValue raw, double& out) {
    if (!raw) {
        out = 0;
        return {};
    }
    auto [p, ec] = std::from_chars(raw->data(), raw->data() + raw->size(), out);
    if (ec != std::errc() || p != raw->data() + raw->size()) return Fail(ReadError("number", *raw));
    return {};
}

Status ReadValue(RawValue raw, bool& out) {
    if (!raw) {
        out = false;
        return {};
    }
    // The server prints a boolean as t or f, but as true or false once it is cast to text.
    if (*raw == "t" || *raw == "true") {
        out = true;
    } else if (*raw == "f" || *raw == "false") {
        out = false;
    } else {
        return Fail(ReadError("boolean", *raw));
    }
    return {};
}

Status ReadValue(RawValue raw, Uuid& out) {
    if (!raw) {
        out = kNilUuid;
        return {};
    }
    auto id = ParseUuid(*raw);
    if (!id) return Fail(ReadError("uuid", *raw));
    out = *id;
    return {};
}

Status ReadValue(RawValue raw, Time& out) {
    if (!raw) {
        out = kZeroTime;
        return {};
    }
    auto t = ParsePgTimestamp(*raw);
    if (!t) return Fail(ReadError("timestamp", *raw));
    out = *t;
    return {};
}

Status ReadValue(RawValue raw, JSONB& out) {
    // NULL is passed on as well: JsonbScan decides what an absent document becomes.
    auto v = JsonbScan(raw);
    if (!v) return Fail(v.error());
    out = std::move(*v);
    return {};
}

// ---- Rows ----

Rows::~Rows() {
    if (res_ != nullptr) PQclear(res_);
}

Rows& Rows::operator=(Rows&& other) noexcept {
    if (this != &other) {
        if (res_ != nullptr) PQclear(res_);
        // Leaves the other side empty, so the result is cleared by one owner only.
        res_ = std::exchange(other.res_, nullptr);
    }
    return *this;
}

int Rows::size() const { return res_ == nullptr ? 0 : PQntuples(res_); }
int Rows::columns() const { return res_ == nullptr ? 0 : PQnfields(res_); }

int Rows::Column(std::string_view name) const {
    // PQfnumber folds case and parses quotes; names here are exact.
    for (int c = 0, n = columns(); c < n; ++c) {
        // With duplicate names, as a join can give, the first column wins.
        if (name == PQfname(res_, c)) return c;
    }
    return -1;
}

std::string_view Rows::ColumnName(int c) const {
    if (res_ == nullptr || c < 0 || c >= columns()) return {};
    return PQfname(res_, c);
}

// Without a result every value counts as NULL, which keeps Text and Raw from reading through a
// null pointer. Row and column must be in range otherwise.
bool Rows::IsNull(int r, int c) const { return res_ == nullptr || PQgetisnull(res_, r, c) != 0; }

std::string_view Rows::Text(int r, int c) const {
    if (IsNull(r, c)) return {};
    return {PQgetvalue(res_, r, c), static_cast<std::size_t>(PQgetlength(res_, r, c))};
}

RawValue Rows::Raw(int r, int c) const {
    if (IsNull(r, c)) return std::nullopt;
    return Text(r, c);
}

std::int64_t Rows::affected() const {
    if (res_ == nullptr) return 0;
    std::int64_t n = 0;
    std::string_view text = PQcmdTuples(res_);
    // libpq gives an empty text for commands that report no row count, such as BEGIN; that counts
    // as 0.
    if (text.empty() || !ParseInt(text, n)) return 0;
    return n;
}

std::string_view Rows::command() const { return res_ == nullptr ? std::string_view() : PQcmdStatus(res_); }

}  // namespace kelvora
