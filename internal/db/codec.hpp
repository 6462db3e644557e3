#pragma once

// The value codec: statement parameters as text, the text result format read back into values, and
// the result of one statement. What repositories build statements from and read rows with; no libpq.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/entities/jsonb.hpp"
#include "internal/util/error.hpp"
#include "internal/util/time.hpp"
#include "internal/util/uuid.hpp"

// libpq's result (PGresult), owned by Rows; only the database layer's sources see its definition.
struct pg_result;

namespace kelvora {

// ---- Statement parameters -------------------------------------------------------------------
// Parameters travel as text with unspecified types: the server infers them from the statement
// (add a cast such as $1::uuid where it cannot). nullopt is SQL NULL.
using ParamValue = std::optional<std::string>;
using Params = std::vector<ParamValue>;

inline ParamValue Param(std::string_view v) { return std::string(v); }
inline ParamValue Param(const std::string& v) { return v; }
inline ParamValue Param(std::string&& v) { return std::move(v); }
inline ParamValue Param(const char* v) { return v == nullptr ? ParamValue() : ParamValue(v); }
inline ParamValue Param(bool v) { return std::string(v ? "true" : "false"); }
template <std::integral I>
requires(!std::same_as<I, bool>) ParamValue Param(I v) { return std::to_string(v); }
ParamValue Param(const Uuid& v);
ParamValue Param(const Time& v);
// A jsonb column's text (JSONB Value): an absent map is the JSON null, never SQL NULL.
inline ParamValue Param(const JSONB& v) { return JsonbValue(v); }
template <class T>
ParamValue Param(const std::optional<T>& v) {
    return v ? Param(*v) : ParamValue();
}
inline ParamValue NullParam() { return std::nullopt; }

// PostgreSQL array literal, every element quoted: {"a","b \"c\""}; for `col = ANY($n)`.
std::string ArrayLiteral(const std::vector<std::string>& items);
ParamValue ArrayParam(const std::vector<std::string>& items);
// With NULL elements, for bulk inserts through unnest(): {"a",NULL}.
ParamValue ArrayParam(const std::vector<std::optional<std::string>>& items);
ParamValue ArrayParam(const std::vector<Uuid>& items);

// ---- Reading values of the text result format ------------------------------------------------
// A NULL gives the empty value of a plain type (empty text, 0, false, nil id, zero time) and
// nullopt for an optional one.
using RawValue = std::optional<std::string_view>;
Status ReadValue(RawValue raw, std::string& out);
Status ReadValue(RawValue raw, std::int64_t& out);
Status ReadValue(RawValue raw, int& out);
Status ReadValue(RawValue raw, double& out);
Status ReadValue(RawValue raw, bool& out);
Status ReadValue(RawValue raw, Uuid& out);
Status ReadValue(RawValue raw, Time& out);
Status ReadValue(RawValue raw, JSONB& out);  // JSONB Scan
template <class T>
Status ReadValue(RawValue raw, std::optional<T>& out) {
    if (!raw) {
        out.reset();
        return {};
    }
    T value{};
    if (auto s = ReadValue(raw, value); !s) return s;
    out = std::move(value);
    return {};
}

// The result of one statement; owns the libpq result.
class Rows {
public:
    Rows() = default;
    explicit Rows(pg_result* result) : res_(result) {}
    ~Rows();
    Rows(Rows&& other) noexcept : res_(std::exchange(other.res_, nullptr)) {}
    Rows& operator=(Rows&& other) noexcept;
    Rows(const Rows&) = delete;
    Rows& operator=(const Rows&) = delete;

    int size() const;
    bool empty() const { return size() == 0; }
    int columns() const;
    // Index of the column with that name, -1 when the result has none.
    int Column(std::string_view name) const;
    std::string_view ColumnName(int c) const;
    bool IsNull(int r, int c) const;
    // The text of a value; empty for NULL.
    std::string_view Text(int r, int c) const;
    RawValue Raw(int r, int c) const;

    template <class T>
    Result<T> Get(int r, int c) const {
        T value{};
        if (auto s = ReadValue(Raw(r, c), value); !s)
            return Fail(s.error().Wrap(std::string("column ") + std::string(ColumnName(c))));
        return value;
    }
    template <class T>
    Result<T> Get(int r, std::string_view column) const {
        int c = Column(column);
        if (c < 0) return Fail(Error::Internal("result has no column " + std::string(column)));
        return Get<T>(r, c);
    }

    // Rows that an INSERT, UPDATE or DELETE changed (or a SELECT returned).
    std::int64_t affected() const;
    // The command tag, e.g. "UPDATE 3" or "COMMIT".
    std::string_view command() const;

private:
    pg_result* res_ = nullptr;
};

}  // namespace kelvora
